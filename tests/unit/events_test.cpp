/*
 * Tests the event bus that routes named events to the windows of a fake shell. Listeners register
 * per window, event name and channel. emit then evaluates one delivery script in each window that
 * has a matching listener. The delivered helper parses those scripts back into JSON, so the tests
 * compare ids, event, payload and source rather than script text. Every fixture test starts from
 * the same three open windows.
 */
#include "shell/events.h"

#include <gtest/gtest.h>

#include "fakes/fake_shell.h"

namespace tavrine::shell {
namespace {

using nlohmann::json;
using testing::FakeShell;

// The message a delivery script hands to the page.
json delivered(const std::string& script) {
  // Finds the call head and checks the trailing ");", then parses what lies between them. If
  // either is missing, the EXPECTs report a test failure that shows the script.
  const std::string head = "window.tavrine.__deliver(";
  auto start = script.find(head);
  EXPECT_NE(start, std::string::npos) << script;
  start += head.size();
  // The length drops the two closing characters ")" and ";", leaving only the JSON argument.
  EXPECT_TRUE(script.ends_with(");")) << script;
  return json::parse(script.substr(start, script.size() - 2 - start));
}

// SetUp opens "main", "overlay-1" and "overlay-2". ASSERT_TRUE ends the test there if any of them
// cannot be created. scripts() returns the fake window's own list of evaluated scripts, so each
// test sees every script emit ran in that window.
struct EventsTest : ::testing::Test {
  FakeShell shell;
  EventBus bus;
  void SetUp() override {
    for (const char* label : {"main", "overlay-1", "overlay-2"}) ASSERT_TRUE(shell.create_window({label, "https://x/", {}, {}}));
  }
  std::vector<std::string>& scripts(const std::string& label) { return shell.window(label)->scripts; }
};

// Only three listeners match both the Page channel and "ping", and they sit in two windows. emit
// returns 2, the number of windows reached. overlay-1's two listeners share one script whose ids
// keep registration order, b then c. overlay-2 gets nothing because its one "ping" listener is on
// the App channel.
TEST_F(EventsTest, EmitReachesEveryListeningWindowOnce) {
  const auto a = bus.listen("main", "ping", EventChannel::Page);
  const auto b = bus.listen("overlay-1", "ping", EventChannel::Page);
  const auto c = bus.listen("overlay-1", "ping", EventChannel::Page);
  bus.listen("overlay-2", "other", EventChannel::Page);
  bus.listen("overlay-2", "ping", EventChannel::App);

  EXPECT_EQ(bus.emit(shell, EventChannel::Page, "ping", {{"n", 1}}, "overlay-2"), 2u);
  ASSERT_EQ(scripts("main").size(), 1u);
  ASSERT_EQ(scripts("overlay-1").size(), 1u);
  EXPECT_TRUE(scripts("overlay-2").empty());
  EXPECT_EQ(delivered(scripts("main")[0]),
            json({{"ids", {a}}, {"event", "ping"}, {"payload", {{"n", 1}}}, {"source", "overlay-2"}}));
  EXPECT_EQ(delivered(scripts("overlay-1")[0])["ids"], json({b, c}));
}

// With a target label, delivery is limited to that window. Targeting a window with no matching
// listener gives 0.
TEST_F(EventsTest, EmitToReachesOnlyTheTarget) {
  bus.listen("main", "ping", EventChannel::Page);
  const auto id = bus.listen("overlay-1", "ping", EventChannel::Page);
  EXPECT_EQ(bus.emit(shell, EventChannel::Page, "ping", "hi", "main", "overlay-1"), 1u);
  EXPECT_TRUE(scripts("main").empty());
  ASSERT_EQ(scripts("overlay-1").size(), 1u);
  EXPECT_EQ(delivered(scripts("overlay-1")[0])["ids"], json({id}));
  EXPECT_EQ(bus.emit(shell, EventChannel::Page, "ping", "hi", "main", "overlay-2"), 0u);
}

// unlisten succeeds only with the owning window and the same channel. A second unlisten of the
// same id returns false.
TEST_F(EventsTest, UnlistenOnlyFromTheOwningWindow) {
  const auto id = bus.listen("main", "ping", EventChannel::Page);
  EXPECT_FALSE(bus.unlisten("overlay-1", id, EventChannel::Page));
  EXPECT_FALSE(bus.unlisten("main", id, EventChannel::App));
  EXPECT_TRUE(bus.unlisten("main", id, EventChannel::Page));
  EXPECT_FALSE(bus.unlisten("main", id, EventChannel::Page));
  EXPECT_EQ(bus.emit(shell, EventChannel::Page, "ping", nullptr, "main"), 0u);
  EXPECT_TRUE(scripts("main").empty());
}

// main's evaluation fails and overlay-2 is no longer open, yet overlay-1 still receives its script
// and the count is 1. After forgetting the other two windows, only main's listener remains.
TEST_F(EventsTest, AClosedWindowsListenersGoAndAFailingWindowDoesNotStopOthers) {
  bus.listen("main", "ping", EventChannel::Page);
  bus.listen("overlay-1", "ping", EventChannel::Page);
  bus.listen("overlay-2", "ping", EventChannel::Page);
  shell.window("main")->failing.insert("eval");
  shell.open.erase("overlay-2");  // gone without telling the bus: skipped
  EXPECT_EQ(bus.emit(shell, EventChannel::Page, "ping", 1, "x"), 1u);
  EXPECT_EQ(scripts("overlay-1").size(), 1u);
  bus.forget_window("overlay-1");
  bus.forget_window("overlay-2");
  EXPECT_EQ(bus.listener_count(), 1u);
}

// Letters, digits, ":", "/", "_" and "-" pass. Empty, spaced, quoted, non-ASCII and 257-character
// names are refused.
TEST(EventNames, Allowed) {
  const std::pair<std::string, bool> cases[] = {
      {"ping", true},        {"app:ready", true}, {"a/b_c-D9", true}, {"", false},
      {"with space", false}, {"quote'", false},   {"é", false},       {std::string(257, 'a'), false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(check_event_name(name).has_value(), ok) << name;
}

// The payload holds a quote, U+2028, a closing script tag and a backslash. The script must stay
// pure ASCII and still parse back to the same payload.
TEST(EventDelivery, PayloadCannotBreakOutOfTheScript) {
  const json payload = {{"s", "');alert(1);//\u2028</script>\"\\"}, {"n", {1, 2}}};
  const std::string script = event_delivery_script({7}, "ev", payload, "main");
  for (unsigned char ch : script) EXPECT_LT(ch, 0x80) << "non-ASCII byte in the script";
  EXPECT_EQ(delivered(script)["payload"], payload);
}

}  // namespace
}  // namespace tavrine::shell
