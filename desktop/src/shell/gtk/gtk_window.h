// One native window holding one web view.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "shell/shell.h"

namespace tavrine::shell::gtk {

class GtkShell;

class GtkWebWindow final : public Window, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  GtkWebWindow(GtkShell& shell, WindowSpec spec);
  ~GtkWebWindow() override;
  GtkWebWindow(const GtkWebWindow&) = delete;
  GtkWebWindow& operator=(const GtkWebWindow&) = delete;

  // Builds the native window and starts loading; call once after construction.
  Result<> open(WebKitWebContext* context, const std::string& bridge_script);

  const std::string& label() const override { return m_spec.label; }
  Result<bool> is_visible() const override;
  Result<> show() override;
  Result<> hide() override;
  Result<> set_focus() override;
  Result<bool> is_always_on_top() const override;
  Result<> set_always_on_top(bool on_top) override;
  Result<std::string> current_url() const override;
  Result<> navigate(const std::string& url) override;
  Result<> eval(const std::string& script) override;
  Result<> close() override;

  GtkWindow* native() const { return m_window; }
  WebKitWebView* view() const { return m_view; }
  // The origin of the address the window opened on.
  const std::string& start_origin() const { return m_start_origin; }

 private:
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                    gpointer self);

  Result<> alive() const;

  GtkShell& m_shell;
  WindowSpec m_spec;
  std::string m_start_origin;
  GtkWindow* m_window = nullptr;      // owned by GTK's toplevel list
  WebKitWebView* m_view = nullptr;    // owned by m_window
  WebKitUserContentManager* m_content = nullptr;  // owned by m_view
  bool m_keep_above = true;           // keep-above as a hidden window gets it when shown
};

}  // namespace tavrine::shell::gtk
