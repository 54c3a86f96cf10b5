/*
 * Checks how the overlay address is built from a bridge token and that the navigation script is
 * one plain location assignment. It also checks that navigate_to_overlay evaluates that script in
 * the window it is given, using the fake shell, and that a failed evaluation writes one fixed line
 * to stderr.
 */
#include "app/overlay.h"

#include <gtest/gtest.h>

#include "config.h"
#include "fakes/fake_shell.h"

namespace tavrine {
namespace {

// Cuts off the fixed prefix and the "&mode=overlay" suffix so that each case compares only the
// encoded token. For "tok en", with both ends matching, it returns "tok%20en".
std::string query_for(std::string_view token) {
  const std::string base = std::string(config::kServiceBaseUrl) + "/desktop?bridge_token=";
  std::string url = overlay_url(token);
  EXPECT_TRUE(url.starts_with(base)) << url;
  EXPECT_TRUE(url.ends_with("&mode=overlay")) << url;
  return url.substr(base.size(), url.size() - base.size() - std::string_view("&mode=overlay").size());
}

TEST(OverlayUrl, EncodesEachByte) {
  struct Case {
    std::string token, encoded;
  };
  // Unreserved characters pass through unchanged, and every other byte in these cases becomes %XX
  // in upper-case hex. That includes NUL (the token is built with an explicit length so the NUL is
  // kept), bytes above 0x7F and multi-byte UTF-8. The empty token encodes to nothing.
  const Case cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {" +/=&%", "%20%2B%2F%3D%26%25"},
      {"\xC3\xA9", "%C3%A9"},
      {"\xAB", "%AB"},
      {"", ""},
      {std::string("a\0b", 3), "a%00b"},
      {"\"\\<>#?", "%22%5C%3C%3E%23%3F"},
      {"\x7F\xFF", "%7F%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(query_for(c.token), c.encoded);
}

TEST(OverlayUrl, ScriptIsThePlainAssignment) {
  EXPECT_EQ(overlay_navigation_script("tok en"),
            "window.location.href = \"" + std::string(config::kServiceBaseUrl) +
                "/desktop?bridge_token=tok%20en&mode=overlay\"");
}

TEST(NavigateToOverlay, EvaluatesInTheCallingWindow) {
  testing::FakeShell shell;
  ASSERT_TRUE(shell.create_window({.label = "main", .url = "tavrine://localhost/index.html"}));
  navigate_to_overlay(*shell.window("main"), "abc");
  EXPECT_EQ(shell.window("main")->scripts, std::vector{overlay_navigation_script("abc")});
}

TEST(NavigateToOverlay, FailedHandOverLogsOneLineWithoutTheToken) {
  testing::FakeShell shell;
  ASSERT_TRUE(shell.create_window({.label = "main", .url = "x"}));
  // Marks "eval" as failing in the fake window, so the navigation script is rejected.
  shell.window("main")->failing.insert("eval");
  ::testing::internal::CaptureStderr();
  navigate_to_overlay(*shell.window("main"), "s3cret-token");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // An exact match proves that only one line is written and that the token text never reaches
  // stderr.
  EXPECT_EQ(err, "[tavrine] navigate eval failed: eval failed\n");
}

}  // namespace
}  // namespace tavrine
