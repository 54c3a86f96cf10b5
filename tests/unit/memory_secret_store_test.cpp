// The in-memory store other tests lean on: what it keeps, how it fails, and
// that it counts what it hands out.
#include "secrets/memory_store.h"

#include <gtest/gtest.h>

namespace tavrine::secrets {
namespace {

// put_raw and raw reach the items directly. The three bytes, including 0xff and a NUL, survive
// because the length is given explicitly. Adding an existing account gives kDuplicateItem. Inside
// the block the open handle and the found item count as two live handles, and none remain after
// it. Each call is counted, including the failed add.
TEST(MemorySecretStoreTest, KeepsRawBytesPerAccountAndRefusesASecondAdd)
{
    MemorySecretStore store;
    store.put_raw("bridge_token", std::string("\xff\0x", 3));
    EXPECT_EQ(store.raw("bridge_token"), std::string("\xff\0x", 3));
    EXPECT_EQ(store.raw("other"), std::nullopt);
    {
        auto opened = store.open();
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ((*opened)->add("bridge_token", "again"), MemorySecretStore::kDuplicateItem);
        EXPECT_EQ((*opened)->add("other", "x"), kStatusOk);
        auto found = (*opened)->find("bridge_token");
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ((*found)->data(), std::string_view("\xff\0x", 3));
        EXPECT_EQ(store.live_handles(), 2);
    }
    EXPECT_EQ(store.live_handles(), 0);
    EXPECT_EQ(store.item_count(), 2u);
    EXPECT_EQ(store.calls().open, 1);
    EXPECT_EQ(store.calls().add, 2);
    EXPECT_EQ(store.calls().find, 1);
}

// fail_open and fail_find make open and find return the chosen status. add, modify_data and remove
// return their status fields here with no separate switch. The failed modify and remove leave the
// data "tok" and one item. message_for gives nothing until the messages map has an entry for that
// status.
TEST(MemorySecretStoreTest, FailsEachStepWithTheChosenStatus)
{
    MemorySecretStore store;
    store.put_raw("bridge_token", "tok");
    store.fail_open = true;
    store.open_status = -1;
    EXPECT_EQ(store.open().error(), -1);
    store.fail_open = false;

    store.fail_find = true;
    store.find_status = -2;
    store.add_status = -3;
    store.modify_status = -4;
    store.remove_status = -5;
    auto opened = store.open();
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ((*opened)->find("bridge_token").error(), -2);
    EXPECT_EQ((*opened)->add("x", "y"), -3);
    store.fail_find = false;
    auto found = (*opened)->find("bridge_token");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ((*opened)->modify_data(**found, "new"), -4);
    EXPECT_EQ((*opened)->remove(**found), -5);
    EXPECT_EQ(store.raw("bridge_token"), "tok");
    EXPECT_EQ(store.item_count(), 1u);

    EXPECT_EQ(store.message_for(-5), std::nullopt);
    store.messages[-5] = "no";
    EXPECT_EQ(store.message_for(-5), "no");
}

}  // namespace
}  // namespace tavrine::secrets
