// An in-memory shell for unit tests: records what was asked of it, answers
// from state the test sets, fails where the test says, and runs queued work
// (closes, exit) only when the test calls run_queued().
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace tavrine::testing {

class FakeShell;

class FakeWindow final : public shell::Window {
 public:
  FakeWindow(FakeShell& shell, shell::WindowSpec spec) : spec(std::move(spec)), url(this->spec.url), m_shell(shell) {}

  const std::string& label() const override { return spec.label; }
  shell::Result<bool> is_visible() const override;
  shell::Result<> show() override;
  shell::Result<> hide() override;
  shell::Result<> set_focus() override;
  shell::Result<bool> is_always_on_top() const override;
  shell::Result<> set_always_on_top(bool on_top) override;
  shell::Result<std::string> current_url() const override;
  shell::Result<> navigate(const std::string& to) override;
  shell::Result<> eval(const std::string& script) override;
  shell::Result<> close() override;

  // State and failure switches the test sets.
  shell::WindowSpec spec;
  std::string url;
  bool visible = true;
  bool on_top = true;
  bool closed = false;
  std::set<std::string> failing;  // operation names that fail: "is_visible", "eval", ...
  std::vector<std::string> calls;  // "show", "hide", "set_focus", "navigate <url>", ...
  std::vector<std::string> scripts;

 private:
  shell::Result<> check(const std::string& op) const;
  FakeShell& m_shell;
};

class FakeShell final : public shell::Shell {
 public:
  shell::Result<> create_window(shell::WindowSpec spec) override;
  std::map<std::string, shell::WindowRef> windows() override;
  shell::Result<> create_status_icon(shell::StatusIconSpec spec) override;
  shell::Result<> request_exit(int status) override;
  [[noreturn]] void exit_now(int status) override;

  // Runs queued closes and the exit request, in order.
  void run_queued();
  std::shared_ptr<FakeWindow> window(const std::string& label) const;
  std::vector<std::string> labels() const;

  // Every label create_window was asked for, failed ones included.
  std::vector<std::string> created;
  std::optional<shell::StatusIconSpec> status_icon;
  std::optional<int> exit_status;
  bool fail_create_window = false;
  bool fail_status_icon = false;
  bool fail_request_exit = false;
  std::vector<std::string> log;  // ordered record across windows: "create main", "close login-1", ...

  std::map<std::string, std::shared_ptr<FakeWindow>> open;
  std::deque<std::function<void()>> queued;
};

// Thrown by exit_now so a test can see the process would have ended.
struct ProcessExit {
  int status;
};

}  // namespace tavrine::testing
