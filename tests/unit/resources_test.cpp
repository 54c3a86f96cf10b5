/*
 * Exercises ResourceTable, which hands out numeric handles for shared objects, checks each lookup
 * against both the handle and the label the object was added under, and drops its own reference on
 * close or on destruction. It also checks resource_arg, which reads a handle from JSON command
 * arguments and reports one fixed message for any bad value.
 */
#include "shell/resources.h"

#include <gtest/gtest.h>

namespace tavrine::shell {
namespace {

// Appends its name to `log` when destroyed, so a test sees when and in what order the last
// reference went; `log` must outlive every Tracked.
struct Tracked {
  std::vector<std::string>* log;
  std::string name;
  ~Tracked() { log->push_back(name); }
};
struct Other {};

TEST(ResourceTable, HandlesAreTypedAndClosable) {
  std::vector<std::string> released;
  ResourceTable t;
  const ResourceId a = t.add(std::make_shared<Tracked>(&released, "a"), "image");
  const ResourceId b = t.add(std::make_shared<Other>(), "menu");
  EXPECT_NE(a, b);
  ASSERT_TRUE(t.get<Tracked>(a, "image").has_value());
  EXPECT_EQ((*t.get<Tracked>(a, "image"))->name, "a");
  // A live handle of the wrong kind fails with a message naming the label stored at add ("menu")
  // and the one requested ("image").
  EXPECT_EQ(t.get<Tracked>(b, "image").error(), "resource " + std::to_string(b) + " is a menu, not a image");
  EXPECT_EQ(t.get<Tracked>(99, "image").error(), "resource 99 is not open in this window");

  ASSERT_TRUE(t.close(a).has_value());
  EXPECT_EQ(released, std::vector<std::string>{"a"});
  // A second close of the same handle fails, and the handle no longer resolves.
  EXPECT_FALSE(t.close(a).has_value());
  EXPECT_FALSE(t.get<Tracked>(a, "image").has_value());
  // Ids are not reused: an old handle never reaches a newer object.
  EXPECT_NE(t.add(std::make_shared<Other>(), "menu"), a);
}

TEST(ResourceTable, ObjectsStillInUseOutliveTheirHandle) {
  std::vector<std::string> released;
  ResourceTable t;
  const ResourceId a = t.add(std::make_shared<Tracked>(&released, "a"), "image");
  // `held` is a second shared_ptr, so close drops only the table's reference and the destructor
  // waits for reset().
  auto held = *t.get<Tracked>(a, "image");
  ASSERT_TRUE(t.close(a));
  EXPECT_TRUE(released.empty());
  held.reset();
  EXPECT_EQ(released, std::vector<std::string>{"a"});
}

TEST(ResourceTable, WhatIsLeftGoesWithTheTableNewestFirst) {
  std::vector<std::string> released;
  {
    ResourceTable t;
    for (const char* n : {"first", "second", "third"}) t.add(std::make_shared<Tracked>(&released, n), "item");
    EXPECT_EQ(t.size(), 3u);
  }
  // Destroying the table releases what is left in reverse order of adding.
  EXPECT_EQ(released, (std::vector<std::string>{"third", "second", "first"}));
}

TEST(ResourceTable, HandleArguments) {
  struct Case {
    nlohmann::json args;
    bool ok;
  };
  // Accepted handles run from 1 through 4294967295; zero, negatives, fractions, strings, a missing
  // key and 4294967296 are all rejected.
  const Case cases[] = {{{{"rid", 1}}, true},     {{{"rid", 4294967295LL}}, true}, {{{"rid", 0}}, false},
                        {{{"rid", -1}}, false},   {{{"rid", 1.5}}, false},        {{{"rid", "1"}}, false},
                        {nlohmann::json::object(), false}, {{{"rid", 4294967296LL}}, false}};
  for (const Case& c : cases) {
    auto r = resource_arg(c.args, "rid", "resources.close");
    EXPECT_EQ(r.has_value(), c.ok) << c.args.dump();
    // Every rejection carries the same text, whatever the reason, built from the key and command
    // name passed in.
    if (!r) EXPECT_EQ(r.error(), "invalid args for command resources.close: rid must be a resource handle (a positive integer)");
  }
}

}  // namespace
}  // namespace tavrine::shell
