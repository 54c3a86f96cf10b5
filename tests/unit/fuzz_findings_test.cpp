// Inputs that the fuzzers (fuzz/) found mishandled, kept as plain cases so the
// fix stays in the ordinary test run.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_shell.h"
#include "shell/access_rules.h"
#include "shell/bridge.h"
#include "shell/json_depth.h"
#include "shell/kv_store.h"

namespace tavrine::shell {
namespace {

AccessRules rules() {
  return AccessRules({"main", "login-*", "overlay-*"}, true,
                     {{"tavrine.test", false}, {"tavrine.test", true}}, {"get_token"}, "tavrine");
}

// The web view keeps a "%" that starts no escape, and a backslash in the query
// or fragment, as they are; neither may cost a page its admission, since path,
// query and fragment take no part in the match.
TEST(FuzzFindings, StrayPercentOrBackslashAfterTheHostKeepsThePageAdmitted) {
  struct Case {
    std::string url;
    bool admitted;
  };
  const Case cases[] = {
      {"https://user:pw@ag.a.tavrine.test/bb%", true},
      {"https://tavrine.test/desktop?progress=100%", true},
      {"https://tavrine.test/desktop#50%", true},
      {"https://tavrine.test/%zz/x", true},
      {"https://tavrine.test/?path=C:\\Users", true},
      {"https://tavrine.test/#a\\b", true},
      {"tavrine://localhost/index.html#50%", true},
      // Before the path, the same characters still refuse the page.
      {"https://evil.test\\@tavrine.test/?x", false},
      {"https://a%.tavrine.test/", false},
      {"https://evil.test/?tavrine.test%", false},
      {"http://tavrine.test/%", false},
  };
  const AccessRules r = rules();
  for (const Case& c : cases) EXPECT_EQ(r.page_admitted(c.url), c.admitted) << c.url;
  EXPECT_EQ(r.page_kind("tavrine://localhost/%"), PageKind::Local);
}

// GUri splits user name and host at the first "@", the URL standard at the
// last; an address with two let GUri read "www.e.te@.tavrine.test" (admitted)
// where the engine reads ".tavrine.test". The engine writes an "@" in a user
// name as "%40", so it never reports two.
TEST(FuzzFindings, TwoAtSignsBeforeThePathAreRefused) {
  struct Case {
    std::string url;
    bool admitted;
  };
  const Case cases[] = {
      {"https://w@www.E.te@.tavrine.test/", false},
      {"https://a@evil.test@x.tavrine.test/", false},
      {"https://a%40evil.test@x.tavrine.test/", true},
      {"https://user@tavrine.test/?next=a@b@c", true},
  };
  const AccessRules r = rules();
  for (const Case& c : cases) EXPECT_EQ(r.page_admitted(c.url), c.admitted) << c.url;
}

// GUri turns a host with "%" escapes or non-ASCII letters into its "xn--" form
// and drops a final dot on the way ("https://{%da%8d\"s.tavrine.test." came
// out as "xn--{\"s-ccf.tavrine.test"); the engine keeps the dot and reports
// hosts only in ASCII, so such a host is refused.
TEST(FuzzFindings, HostsTheEngineWouldHaveRewrittenAreRefused) {
  struct Case {
    std::string url;
    bool admitted;
  };
  const Case cases[] = {
      {"https://{%da%8d\"s.tavrine.test.", false},
      {"https://\xC3\xA9.tavrine.test./", false},
      {"https://%78.tavrine.test/", false},
      {"https://xn--9ca.tavrine.test/", true},
      {"https://us%40er@www.tavrine.test/%41?q=%", true},
  };
  const AccessRules r = rules();
  for (const Case& c : cases) EXPECT_EQ(r.page_admitted(c.url), c.admitted) << c.url;
  EXPECT_TRUE(r.allows("get_token", "overlay-1", "https://tavrine.test/?q=100%"));
}

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

std::string nested_message(const std::string& key, size_t depth) {
  return R"({"key":")" + key + R"(","cmd":"store.set","args":{"path":"a.json","key":"k","value":)" +
         std::string(depth, '[') + std::string(depth, ']') + "}}";
}

struct Answers : Responder {
  void resolve(const nlohmann::json& v) override { got.push_back({true, v}); }
  void reject(const nlohmann::json& v) override { got.push_back({false, v}); }
  std::vector<std::pair<bool, nlohmann::json>> got;
};

TEST(FuzzFindings, JsonNestingDepthSkipsStrings) {
  const std::pair<const char*, size_t> cases[] = {
      {"", 0}, {"1", 0}, {"[]", 1}, {R"({"a":[1,{"b":{}}]})", 4}, {R"("[[[")", 0}, {R"(["\"[[", ["x"]])", 2},
      {R"(["\\", [[]]])", 3}, {"]]]][", 1},
  };
  for (const auto& [text, depth] : cases) EXPECT_EQ(json_nesting_depth(text), depth) << text;
}

// A page could send arguments nested a hundred thousand deep: parsing them is
// iterative, but the plug-in's copy of the value (and any answer written from
// it) recursed once per level and overflowed the main thread's stack.
TEST(FuzzFindings, DeeplyNestedArgumentsAreRejectedBeforeAnyHandlerCopiesThem) {
  auto deep = decode_bridge_message(nested_message(kKey, 100000), kKey);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, DecodeError::BadMessage);
  // Without the key the call is still dropped unanswered, as every other.
  auto keyless = decode_bridge_message(nested_message("x", 100000), kKey);
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().kind, DecodeError::BadKey);
  // Right at the limit (the message object and the arguments take two levels).
  EXPECT_TRUE(decode_bridge_message(nested_message(kKey, kMaxJsonDepth - 2), kKey));
  EXPECT_FALSE(decode_bridge_message(nested_message(kKey, kMaxJsonDepth - 1), kKey));

  int copies = 0;
  Plugin copying{"store.", [&copies](Window&, std::string_view, const nlohmann::json& args) -> Result<nlohmann::json> {
                   nlohmann::json kept = args;  // what the key-value store does with a value
                   ++copies;
                   return kept.size();
                 }};
  Bridge bridge(AccessRules::from_config(), kKey, nullptr, {copying}, nullptr);
  testing::FakeShell shell;
  ASSERT_TRUE(shell.create_window({.label = "main", .url = "tavrine://localhost/index.html"}));
  Answers answers;
  bridge.handle(nested_message(kKey, 100000), shell, *shell.window("main"), "tavrine://localhost/index.html",
                answers);
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_FALSE(answers.got[0].first);
  EXPECT_EQ(answers.got[0].second, "invoke: the arguments are nested too deeply");
  EXPECT_EQ(copies, 0);
}

// The same depth, coming from a store file rather than a page: loading it
// worked, and the first "get" copied the value into the answer level by level.
TEST(FuzzFindings, StoreFileNestedTooDeeplyIsRefusedAndLeftAlone) {
  char tmpl[] = "/tmp/tavrine-fuzz-findings-XXXXXX";
  ASSERT_NE(g_mkdtemp(tmpl), nullptr);
  const std::filesystem::path root(tmpl);
  const std::string deep = R"({"k":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::string shallow = R"({"k":)" + std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']') + "}";
  std::ofstream(root / "deep.json") << deep;
  std::ofstream(root / "shallow.json") << shallow;

  Plugin store = store_plugin(std::make_unique<DiskStoreFileSystem>(root.string()));
  testing::FakeShell shell;
  ASSERT_TRUE(shell.create_window({.label = "main", .url = "tavrine://localhost/index.html"}));
  Window& w = *shell.window("main");

  auto loaded = store.call(w, "load", {{"path", "deep.json"}});
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("nests deeper"), std::string::npos) << loaded.error();
  EXPECT_FALSE(store.call(w, "get", {{"path", "deep.json"}, {"key", "k"}}));
  std::ifstream in(root / "deep.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), deep);

  ASSERT_TRUE(store.call(w, "load", {{"path", "shallow.json"}}));
  auto value = store.call(w, "get", {{"path", "shallow.json"}, {"key", "k"}});
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->is_array());
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tavrine::shell
