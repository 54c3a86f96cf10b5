// The GTK 3 + WebKitGTK application: event loop, windows, status-bar icon.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "shell/app_builder.h"
#include "shell/bridge.h"
#include "shell/gtk/gtk_handles.h"
#include "shell/gtk/gtk_tray.h"
#include "shell/gtk/gtk_window.h"

namespace tavrine::shell::gtk {

// Owns every open window by label, the bridge pages call through, and the one web context all
// windows share; the loop ends when the last window is destroyed, hidden ones included.
class GtkShell final : public Shell, public Application {
 public:
  GtkShell(AppBuilder builder, Context context);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Shell
  Result<> create_window(WindowSpec spec) override;
  std::map<std::string, WindowRef> windows() override;
  Result<> create_status_icon(StatusIconSpec spec) override;
  // Records the status and queues a single idle gtk_main_quit; later calls only replace the status
  // that run() returns.
  Result<> request_exit(int status) override;
  // Runs cleanup() first, so the status-bar icon's files go even when set-up fails with status
  // 101.
  [[noreturn]] void exit_now(int status) override;

  // Application
  int run() override;

  // Called by windows.
  void window_destroyed(const std::string& label);
  // Compares the message's key before reading anything else; unkeyed or unanswered calls are kept
  // with the view.
  void handle_message(GtkWebWindow& window, JSCValue* message, WebKitScriptMessageReply* reply);
  std::shared_ptr<GtkWebWindow> find(const std::string& label) const;
  std::shared_ptr<GtkWebWindow> find_by_view(WebKitWebView* view) const;
  // The standard application keys: quit and close the focused window.
  bool handle_app_key(GtkWebWindow& window, const GdkEventKey& key);

 private:
  static void on_local_request(WebKitURISchemeRequest* request, gpointer self);
  void cleanup();

  AppBuilder m_builder;
  Bridge m_bridge;
  GObjectPtr<WebKitWebContext> m_context;
  std::map<std::string, std::shared_ptr<GtkWebWindow>> m_windows;
  std::unique_ptr<GtkTray> m_tray;
  // Empty when no exit was requested, so run() returns 0.
  std::optional<int> m_exit_status;
  bool m_quit_queued = false;
};

}  // namespace tavrine::shell::gtk
