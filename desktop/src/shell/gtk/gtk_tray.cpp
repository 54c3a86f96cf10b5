#include "shell/gtk/gtk_tray.h"

#include <libayatana-appindicator/app-indicator.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config.h"
#include "shell/gtk/gtk_handles.h"
#include "shell/private_dir.h"

namespace tavrine::shell::gtk {

Result<std::unique_ptr<GtkTray>> GtkTray::create(Shell& shell, StatusIconSpec spec) {
  if (spec.icon_size <= 0 || spec.rgba.size() != static_cast<size_t>(spec.icon_size * spec.icon_size * 4))
    return std::unexpected("the status-bar icon image is not " + std::to_string(spec.icon_size) + "x" +
                           std::to_string(spec.icon_size) + " RGBA");
  std::unique_ptr<GtkTray> tray(new GtkTray(shell, std::move(spec)));

  // The indicator protocol takes icon files, not pixels; removed at exit.
  auto dir = private_runtime_dir("");
  if (!dir) return std::unexpected(dir.error());
  tray->m_dir = *dir;
  tray->m_icon_path = tray->m_dir + "/tray-icon.png";
  GObjectPtr<GdkPixbuf> pixbuf{gdk_pixbuf_new_from_data(tray->m_spec.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                        tray->m_spec.icon_size, tray->m_spec.icon_size,
                                                        tray->m_spec.icon_size * 4, nullptr, nullptr)};
  GError* error = nullptr;
  if (!pixbuf || !gdk_pixbuf_save(pixbuf.get(), tray->m_icon_path.c_str(), "png", &error, nullptr)) {
    std::string why = error ? error->message : "no image";
    if (error) g_error_free(error);
    return std::unexpected("cannot write the status-bar icon: " + why);
  }

  // Plain items, in order: no check marks, icons, shortcuts or separators.
  tray->m_menu = gtk_menu_new();
  g_object_ref_sink(tray->m_menu);
  for (const MenuItemSpec& item : tray->m_spec.items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
    if (!widget) return std::unexpected("cannot create the menu item " + item.id);
    g_object_set_data_full(G_OBJECT(widget), "tavrine-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(widget, "activate", G_CALLBACK(on_activate), tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->m_menu), widget);
    gtk_widget_show(widget);
  }

  // Without a StatusNotifier host the indicator falls back to a GtkStatusIcon
  // and looks for its theme folder in the default icon theme's search path;
  // that loop reads past the end of the path list when the folder is not in
  // it (an out-of-bounds read that AddressSanitizer stops at). With the folder
  // already there, the loop finds it and stops in bounds.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), tray->m_dir.c_str());
  AppIndicator* indicator = app_indicator_new_with_path(std::string(config::kIdentifier).c_str(), "tray-icon",
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        tray->m_dir.c_str());
  if (!indicator) return std::unexpected("cannot create the status-bar icon");
  tray->m_indicator = indicator;
  app_indicator_set_icon_full(indicator, tray->m_icon_path.c_str(), "");
  app_indicator_set_menu(indicator, GTK_MENU(tray->m_menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

GtkTray::~GtkTray() {
  if (m_menu) g_signal_handlers_disconnect_by_data(m_menu, this);
  if (m_indicator) g_object_unref(m_indicator);
  if (m_menu) {
    gtk_container_foreach(GTK_CONTAINER(m_menu),
                          [](GtkWidget* w, gpointer self) { g_signal_handlers_disconnect_by_data(w, self); }, this);
    g_object_unref(m_menu);
  }
  remove_files();
}

void GtkTray::remove_files() {
  if (!m_icon_path.empty()) g_unlink(m_icon_path.c_str());
  if (!m_dir.empty()) g_rmdir(m_dir.c_str());
  m_icon_path.clear();
  m_dir.clear();
}

void GtkTray::on_activate(GtkMenuItem* item, gpointer data) {
  auto* self = static_cast<GtkTray*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tavrine-id"));
  if (!id || !self->m_spec.on_menu) return;
  try {
    self->m_spec.on_menu(self->m_shell, id);
  } catch (const std::exception& e) {
    g_warning("menu action %s failed: %s", id, e.what());
  }
}

}  // namespace tavrine::shell::gtk
