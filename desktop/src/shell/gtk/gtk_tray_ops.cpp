// Status-bar icons pages make: each is its own StatusNotifierItem (an
// AppIndicator with a unique id), kept in the calling window's resource
// table and gone with it. The item protocol takes image files, so each image
// is written to a folder only this user can write to: a private one under
// the runtime folder, or one the page names and that passes the same test.
//
// Two settings have no counterpart in that protocol: template images (the
// panel picks the colours) and opening the menu on a left click (the panel
// decides what a click does). They are recorded and the call answers false.
#include <libayatana-appindicator/app-indicator.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "config.h"
#include "shell/gtk/gtk_handles.h"
#include "shell/gtk/gtk_menu_objects.h"
#include "shell/menu_support.h"
#include "shell/private_dir.h"

namespace tavrine::shell::gtk::ops {
namespace {

struct TrayIcon;

// Every page-made icon by id, across windows: ids are unique in the process
// because they name the item on the bus.
std::map<std::string, TrayIcon*, std::less<>>& registry() {
  static std::map<std::string, TrayIcon*, std::less<>> r;
  return r;
}

struct TrayIcon {
  ~TrayIcon() {
    registry().erase(id);
    if (indicator) g_object_unref(indicator);  // leaves the bus
    if (empty_menu) g_object_unref(empty_menu);
    remove_image();
  }
  void remove_image() {
    if (!image_path.empty()) g_unlink(image_path.c_str());
    image_path.clear();
  }

