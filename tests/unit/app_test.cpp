// The application's reactions against the fake shell: windows, the
// status-bar menu, the stale-token reset and start-up.
#include <gtest/gtest.h>

#include "app/overlay.h"
#include "app/stale_reset.h"
#include "app/startup.h"
#include "app/token_vault.h"
#include "app/tray_menu.h"
#include "app/windows.h"
#include "config.h"
#include "fakes/fake_shell.h"
#include "secrets/memory_store.h"

namespace tavrine {
namespace {

using testing::FakeShell;
using Labels = std::vector<std::string>;

// WINDOW_COUNTER is global and shared by every window label, so the constructor resets it to 1 and
// each test numbers its windows from 1.
class AppTest : public ::testing::Test {
 protected:
  AppTest() { WINDOW_COUNTER.store(1); }
  void start() {
    // setup returns something truthy on success; a fatal failure here stops only this helper.
    ASSERT_TRUE(setup(shell, vault));
  }
  // Acts as if the user picked this id from the status-bar menu.
  void menu(const std::string& id) { handle_menu(shell, vault, id); }
  std::string login() const { return login_page_url(); }

  secrets::MemorySecretStore vault;
  FakeShell shell;
};

TEST_F(AppTest, SetupCreatesTheIconThenMainOnTheLoginPage) {
  start();
  // The status icon is created before main, and nothing else is logged.
  EXPECT_EQ(shell.log, (Labels{"status_icon", "create main"}));
  ASSERT_TRUE(shell.status_icon);
  Labels ids, labels;
  for (auto& item : shell.status_icon->items) {
    ids.push_back(item.id);
    labels.push_back(item.label);
  }
  EXPECT_EQ(ids, (Labels{"show", "new_window", "refresh", "on_top", "change_token", "quit"}));
  EXPECT_EQ(labels, (Labels{"Show / Hide", "New Window", "Refresh", "Always on Top", "Change Token", "Quit"}));
  EXPECT_EQ(shell.status_icon->rgba.size(), 4096u);
  auto main = shell.window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->spec.url, "tavrine://localhost/index.html");
  // main uses the default attributes, and the next lines pin those defaults down.
  EXPECT_EQ(main->spec.attributes, shell::WindowAttributes{});
  EXPECT_EQ(main->spec.attributes.title, "Tavrine");
  EXPECT_TRUE(main->spec.attributes.always_on_top && main->spec.attributes.transparent &&
              main->spec.attributes.resizable && !main->spec.attributes.decorations);
  // Only main gets a page-load handler; overlays have none, which keeps the stale reset tied to
  // main.
  EXPECT_TRUE(main->spec.on_page_load);
  EXPECT_EQ(WINDOW_COUNTER.load(), 1u);  // "main" takes no number
}

// A failed icon stops setup before any window. A failed window leaves the icon in place.
TEST_F(AppTest, SetupFailuresStopAtTheFailingStep) {
  shell.fail_status_icon = true;
  auto r = setup(shell, vault);
  ASSERT_FALSE(r);
  EXPECT_EQ(shell.log, Labels{"status_icon"});
  FakeShell other;
  other.fail_create_window = true;
  EXPECT_FALSE(setup(other, vault));
  EXPECT_TRUE(other.status_icon);  // created and left; the process ends anyway
}

// Overlay and login windows share one number sequence, so change_token gives login-3 after two
// overlays. It also clears the token, and after the queue runs only login-3 is left.
TEST_F(AppTest, LabelsShareOneCounter) {
  start();
  vault.put_raw("bridge_token", "tok");
  menu("new_window");
  menu("new_window");
  menu("change_token");
  EXPECT_EQ(shell.created, (Labels{"main", "overlay-1", "overlay-2", "login-3"}));
  shell.run_queued();
  EXPECT_EQ(shell.labels(), Labels{"login-3"});
  EXPECT_FALSE(vault.raw("bridge_token"));
  // No exit, because login-3 still exists after the old windows closed.
  EXPECT_FALSE(shell.exit_status);
}

// The token is read each time new_window runs. A missing or non-UTF-8 token sends the overlay to
// the login page.
TEST_F(AppTest, NewWindowFollowsTheTokenReadNow) {
  start();
  menu("new_window");
  vault.put_raw("bridge_token", "a/b");
  menu("new_window");
  vault.put_raw("bridge_token", "\xFF\xFE");  // not UTF-8: counts as none
  menu("new_window");
  EXPECT_EQ(shell.window("overlay-1")->spec.url, login());
  EXPECT_EQ(shell.window("overlay-2")->spec.url, overlay_url("a/b"));
  EXPECT_EQ(shell.window("overlay-3")->spec.url, login());
  for (auto label : {"overlay-1", "overlay-2", "overlay-3"}) {
    EXPECT_FALSE(shell.window(label)->spec.on_page_load) << label;
    EXPECT_EQ(shell.window(label)->spec.attributes, shell::WindowAttributes{});
  }
}

// The failed creation used number 1, so the next window is overlay-2.
TEST_F(AppTest, FailedCreationStillUsesItsNumber) {
  start();
  shell.fail_create_window = true;
  menu("new_window");
  shell.fail_create_window = false;
  menu("new_window");
  EXPECT_EQ(shell.labels(), (Labels{"main", "overlay-2"}));
}

// The login window is created before any close is queued, so a window always exists. Every earlier
// window is closed, the hidden overlay-1 included. The closes are sorted because their order is
// not fixed.
TEST_F(AppTest, OpenLoginWindowBuildsFirstThenClosesEverySnapshotWindow) {
  start();
  menu("new_window");
  shell.window("overlay-1")->visible = false;
  shell.log.clear();
  open_login_window(shell);
  EXPECT_EQ(shell.log.front(), "create login-2");
  Labels closes(shell.log.begin() + 1, shell.log.end());
  std::ranges::sort(closes);
  EXPECT_EQ(closes, (Labels{"close main", "close overlay-1"}));
  // main, overlay-1 and login-2, because closes are queued.
  EXPECT_EQ(shell.labels().size(), 3u);  // closes are queued, not done
  shell.run_queued();
  EXPECT_EQ(shell.labels(), Labels{"login-2"});
  EXPECT_FALSE(shell.exit_status);
}

// Both failed builds use a number: overlay-1 moves the counter to 2 and login-2 moves it to 3.
// main's close cannot be sent, so main remains.
TEST_F(AppTest, OpenLoginWindowClosesTheOldWindowsEvenWhenTheBuildFails) {
  start();
  shell.fail_create_window = true;
  shell.window("main")->failing.insert("close");  // one close that cannot be sent
  menu("new_window");
  open_login_window(shell);
  shell.run_queued();
  EXPECT_EQ(shell.labels(), Labels{"main"});
  EXPECT_EQ(WINDOW_COUNTER.load(), 3u);
}

// A visible window is hidden, and a hidden one is shown and focused. overlay-2, whose visibility
// query fails, is treated as hidden and shown.
TEST_F(AppTest, ShowHideDecidesEachWindowOnItsOwn) {
  start();
  menu("new_window");
  menu("new_window");
  auto main = shell.window("main"), o1 = shell.window("overlay-1"), o2 = shell.window("overlay-2");
  o1->visible = false;
  o2->failing.insert("is_visible");
  menu("show");
  EXPECT_FALSE(main->visible);
  EXPECT_EQ(main->calls, Labels{"hide"});
  EXPECT_EQ(o1->calls, (Labels{"show", "set_focus"}));
  EXPECT_EQ(o2->calls, (Labels{"show", "set_focus"}));
  main->calls.clear();
  menu("show");
  EXPECT_EQ(main->calls, (Labels{"show", "set_focus"}));
  EXPECT_TRUE(main->visible);
}

// Each window flips on its own. overlay-2, whose query fails, ends up set to false.
TEST_F(AppTest, AlwaysOnTopFlipsEachWindow) {
  start();
  menu("new_window");
  menu("new_window");
  shell.window("overlay-1")->on_top = false;
  shell.window("overlay-2")->failing.insert("is_always_on_top");
  menu("on_top");
  EXPECT_FALSE(shell.window("main")->on_top);
  EXPECT_TRUE(shell.window("overlay-1")->on_top);
  EXPECT_EQ(shell.window("overlay-2")->calls.back(), "set_always_on_top false");
  menu("on_top");
  EXPECT_TRUE(shell.window("main")->on_top);
}

// The current address is reloaded whole, query and fragment included. A window whose address
// cannot be read gets no navigate call.
TEST_F(AppTest, RefreshReloadsEachCurrentAddress) {
  start();
  menu("new_window");
  shell.window("main")->url = "https://tavrine.app/desktop?bridge_token=x&mode=overlay#a";
  shell.window("overlay-1")->failing.insert("current_url");
  menu("refresh");
  EXPECT_EQ(shell.window("main")->calls,
            Labels{"navigate https://tavrine.app/desktop?bridge_token=x&mode=overlay#a"});
  EXPECT_TRUE(shell.window("overlay-1")->calls.empty());
}

// The failed clear leaves the token in place, but the login window still replaces main.
TEST_F(AppTest, ChangeTokenIgnoresAFailedClear) {
  start();
  vault.put_raw("bridge_token", "tok");
  vault.fail_open = true;
  menu("change_token");
  shell.run_queued();
  EXPECT_EQ(shell.labels(), Labels{"login-1"});
  EXPECT_EQ(vault.raw("bridge_token"), "tok");
}

// quit queues an exit with status 0 and closes no windows itself. When the request fails, the
// process ends at once; the fake throws ProcessExit so the test can observe this.
TEST_F(AppTest, QuitIsQueuedOrImmediateWhenItCannotBe) {
  start();
  shell.window("main")->visible = false;
  menu("quit");
  EXPECT_FALSE(shell.exit_status);
  shell.run_queued();
  EXPECT_EQ(shell.exit_status, 0);
  EXPECT_EQ(shell.labels(), Labels{"main"});  // not closed one by one

  FakeShell broken;
  broken.fail_request_exit = true;
  try {
    handle_menu(broken, vault, "quit");
    FAIL() << "quit returned";
  } catch (const testing::ProcessExit& e) {
    EXPECT_EQ(e.status, 0);
  }
}

// Ids are compared exactly, so case, a trailing space or a hyphen matches nothing.
TEST_F(AppTest, UnknownIdsDoNothing) {
  start();
  shell.log.clear();
  for (const char* id : {"", "Show", "quit ", "QUIT", "new-window", "show_hide"}) menu(id);
  EXPECT_TRUE(shell.log.empty());
  EXPECT_TRUE(shell.window("main")->calls.empty());
}

// A hidden window still counts. Only closing the last window sets exit status 0.
TEST_F(AppTest, ClosingTheLastWindowEndsTheAppButHidingDoesNot) {
  start();
  menu("new_window");
  ASSERT_TRUE(shell.window("overlay-1")->hide());
  ASSERT_TRUE(shell.window("main")->close());
  shell.run_queued();
  EXPECT_FALSE(shell.exit_status);
  ASSERT_TRUE(shell.window("overlay-1")->close());
  shell.run_queued();
  EXPECT_EQ(shell.exit_status, 0);
}

// The check is a byte-exact prefix test against the base URL plus "/login": "/loginx" counts,
// while "/Login", the www host, the local scheme and the bare base do not.
TEST(StaleReset, LoginPrefixIsComparedByteForByte) {
  const std::string base(config::kServiceBaseUrl);
  struct Case {
    std::string url;
    bool stale;
  };
  const Case cases[] = {
      {base + "/login", true},
      {base + "/login?next=%2Fdesktop", true},
      {base + "/login/sso", true},
      {base + "/loginx", true},
      {base + "/Login", false},
      {base + "/desktop?bridge_token=x&mode=overlay", false},
      {"https://www." + std::string(config::kServiceHost) + "/login", false},
      {"tavrine://localhost/login", false},
      {"tavrine://localhost/index.html", false},
      {base, false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_service_login_page(c.url), c.stale) << c.url;
}

// A Started event does nothing. Only a Finished load of a login page clears the token, logs one
// line and replaces all three windows with login-3.
TEST_F(AppTest, ResetOnlyOnAFinishedLoadOfMain) {
  start();
  menu("new_window");
  menu("new_window");
  vault.put_raw("bridge_token", "stale");
  auto main = shell.window("main");
  const std::string login_page = std::string(config::kServiceBaseUrl) + "/login";
  main->spec.on_page_load(*main, login_page, shell::LoadEvent::Started);
  EXPECT_EQ(shell.labels().size(), 3u);
  EXPECT_TRUE(vault.raw("bridge_token"));

  ::testing::internal::CaptureStderr();
  main->spec.on_page_load(*main, login_page + "?x=1", shell::LoadEvent::Finished);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[tavrine] stale token \xE2\x80\x94 resetting to login\n");
  EXPECT_FALSE(vault.raw("bridge_token"));
  shell.run_queued();
  EXPECT_EQ(shell.labels(), Labels{"login-3"});
  EXPECT_FALSE(shell.window("login-3")->spec.on_page_load);  // no further resets
}

// remove_status -1 makes the clear fail. A line of the same length is still logged and the windows
// are still replaced with login-1.
TEST_F(AppTest, ResetStillReplacesWindowsWhenTheClearFails) {
  start();
  vault.put_raw("bridge_token", "stale");
  vault.remove_status = -1;
  ::testing::internal::CaptureStderr();
  reset_to_login(shell, vault);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().size(),
            std::string("[tavrine] stale token \xE2\x80\x94 resetting to login\n").size());
  shell.run_queued();
  EXPECT_EQ(shell.labels(), Labels{"login-1"});
}

// run_with over a backend that records how it was built.
TEST(Startup, WiresTheDispatcherAndSetupThenRunsTheLoop) {
  WINDOW_COUNTER.store(1);
  secrets::MemorySecretStore vault;
  FakeShell shell;
  struct Loop final : shell::Application {
    explicit Loop(std::function<int()> f) : run_fn(std::move(f)) {}
    int run() override { return run_fn(); }
    std::function<int()> run_fn;
  };
  // The builder checks that it received the access rules, a command handler and setup. It returns
  // an Application whose run executes setup on the fake shell and then sends two page calls.
  int status = run_with(
      [&](shell::AppBuilder b, shell::Context ctx) -> shell::Result<std::unique_ptr<shell::Application>> {
        EXPECT_TRUE(ctx.access.granted("get_token"));
        EXPECT_TRUE(b.command_handler);
        EXPECT_TRUE(b.setup);
        return std::make_unique<Loop>([&shell, b = std::move(b)]() {
          // 101 would mean setup failed inside the loop.
          if (!b.setup(shell)) return 101;
          // A page call reaches the dispatcher.
          struct R : shell::Responder {
            void resolve(const nlohmann::json& v) override { value = v; }
            void reject(const nlohmann::json&) override {}
            nlohmann::json value = "unset";
          } r;
          nlohmann::json args = nlohmann::json::object();
          shell::PageCall call{"get_token", args, shell, *shell.window("main"), r};
          // get_token on an empty vault must be handled and resolve to null; otherwise run returns
          // 3.
          if (!b.command_handler(call) || !r.value.is_null()) return 3;
          shell::PageCall other{"window.show", args, shell, *shell.window("main"), r};
          // The dispatcher does not handle window.show, so run returns 7, and run_with passes that
          // value on.
          return b.command_handler(other) ? 4 : 7;
        });
      },
      vault);
  EXPECT_EQ(status, 7);
  EXPECT_EQ(shell.labels(), Labels{"main"});
}

// A builder error is printed with the fixed prefix, and run_with returns 101.
TEST(Startup, BuildFailureIsFatalWithTheReport) {
  secrets::MemorySecretStore vault;
  ::testing::internal::CaptureStderr();
  int status = run_with(
      [](shell::AppBuilder, shell::Context) -> shell::Result<std::unique_ptr<shell::Application>> {
        return std::unexpected("cannot open a display");
      },
      vault);
  EXPECT_EQ(status, 101);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error while running tavrine desktop: cannot open a display\n");
}

}  // namespace
}  // namespace tavrine
