// The status-bar icon: a StatusNotifierItem with a dbusmenu menu, through
// Ayatana AppIndicator.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "shell/shell.h"

namespace tavrine::shell::gtk {

class GtkTray {
 public:
  // Writes the icon image to a private runtime folder, builds the menu and
  // registers the item.
  static Result<std::unique_ptr<GtkTray>> create(Shell& shell, StatusIconSpec spec);
  ~GtkTray();
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  // Removes the icon file and its folder; safe to call twice.
  void remove_files();

 private:
  GtkTray(Shell& shell, StatusIconSpec spec) : m_shell(shell), m_spec(std::move(spec)) {}
  static void on_activate(GtkMenuItem* item, gpointer self);

  Shell& m_shell;
  StatusIconSpec m_spec;
  std::string m_dir;
  std::string m_icon_path;
  GtkWidget* m_menu = nullptr;  // ref held while the tray lives
  void* m_indicator = nullptr;  // AppIndicator*
};

}  // namespace tavrine::shell::gtk