  std::string id;
  std::string window;
  ResourceId rid = 0;
  AppIndicator* indicator = nullptr;
  std::shared_ptr<Menu> menu;
  GtkWidget* empty_menu = nullptr;  // shown while the page has set none
  std::string folder;
  std::string image_path;
  std::string image_bytes;  // PNG, kept to rewrite on a change of folder
  unsigned serial = 0;
  bool template_image = false;
  bool menu_on_left_click = false;
  std::string tooltip;
};

Result<std::string> png_of(const Image& image) {
  GObjectPtr<GdkPixbuf> pixbuf{pixbuf_of(image)};
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!pixbuf || !gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", &error, nullptr)) {
    std::string why = error ? error->message : "no image";
    if (error) g_error_free(error);
    return std::unexpected("cannot encode the status-bar icon: " + why);
  }
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

// Writes the image under a new name each time: panels cache icons by name.
Result<> show_image(TrayIcon& icon) {
  auto path = write_new_file(icon.folder, "tray-" + icon.id + "-" + std::to_string(++icon.serial) + ".png",
                             icon.image_bytes);
  if (!path) return std::unexpected(path.error());
  icon.remove_image();
  icon.image_path = *path;
  app_indicator_set_icon_full(icon.indicator, icon.image_path.c_str(), icon.tooltip.c_str());
  return {};
}

Result<std::shared_ptr<TrayIcon>> icon_arg(Call& c) {
  auto rid = resource_arg(c.args, "rid", c.name);
  if (!rid) return std::unexpected(rid.error());
  ResourceTable* table = resources_or_null(c.app, c.window);
  if (!table) return std::unexpected("window " + c.window.label() + " is closed");
  return table->get<TrayIcon>(*rid, "status-bar icon");
}

Result<> set_image(Call& c, TrayIcon& icon, const char* name) {
  if (auto v = c.args.find(name); v != c.args.end() && !v->is_null()) {
    auto image = image_arg(c, name);
    if (!image) return std::unexpected(image.error());
    auto png = png_of(**image);
    if (!png) return std::unexpected(png.error());
    icon.image_bytes = std::move(*png);
  } else {
    // No image of its own: the application's icon.
    Image app_icon{config::kWindowIconSize, config::kWindowIconSize,
                   {config::kWindowIconRgba.begin(), config::kWindowIconRgba.end()}};
    auto png = png_of(app_icon);
    if (!png) return std::unexpected(png.error());
    icon.image_bytes = std::move(*png);
  }
  return show_image(icon);
}

Result<> set_menu(Call& c, TrayIcon& icon, const char* name) {
  if (auto v = c.args.find(name); v != c.args.end() && !v->is_null()) {
    auto m = menu_arg(c, name);
    if (!m) return std::unexpected(m.error());
    icon.menu = *m;
    app_indicator_set_menu(icon.indicator, GTK_MENU(icon.menu->widget));
  } else {
    icon.menu.reset();
    app_indicator_set_menu(icon.indicator, GTK_MENU(icon.empty_menu));
  }
  return {};
}

Result<std::string> text_arg(Call& c, const char* name) {
  auto it = c.args.find(name);
  if (it == c.args.end() || it->is_null()) return std::string();
  if (!it->is_string()) return bad_arg(c, name, "must be a string or null");
  return it->get<std::string>();
}

Result<json> make(Call& c) {
  ResourceTable* table = resources_or_null(c.app, c.window);
  if (!table) return std::unexpected("window " + c.window.label() + " is closed");
  static unsigned next = 1;
  std::string id;
  if (auto it = c.args.find("id"); it != c.args.end() && !it->is_null()) {
    if (!it->is_string()) return bad_arg(c, "id", "must be a string");
    id = it->get<std::string>();
    if (auto r = check_icon_id(id); !r) return bad_arg(c, "id", r.error());
    if (registry().contains(id)) return std::unexpected("a status-bar icon with the id \"" + id + "\" exists already");
  } else {
    do id = "tray-" + std::to_string(next++);
    while (registry().contains(id));
  }
  auto title = text_arg(c, "title");
  if (!title) return std::unexpected(title.error());
  auto tooltip = text_arg(c, "tooltip");
  if (!tooltip) return std::unexpected(tooltip.error());

  auto icon = std::make_shared<TrayIcon>();
  icon->id = id;
  icon->window = c.window.label();
  icon->tooltip = *tooltip;
  if (auto it = c.args.find("tempDirPath"); it != c.args.end() && !it->is_null()) {
    if (!it->is_string()) return bad_arg(c, "tempDirPath", "must be a string");
    auto folder = check_icon_folder(it->get<std::string>());
    if (!folder) return std::unexpected(folder.error());
    icon->folder = *folder;
  } else {
    auto folder = private_runtime_dir("-page-icons");
    if (!folder) return std::unexpected(folder.error());
    icon->folder = *folder;
  }
  for (auto [key, flag] : {std::pair{"iconAsTemplate", &icon->template_image},
                           std::pair{"showMenuOnLeftClick", &icon->menu_on_left_click}}) {
    if (auto it = c.args.find(key); it != c.args.end() && !it->is_null()) {
      if (!it->is_boolean()) return bad_arg(c, key, "must be a boolean");
      *flag = it->get<bool>();
    }
  }
  icon->empty_menu = gtk_menu_new();
  g_object_ref_sink(icon->empty_menu);
  const std::string indicator_id = std::string(config::kIdentifier) + "-" + id;
  icon->indicator = app_indicator_new_with_path(indicator_id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                icon->folder.c_str());
  if (!icon->indicator) return std::unexpected("cannot create the status-bar icon");
  if (auto r = set_image(c, *icon, "icon"); !r) return std::unexpected(r.error());
  if (auto r = set_menu(c, *icon, "menu"); !r) return std::unexpected(r.error());
  app_indicator_set_title(icon->indicator, title->c_str());
  app_indicator_set_status(icon->indicator, APP_INDICATOR_STATUS_ACTIVE);
  registry()[id] = icon.get();
  icon->rid = table->add(icon, "status-bar icon");
  return icon->rid;
}

// The icon `args.id` if the calling window made it.
TrayIcon* own_icon(Call& c, const std::string& id) {
  auto it = registry().find(id);
  if (it == registry().end() || it->second->window != c.window.label()) return nullptr;
  return it->second;
}

template <class F>
Op with_icon(F f) {
  return [f](Call& c) -> Result<json> {
    auto icon = icon_arg(c);
    if (!icon) return std::unexpected(icon.error());
    return f(c, **icon);
  };
}

}  // namespace

void add_tray_ops(Table& t) {
  t["tray.new"] = make;
  t["tray.get_by_id"] = [](Call& c) -> Result<json> {
    auto id = string_arg(c, "id");
    if (!id) return std::unexpected(id.error());
    TrayIcon* icon = own_icon(c, *id);
    return icon ? json(icon->rid) : json(nullptr);
  };
  t["tray.remove_by_id"] = [](Call& c) -> Result<json> {
    auto id = string_arg(c, "id");
    if (!id) return std::unexpected(id.error());
    TrayIcon* icon = own_icon(c, *id);
    ResourceTable* table = resources_or_null(c.app, c.window);
    if (!icon || !table) return false;
    return static_cast<bool>(table->close(icon->rid));
  };
  t["tray.set_icon"] = with_icon([](Call& c, TrayIcon& icon) -> Result<json> { return done(set_image(c, icon, "icon")); });
  t["tray.set_menu"] = with_icon([](Call& c, TrayIcon& icon) -> Result<json> { return done(set_menu(c, icon, "menu")); });
  t["tray.set_title"] = with_icon([](Call& c, TrayIcon& icon) -> Result<json> {
    auto v = text_arg(c, "value");
    if (!v) return std::unexpected(v.error());
    app_indicator_set_title(icon.indicator, v->c_str());
    return json(nullptr);
  });
  // The item protocol has no tooltip: the text becomes the icon's accessible
  // description, which panels read out and some show on hover.
  t["tray.set_tooltip"] = with_icon([](Call& c, TrayIcon& icon) -> Result<json> {
    auto v = text_arg(c, "value");
    if (!v) return std::unexpected(v.error());
    icon.tooltip = *v;
    app_indicator_set_icon_full(icon.indicator, icon.image_path.c_str(), icon.tooltip.c_str());
    return json(nullptr);
  });
  t["tray.set_visible"] = with_icon([](Call& c, TrayIcon& icon) -> Result<json> {
    auto v = bool_arg(c, "value");
    if (!v) return std::unexpected(v.error());
    app_indicator_set_status(icon.indicator, *v ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return json(nullptr);
  });
  t["tray.set_icon_as_template"] = with_icon([](Call& c, TrayIcon& icon) -> Result<json> {
    auto v = bool_arg(c, "value");
    if (!v) return std::unexpected(v.error());
    icon.template_image = *v;
    return false;
  });
  t["tray.set_show_menu_on_left_click"] = with_icon([](Call& c, TrayIcon& icon) -> Result<json> {
    auto v = bool_arg(c, "value");
    if (!v) return std::unexpected(v.error());
    icon.menu_on_left_click = *v;
    return false;
  });
  t["tray.set_temp_dir_path"] = with_icon([](Call& c, TrayIcon& icon) -> Result<json> {
    auto it = c.args.find("path");
    std::string folder;
    if (it == c.args.end() || it->is_null()) {
      auto f = private_runtime_dir("-page-icons");
      if (!f) return std::unexpected(f.error());
      folder = *f;
    } else {
      if (!it->is_string()) return bad_arg(c, "path", "must be a string or null");
      auto f = check_icon_folder(it->get<std::string>());
      if (!f) return std::unexpected(f.error());
      folder = *f;
    }
    const std::string old = icon.folder;
    icon.folder = folder;
    if (auto r = show_image(icon); !r) {
      icon.folder = old;
      return std::unexpected(r.error());
    }
    app_indicator_set_icon_theme_path(icon.indicator, folder.c_str());
    return folder;
  });
}

}  // namespace tavrine::shell::gtk::ops
