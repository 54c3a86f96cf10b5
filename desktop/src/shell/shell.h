// The web-view shell as the application sees it: windows holding one web view
// each, an event loop, a status-bar icon and the script bridge. The GTK backend
// (shell/gtk) and the test fake (tests/fakes) implement it; a macOS backend
// implements the same interface.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrine::shell {

template <class T = void>
using Result = std::expected<T, std::string>;

// Every window is created with these, whatever created it.
struct WindowAttributes {
  std::string title = "Tavrine";
  int inner_width = 400;  // logical units: the web view's area
  int inner_height = 600;
  bool resizable = true;
  bool decorations = false;
  bool transparent = true;
  bool always_on_top = true;
  bool always_on_bottom = false;

  bool operator==(const WindowAttributes&) const = default;
};

enum class LoadEvent { Started, Finished };

class Window;
using PageLoadHook = std::function<void(Window& window, const std::string& url, LoadEvent event)>;

struct WindowSpec {
  std::string label;
  std::string url;  // absolute address the web view opens
  WindowAttributes attributes;
  PageLoadHook on_page_load;  // may be empty
};

// A window handle. The shell owns the native window; a handle outlives it
// safely (operations on a closed window fail).
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Result<bool> is_visible() const = 0;
  virtual Result<> show() = 0;
  virtual Result<> hide() = 0;
  virtual Result<> set_focus() = 0;
  virtual Result<bool> is_always_on_top() const = 0;
  virtual Result<> set_always_on_top(bool on_top) = 0;
  virtual Result<std::string> current_url() const = 0;
  virtual Result<> navigate(const std::string& url) = 0;
  // Hands the script to the web view; does not wait for it to run.
  virtual Result<> eval(const std::string& script) = 0;
  // Queued to the event loop: the window goes after the current reaction.
  virtual Result<> close() = 0;
};
using WindowRef = std::shared_ptr<Window>;

struct MenuItemSpec {
  std::string id;
  std::string label;
};

class Shell;
using MenuHandler = std::function<void(Shell& shell, const std::string& id)>;

struct StatusIconSpec {
  std::vector<MenuItemSpec> items;  // top to bottom
  std::vector<unsigned char> rgba;  // image, icon_size x icon_size
  int icon_size = 0;
  MenuHandler on_menu;
};

// The application handle.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual Result<> create_window(WindowSpec spec) = 0;
  // Every open window, hidden ones included, by label.
  virtual std::map<std::string, WindowRef> windows() = 0;
  virtual Result<> create_status_icon(StatusIconSpec spec) = 0;
  // Queued: the loop ends with this status after the current reaction.
  virtual Result<> request_exit(int status) = 0;
  // Runs the exit clean-up and ends the process at once.
  [[noreturn]] virtual void exit_now(int status) = 0;
};

// One page call as it reaches the application's command handler.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(const nlohmann::json& value) = 0;
  virtual void reject(const nlohmann::json& reason) = 0;
};

struct PageCall {
  std::string_view name;
  const nlohmann::json& args;
  Shell& app;
  Window& window;
  Responder& responder;
};

// Returns false when the name is not one of its commands; the shell then
// answers with its own not-found error.
using CommandHandler = std::function<bool(PageCall& call)>;

using SetupStep = std::function<Result<>(Shell& shell)>;

}  // namespace tavrine::shell
