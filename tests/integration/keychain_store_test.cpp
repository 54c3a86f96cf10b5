// The keychain store's own translation of the vault's steps into Keychain
// Services calls, checked against the stand-in (the vault's failure matrix
// over this store lives in tests/unit/token_vault_test.cpp, built in here too).
#include <gtest/gtest.h>

#include <string>

#include "app/token_vault.h"
#include "keychain_standin.h"
#include "secrets/keychain_store.h"

namespace tavrine {
namespace {

// The service the store is made with; items put under exactly this name are the ones it should
// find.
constexpr const char* kService = "app.tavrine.desktop";

class KeychainStoreTest : public testing::Test {
protected:
    void SetUp() override { keychain_standin::reset(); }
    // Each test must end with every reference released, every looked-up buffer freed and no
    // misuse, so each store operation has to close what it opens.
    void TearDown() override
    {
        EXPECT_EQ(keychain_standin::live_references(), 0);
        EXPECT_EQ(keychain_standin::unfreed_buffers(), 0);
        // The message, and so front(), is evaluated only when the expectation fails, which is when
        // misuses is non-empty.
        EXPECT_TRUE(keychain_standin::misuses().empty()) << keychain_standin::misuses().front();
    }
    std::unique_ptr<secrets::SecretStore> m_store = secrets::make_keychain_store(kService);
};

TEST_F(KeychainStoreTest, FindsOnlyTheExactServiceAndAccount)
{
    struct Case {
        const char* service;
        const char* account;
        bool found;
    };
    // A service or account that is a prefix or an extension of the looked-up one must not match.
    const Case cases[] = {
        {kService, "bridge_token", true},
        {"app.tavrine.desktop.beta", "bridge_token", false},
        {"app.tavrine.deskto", "bridge_token", false},
        {kService, "bridge_token2", false},
        {kService, "bridge_toke", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.service) + " / " + c.account);
        // Starts each case from an empty keychain that holds only that case's item.
        keychain_standin::reset();
        keychain_standin::put_item(c.service, c.account, "tok");
        EXPECT_EQ(load_bridge_token(*m_store).has_value(), c.found);
    }
}

TEST_F(KeychainStoreTest, ReplacesThroughModifyAndAddsOnlyWhenNothingIsFound)
{
    // The first save finds nothing and adds; the second finds the item and modifies it in place,
    // so add stays at 1.
    ASSERT_TRUE(save_token(*m_store, "one").has_value());
    EXPECT_EQ(keychain_standin::calls().add, 1);
    EXPECT_EQ(keychain_standin::calls().modify, 0);
    ASSERT_TRUE(save_token(*m_store, "two").has_value());
    EXPECT_EQ(keychain_standin::calls().add, 1);
    EXPECT_EQ(keychain_standin::calls().modify, 1);
    EXPECT_EQ(*keychain_standin::item_data(kService, "bridge_token"), "two");
}

TEST_F(KeychainStoreTest, ClearDeletesTheItemFoundInTheDefaultKeychain)
{
    keychain_standin::put_item(kService, "bridge_token", "tok");
    // The other service's item shows that the delete reaches only the store's own service.
    keychain_standin::put_item("other.app", "bridge_token", "theirs");
    ASSERT_TRUE(clear_bridge_token(*m_store).has_value());
    EXPECT_EQ(keychain_standin::calls().remove, 1);
    EXPECT_EQ(keychain_standin::item_data(kService, "bridge_token"), nullptr);
    EXPECT_NE(keychain_standin::item_data("other.app", "bridge_token"), nullptr);
}

TEST_F(KeychainStoreTest, StatusMessagesComeThroughAsUtf8)
{
    struct Case {
        const char* message;
    };
    // The cases are ASCII text, multi-byte UTF-8 including a four-byte character, whose UTF-16
    // length exceeds its character count, and an empty message.
    const Case cases[] = {{"plain"}, {"Élément introuvable — ключ 😀"}, {""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // -25308 has no message after reset, so each case supplies its own text.
        keychain_standin::messages()[-25308] = c.message;
        EXPECT_EQ(m_store->message_for(-25308), std::optional<std::string>(c.message));
    }
    // -1 has no message, so message_for gives nullopt.
    EXPECT_EQ(m_store->message_for(-1), std::nullopt);
}

}  // namespace
}  // namespace tavrine
