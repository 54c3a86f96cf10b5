/*
 * Implements the fake window and shell over the state declared in the header. Each window action
 * records its name in calls, then goes through check, which fails it when the window is closed or
 * the test listed the operation in failing; the state the getters report changes only on success.
 * Closes and exit requests are not applied at once but pushed onto the shell's queued list. A test
 * therefore sees them only after run_queued, which runs the jobs in order and then sets exit
 * status 0 when no window is open and no exit was requested.
 */
#include "fakes/fake_shell.h"

namespace tavrine::testing {

// A closed window fails every operation before the failing set is consulted, so the error names
// the closed window rather than the operation.
shell::Result<> FakeWindow::check(const std::string& op) const {
  if (closed) return std::unexpected("window " + spec.label + " is closed");
  if (failing.contains(op)) return std::unexpected(op + " failed");
  return {};
}

// Queries are not recorded in calls; only operations that act on the window are.
shell::Result<bool> FakeWindow::is_visible() const {
  if (auto r = check("is_visible"); !r) return std::unexpected(r.error());
  return visible;
}
shell::Result<> FakeWindow::show() {
  calls.push_back("show");
  if (auto r = check("show"); !r) return r;
  visible = true;
  return {};
}
shell::Result<> FakeWindow::hide() {
  calls.push_back("hide");
  if (auto r = check("hide"); !r) return r;
  visible = false;
  return {};
}
// Focus has no state to change, so the result of check is the whole answer.
shell::Result<> FakeWindow::set_focus() {
  calls.push_back("set_focus");
  return check("set_focus");
}
shell::Result<bool> FakeWindow::is_always_on_top() const {
  if (auto r = check("is_always_on_top"); !r) return std::unexpected(r.error());
  return on_top;
}
shell::Result<> FakeWindow::set_always_on_top(bool value) {
  // The argument is part of the recorded call, so a test can tell turning on from turning off.
  calls.push_back(value ? "set_always_on_top true" : "set_always_on_top false");
  if (auto r = check("set_always_on_top"); !r) return r;
  on_top = value;
  return {};
}
shell::Result<std::string> FakeWindow::current_url() const {
  if (auto r = check("current_url"); !r) return std::unexpected(r.error());
  return url;
}
shell::Result<> FakeWindow::navigate(const std::string& to) {
  // The target is recorded even when navigation then fails, while url changes only on success.
  calls.push_back("navigate " + to);
  if (auto r = check("navigate"); !r) return r;
  url = to;
  return {};
}
shell::Result<> FakeWindow::eval(const std::string& script) {
  calls.push_back("eval");
  if (auto r = check("eval"); !r) return r;
  scripts.push_back(script);
  return {};
}
shell::Result<> FakeWindow::close() {
  calls.push_back("close");
  if (auto r = check("close"); !r) return r;
  m_shell.log.push_back("close " + spec.label);
  // The close is deferred: the window stays in open and keeps answering until run_queued runs this
  // job. A second queued close of the same window does nothing, because closed is already set.
  m_shell.queued.push_back([this] {
    if (closed) return;
    closed = true;
    // The label is copied first because erasing the map entry can drop the last shared pointer and
    // free this window, spec included.
    const std::string label = spec.label;
    m_shell.open.erase(label);  // may destroy *this: touch nothing after
  });
  return {};
}

shell::Result<> FakeShell::create_window(shell::WindowSpec spec) {
  created.push_back(spec.label);
  log.push_back("create " + spec.label);
  // The label is already recorded in created and log, so failed attempts stay visible; a duplicate
  // label leaves the existing window in place.
  if (fail_create_window) return std::unexpected("cannot create window " + spec.label);
  if (open.contains(spec.label)) return std::unexpected("a window labelled " + spec.label + " already exists");
  auto label = spec.label;
  open.emplace(label, std::make_shared<FakeWindow>(*this, std::move(spec)));
  return {};
}

std::map<std::string, shell::WindowRef> FakeShell::windows() { return {open.begin(), open.end()}; }

shell::Result<> FakeShell::create_status_icon(shell::StatusIconSpec spec) {
  log.push_back("status_icon");
  if (fail_status_icon) return std::unexpected("cannot create the status-bar icon");
  status_icon = std::move(spec);
  return {};
}

shell::Result<> FakeShell::request_exit(int status) {
  log.push_back("request_exit " + std::to_string(status));
  if (fail_request_exit) return std::unexpected("event loop gone");
  // The status is stored only when run_queued reaches this job, after any closes queued before it.
  queued.push_back([this, status] { exit_status = status; });
  return {};
}

void FakeShell::exit_now(int status) {
  log.push_back("exit_now " + std::to_string(status));
  // Throws instead of returning, so the calling code stops here as it would when the process ends.
  throw ProcessExit{status};
}

void FakeShell::run_queued() {
  while (!queued.empty()) {
    auto job = std::move(queued.front());
    queued.pop_front();
    job();
  }
  // Runs after the queue is drained: with no open window and no status set, the exit status
  // becomes 0, while a status requested earlier is kept.
  if (open.empty() && !exit_status) exit_status = 0;  // the last window went
}

std::shared_ptr<FakeWindow> FakeShell::window(const std::string& label) const {
  auto it = open.find(label);
  // Gives null for labels never created and for windows whose queued close has already run.
  return it == open.end() ? nullptr : it->second;
}

std::vector<std::string> FakeShell::labels() const {
  std::vector<std::string> out;
  for (auto& [label, _] : open) out.push_back(label);
  return out;
}

}  // namespace tavrine::testing
