/*
 * Checks AccessRules decisions: which page addresses, window labels and command names pass, and
 * allows, which needs all three at once. rules() builds a fixed rule set for the host
 * tavrine.test, while from_config checks the compiled table. glob_match and parse_page_pattern are
 * tested on their own, including the * runs that label patterns such as "login-*" use.
 */
#include "shell/access_rules.h"

#include <gtest/gtest.h>

namespace tavrine::shell {
namespace {

// Rules shaped like the compiled-in ones, for a service at tavrine.test.
AccessRules rules() {
  return AccessRules({"main", "login-*", "overlay-*"}, true,
                     {{"tavrine.test", false}, {"tavrine.test", true}}, {"get_token", "window.show"}, "tavrine");
}

TEST(AccessRules, PageAddresses) {
  struct Case {
    std::string url;
    bool admitted;
  };
  const Case cases[] = {
      {"tavrine://localhost/index.html", true},
      {"tavrine://localhost/", true},
      {"TAVRINE://localhost/index.html", true},
      {"index.html", true},  // relative to the local start address
      {"https://tavrine.test/desktop?bridge_token=abc&mode=overlay", true},
      {"https://tavrine.test/desktop?x=1#frag", true},
      {"https://tavrine.test", true},
      {"https://tavrine.test:443/", true},  // the default port is no port
      {"https://TAVRINE.test/", true},
      {"https://www.tavrine.test/", true},
      {"https://a.b.tavrine.test/deep/path", true},
      {"https://user:pw@tavrine.test/", true},  // credentials do not change the host
      {"https://tavrine.test:8443/", false},
      {"http://tavrine.test/", false},
      {"wss://tavrine.test/", false},
      {"https://eviltavrine.test/", false},
      {"https://.tavrine.test/", false},
      {"https://tavrine.test.evil.test/", false},
      {"https://evil.test/?u=https://tavrine.test/", false},
      {"https://evil.test/#tavrine.test", false},
      {"https://evil.test\\@tavrine.test/", false},
      {"about:blank", false},
      {"file:///etc/passwd", false},
      {"data:text/html,hi", false},
      {"", false},
      {"https://tavrine test/", false},
      {"https://evil.test\t@tavrine.test/", false},
      {std::string("https://tavrine.test/\0x", 22), false},
  };
  const AccessRules r = rules();
  // Streaming c.url names the address that failed.
  for (const Case& c : cases) EXPECT_EQ(r.page_admitted(c.url), c.admitted) << c.url;
}

TEST(AccessRules, WindowLabels) {
  struct Case {
    const char* label;
    bool admitted;
  };
  // "main" must match exactly and case-sensitively. "login-" passes because the star can match an
  // empty run, while "login" has no hyphen and fails.
  const Case cases[] = {{"main", true},        {"login-3", true},    {"login-", true},   {"overlay-12", true},
                        {"main2", false},      {"Main", false},      {"xmain", false},   {"login", false},
                        {"overlay", false},    {"", false},          {"settings", false}};
  const AccessRules r = rules();
  for (const Case& c : cases) EXPECT_EQ(r.window_admitted(c.label), c.admitted) << c.label;
}

// Each refused case fails exactly one of the three checks; "GET_TOKEN" shows names are
// case-sensitive.
TEST(AccessRules, WholeDecisionNeedsNameWindowAndPage) {
  const AccessRules r = rules();
  EXPECT_TRUE(r.allows("get_token", "overlay-1", "tavrine://localhost/index.html"));
  EXPECT_TRUE(r.allows("window.show", "main", "https://x.tavrine.test/"));
  EXPECT_FALSE(r.allows("GET_TOKEN", "main", "tavrine://localhost/index.html"));
  EXPECT_FALSE(r.allows("window.set_size", "main", "tavrine://localhost/index.html"));
  EXPECT_FALSE(r.allows("get_token", "main2", "tavrine://localhost/index.html"));
  EXPECT_FALSE(r.allows("get_token", "main", "https://evil.test/"));
  // refusal is static and has fixed text, the same text the bridge test expects for every refused
  // call.
  EXPECT_EQ(AccessRules::refusal("get_token"), "Command get_token not allowed by ACL");
}

TEST(AccessRules, CompiledRulesGrantTheTableAndNothingElse) {
  const AccessRules r = AccessRules::from_config();
  // Every operation in the compiled table is granted. Mixed case, the empty name and window
  // operations outside the table are not.
  for (const char* op : {"save_token", "get_token", "clear_token", "navigate_to_overlay", "window.start_dragging",
                         "window.toggle_maximize", "store.save", "path.join", "tray.set_tooltip"})
    EXPECT_TRUE(r.granted(op)) << op;
  for (const char* op : {"window.set_size", "window.set_position", "window.minimize", "window.maximize",
                         "window.set_title", "webview.create", "Save_token", ""})
    EXPECT_FALSE(r.granted(op)) << op;
}

// A star matches any run, the empty one included, as "abc" shows. An empty pattern matches only
// the empty string.
TEST(GlobMatch, StarIsAnyRun) {
  EXPECT_TRUE(glob_match("a*b*c", "abc"));
  EXPECT_TRUE(glob_match("a*b*c", "a-xx-b-yy-c"));
  EXPECT_FALSE(glob_match("a*b*c", "a-xx-c"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_FALSE(glob_match("", "x"));
}

TEST(PagePattern, ParsesOnlyTheTwoShapes) {
  EXPECT_EQ(parse_page_pattern("https://tavrine.app/*")->host, "tavrine.app");
  EXPECT_TRUE(parse_page_pattern("https://*.tavrine.app/*")->subdomains);
  for (const char* bad : {"http://tavrine.app/*", "https://tavrine.app/", "https://*/*", "https://a*b/*",
                          "https://tavrine.app:8443/*"})
    EXPECT_FALSE(parse_page_pattern(bad)) << bad;
}

}  // namespace
}  // namespace tavrine::shell
