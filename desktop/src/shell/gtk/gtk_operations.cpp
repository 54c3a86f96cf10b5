#include "shell/gtk/gtk_operations.h"

#include <functional>
#include <unordered_map>

#include "config.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/gtk_window.h"

namespace tavrine::shell::gtk {
namespace {

using nlohmann::json;
using Op = std::function<Result<json>(GtkShell&, GtkWebWindow&, const json&)>;

Result<json> done(const Result<>& r) {
  if (!r) return std::unexpected(r.error());
  return json(nullptr);
}

Result<GtkWindow*> native(GtkWebWindow& w) {
  if (!w.native()) return std::unexpected("window " + w.label() + " is closed");
  return w.native();
}

Result<json> start_dragging(GtkShell&, GtkWebWindow& w, const json&) {
  auto win = native(w);
  if (!win) return std::unexpected(win.error());
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(*win));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::unexpected("no pointer to drag with");
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(*win, 1, x, y, GDK_CURRENT_TIME);
  return json(nullptr);
}

Result<json> toggle_maximize(GtkShell&, GtkWebWindow& w, const json&) {
  auto win = native(w);
  if (!win) return std::unexpected(win.error());
  gtk_window_is_maximized(*win) ? gtk_window_unmaximize(*win) : gtk_window_maximize(*win);
  return json(nullptr);
}

const std::unordered_map<std::string_view, Op>& table() {
  static const std::unordered_map<std::string_view, Op> ops = {
      {"app.name", [](auto&, auto&, auto&) -> Result<json> { return json(config::kProductName); }},
      {"app.version", [](auto&, auto&, auto&) -> Result<json> { return json(config::kVersion); }},
      {"app.identifier", [](auto&, auto&, auto&) -> Result<json> { return json(config::kIdentifier); }},
      {"window.start_dragging", start_dragging},
      {"window.toggle_maximize", toggle_maximize},
      {"window.show", [](auto&, GtkWebWindow& w, auto&) { return done(w.show()); }},
      {"window.hide", [](auto&, GtkWebWindow& w, auto&) { return done(w.hide()); }},
      {"window.close", [](auto&, GtkWebWindow& w, auto&) { return done(w.close()); }},
      {"window.set_focus", [](auto&, GtkWebWindow& w, auto&) { return done(w.set_focus()); }},
      {"window.set_always_on_top",
       [](auto&, GtkWebWindow& w, const json& args) -> Result<json> {
         auto it = args.find("value");
         if (it == args.end() || !it->is_boolean())
           return std::unexpected("invalid args for command window.set_always_on_top: value must be a boolean");
         return done(w.set_always_on_top(it->get<bool>()));
       }},
      {"window.is_visible",
       [](auto&, GtkWebWindow& w, auto&) -> Result<json> {
         auto r = w.is_visible();
         if (!r) return std::unexpected(r.error());
         return json(*r);
       }},
      {"window.is_always_on_top",
       [](auto&, GtkWebWindow& w, auto&) -> Result<json> {
         auto r = w.is_always_on_top();
         if (!r) return std::unexpected(r.error());
         return json(*r);
       }},
      {"window.is_maximized",
       [](auto&, GtkWebWindow& w, auto&) -> Result<json> {
         auto win = native(w);
         if (!win) return std::unexpected(win.error());
         return json(static_cast<bool>(gtk_window_is_maximized(*win)));
       }},
      {"window.title",
       [](auto&, GtkWebWindow& w, auto&) -> Result<json> {
         auto win = native(w);
         if (!win) return std::unexpected(win.error());
         const char* title = gtk_window_get_title(*win);
         return json(title ? title : "");
       }},
  };
  return ops;
}

}  // namespace

OperationHandler shell_operations() {
  return [](Shell& app, Window& window, std::string_view name, const json& args) -> std::optional<Result<json>> {
    auto it = table().find(name);
    if (it == table().end()) return std::nullopt;
    return it->second(static_cast<GtkShell&>(app), static_cast<GtkWebWindow&>(window), args);
  };
}

}  // namespace tavrine::shell::gtk
