/*
 * Feeds shell::Bridge::handle JSON text as a page would post it, and records the answers. The
 * bridge is built with the compiled rules, a fixed key, a dispatcher that runs page commands
 * against a MemorySecretStore, and an operation callback that logs names and handles only
 * window.show. The tests check that the key is verified before anything else, that refusals happen
 * before dispatch, that arguments are checked before command bodies, and that invoke keys and the
 * bridge script are well formed.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include "app/overlay.h"
#include "app/page_commands.h"
#include "fakes/fake_shell.h"
#include "secrets/memory_store.h"

namespace tavrine {
namespace {

using nlohmann::json;

// Each answer is recorded with true for resolve and false for reject, so tests can assert there
// was none or exactly one.
struct RecordingResponder : shell::Responder {
  void resolve(const json& v) override { answers.push_back({true, v}); }
  void reject(const json& v) override { answers.push_back({false, v}); }
  std::vector<std::pair<bool, json>> answers;
};

// A fixed 32-hex-digit key, so forged keys can differ from it by a single character.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kLocalPage = "tavrine://localhost/index.html";

class BridgeTest : public ::testing::Test {
 protected:
  // bridge is declared last, so vault, shell and operations are built before the lambdas that use
  // them and are destroyed after bridge. The callback answers null for window.show and nullopt for
  // every other name.
  BridgeTest()
      : bridge(shell::AccessRules::from_config(), kKey,
               [this](shell::PageCall& c) { return dispatch_page_command(c, vault); }, {},
               [this](shell::Shell&, shell::Window&, std::string_view name,
                      const json&) -> std::optional<shell::Result<json>> {
                 operations.emplace_back(name);
                 if (name == "window.show") return json(nullptr);
                 return std::nullopt;
               }) {
    EXPECT_TRUE(shell.create_window({.label = "main", .url = kLocalPage}));
  }


  // Sends one call and returns the answers it got (none, or exactly one).
  std::vector<std::pair<bool, json>> call(const json& message, const std::string& label = "main",
                                          const std::string& page = kLocalPage) {
    // A missing label gets a new window. The page passed to handle decides the rules, because main
    // keeps its local address even when called with another page.
    if (!shell.window(label)) {
      EXPECT_TRUE(shell.create_window({.label = label, .url = page}));
    }
    RecordingResponder r;
    // The message is serialised to text, as a page posts it.
    bridge.handle(message.dump(), shell, *shell.window(label), page, r);
    return r.answers;
  }
  // As the bridge script posts it: the arguments as JSON text.
  static json msg(const std::string& cmd, json args = json::object()) {
    return {{"key", kKey}, {"cmd", cmd}, {"args", args.dump()}};
  }

  secrets::MemorySecretStore vault;
  testing::FakeShell shell;
  std::vector<std::string> operations;
  shell::Bridge bridge;
};

// An absent token resolves to null, a second clear still succeeds, and an empty token reads back
// as "" rather than null.
TEST_F(BridgeTest, CommandsRoundTripThroughTheVault) {
  EXPECT_EQ(call(msg("get_token")), (std::vector<std::pair<bool, json>>{{true, nullptr}}));
  EXPECT_EQ(call(msg("save_token", {{"token", "t\xC3\xA9 1"}})), (std::vector<std::pair<bool, json>>{{true, nullptr}}));
  EXPECT_EQ(call(msg("get_token")), (std::vector<std::pair<bool, json>>{{true, "t\xC3\xA9 1"}}));
  EXPECT_EQ(call(msg("clear_token")), (std::vector<std::pair<bool, json>>{{true, nullptr}}));
  EXPECT_EQ(call(msg("clear_token")), (std::vector<std::pair<bool, json>>{{true, nullptr}}));
  EXPECT_EQ(call(msg("get_token")), (std::vector<std::pair<bool, json>>{{true, nullptr}}));
  EXPECT_EQ(call(msg("save_token", {{"token", ""}})), (std::vector<std::pair<bool, json>>{{true, nullptr}}));
  EXPECT_EQ(call(msg("get_token")), (std::vector<std::pair<bool, json>>{{true, ""}}));
}

// A read error looks like an absent token. Save and clear are rejected with the fixed prefix plus
// the store's message.
TEST_F(BridgeTest, VaultErrorsReachThePage) {
  vault.fail_open = true;
  vault.messages[vault.open_status] = "no keychain";
  EXPECT_EQ(call(msg("get_token")), (std::vector<std::pair<bool, json>>{{true, nullptr}}));
  EXPECT_EQ(call(msg("save_token", {{"token", "x"}})),
            (std::vector<std::pair<bool, json>>{{false, "Could not open macOS keychain: no keychain"}}));
  EXPECT_EQ(call(msg("clear_token")),
            (std::vector<std::pair<bool, json>>{{false, "Could not open macOS keychain: no keychain"}}));
}

// Missing, mistyped or wrongly cased token arguments are rejected with a message naming "token".
// The empty vault and empty script list show the command bodies never ran.
TEST_F(BridgeTest, TokenArgumentIsCheckedBeforeTheBodyRuns) {
  const json bad_args[] = {json::object(), {{"token", 42}}, {{"token", nullptr}}, {{"token", json::array()}},
                           {{"Token", "x"}}};
  for (const char* cmd : {"save_token", "navigate_to_overlay"}) {
    for (const json& args : bad_args) {
      auto answers = call(msg(cmd, args));
      ASSERT_EQ(answers.size(), 1u) << cmd << args;
      EXPECT_FALSE(answers[0].first);
      EXPECT_NE(answers[0].second.get<std::string>().find("token"), std::string::npos) << answers[0].second;
    }
  }
  EXPECT_EQ(vault.item_count(), 0u);
  EXPECT_TRUE(shell.window("main")->scripts.empty());
}

// The overlay script runs in the calling window, overlay-2, and not in main. A failed eval is
// logged, but the page still gets null.
TEST_F(BridgeTest, NavigateAnswersNullAndMovesTheCallingWindow) {
  EXPECT_EQ(call(msg("navigate_to_overlay", {{"token", "a b"}}), "overlay-2"),
            (std::vector<std::pair<bool, json>>{{true, nullptr}}));
  EXPECT_EQ(shell.window("overlay-2")->scripts, std::vector{overlay_navigation_script("a b")});
  EXPECT_TRUE(shell.window("main")->scripts.empty());
  shell.window("main")->failing.insert("eval");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call(msg("navigate_to_overlay", {{"token", "a"}})), (std::vector<std::pair<bool, json>>{{true, nullptr}}));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("navigate eval failed"), std::string::npos);
}

// Each case fails a different rule: name case, unknown name, ungranted operation, foreign page,
// plain http, or window label. All get the same text, and none of them reveals the stored token.
TEST_F(BridgeTest, RefusalsUseTheFixedText) {
  struct Case {
    std::string cmd, label, page;
  };
  const Case cases[] = {
      {"Get_Token", "main", kLocalPage},
      {"no_such_thing", "main", kLocalPage},
      {"window.set_size", "main", kLocalPage},
      {"get_token", "main", "https://evil.test/"},
      {"get_token", "main", "http://tavrine.app/"},
      {"get_token", "main2", kLocalPage},
  };
  vault.put_raw("bridge_token", "secret");
  for (const Case& c : cases) {
    auto answers = call(msg(c.cmd), c.label, c.page);
    EXPECT_EQ(answers, (std::vector<std::pair<bool, json>>{{false, "Command " + c.cmd + " not allowed by ACL"}}))
        << c.cmd << " " << c.label << " " << c.page;
  }
}

// Calls with a missing, near-miss, empty or numeric key, or with no object at all, get no answer.
// They produce exactly one stderr line that names neither key.
TEST_F(BridgeTest, WrongKeyIsDroppedUnansweredWithOneLineNamingNoKey) {
  const json forged[] = {
      {{"cmd", "get_token"}},
      {{"key", "0123456789abcdef0123456789abcdee"}, {"cmd", "get_token"}},
      {{"key", ""}, {"cmd", "get_token"}},
      {{"key", 17}, {"cmd", "get_token"}},
      json("get_token"),
  };
  vault.put_raw("bridge_token", "secret");
  for (const json& m : forged) {
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(call(m).empty()) << m;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("invalid invoke key"), std::string::npos) << err;
    EXPECT_EQ(err.find(kKey), std::string::npos);
    // Both the real key and the near-miss start with these 16 characters, so this also catches a
    // log of the forged key.
    EXPECT_EQ(err.find("0123456789abcdef"), std::string::npos);
  }
  RecordingResponder r;
  ::testing::internal::CaptureStderr();
  // Text that is not JSON cannot carry a key, so it is dropped without an answer as well.
  bridge.handle("{not json", shell, *shell.window("main"), kLocalPage, r);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.answers.empty());
}

TEST_F(BridgeTest, MalformedCallsWithTheKeyAreRejected) {
  // These calls carry the key but a missing or non-string cmd, or args that are not a string
  // holding a JSON object (arrays, truncated text, 300 unclosed brackets). Each gets exactly one
  // rejection.
  for (const json& m : {json{{"key", kKey}}, json{{"key", kKey}, {"cmd", 3}},
                        json{{"key", kKey}, {"cmd", "get_token"}, {"args", json::array()}},
                        json{{"key", kKey}, {"cmd", "get_token"}, {"args", "x"}},
                        json{{"key", kKey}, {"cmd", "get_token"}, {"args", "[1]"}},
                        json{{"key", kKey}, {"cmd", "get_token"}, {"args", "{\"token\":"}},
                        json{{"key", kKey}, {"cmd", "get_token"}, {"args", std::string(300, '[')}}}) {
    auto answers = call(m);
    ASSERT_EQ(answers.size(), 1u) << m;
    EXPECT_FALSE(answers[0].first);
  }
}

TEST_F(BridgeTest, ShellOperationsRunOnlyAfterTheRules) {
  EXPECT_EQ(call(msg("window.show")), (std::vector<std::pair<bool, json>>{{true, nullptr}}));
  auto refused = call(msg("window.show"), "main", "https://evil.test/");
  // The refused window.show never reached the callback, so only one name was logged.
  EXPECT_EQ(operations, std::vector<std::string>{"window.show"});
  // tray.set_title reaches the callback, which returns nullopt, and the page is told the operation
  // is not available.
  auto unbuilt = call(msg("tray.set_title"));
  ASSERT_EQ(unbuilt.size(), 1u);
  EXPECT_FALSE(unbuilt[0].first);
  EXPECT_NE(unbuilt[0].second.get<std::string>().find("not available"), std::string::npos);
}

TEST(InvokeKey, IsFreshAnd128Bits) {
  const std::string a = shell::make_invoke_key(), b = shell::make_invoke_key();
  // 32 hex digits at 4 bits each make 128 bits. Two calls must differ, and the script must embed
  // the key and the drag-region attribute.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  const std::string script = shell::bridge_script(a);
  EXPECT_NE(script.find(a), std::string::npos);
  EXPECT_NE(script.find("data-tavrine-drag-region"), std::string::npos);
}

}  // namespace
}  // namespace tavrine
