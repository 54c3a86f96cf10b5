// Menus and menu items pages build, shared by the menu operations and the
// status-bar icons that show such a menu.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/gtk/gtk_ops.h"

namespace tavrine::shell::gtk::ops {

struct MenuItem;

// A GtkMenu and the items in it, in order. The items are held here, so an
// item lives while it is in a menu even when the page closed its handle.
struct Menu {
  Menu();
  ~Menu();
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;

  GtkWidget* widget = nullptr;  // GtkMenu; our own reference
  std::vector<std::shared_ptr<MenuItem>> items;
  ResourceId rid = 0;
  bool help_menu = false;
  bool windows_menu = false;
};

enum class ItemKind { Normal, Check, Separator, Submenu };

struct MenuItem {
  ~MenuItem();

  GtkWidget* widget = nullptr;  // our own reference
  ItemKind kind = ItemKind::Normal;
  std::string id;
  std::string accelerator;  // as the page wrote it; "" for none
  ResourceId rid = 0;
  ResourceId icon = 0;       // image handle last set, 0 for none
  Menu* parent = nullptr;    // the menu holding it, if any
  std::shared_ptr<Menu> submenu;
  gulong activate_handler = 0;
  bool predefined = false;  // an item of the default menu, with its own action
  // Where an activation is told: the window that made the item.
  GtkShell* app = nullptr;
  std::string window;
};

Result<std::shared_ptr<Menu>> menu_arg(Call& c, const char* name);
Result<std::shared_ptr<MenuItem>> item_arg(Call& c, const char* name);

// The application event a page hears when one of its items is chosen.
inline constexpr const char* kMenuEvent = "menu-activated";

}  // namespace tavrine::shell::gtk::ops
