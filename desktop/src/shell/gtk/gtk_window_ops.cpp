// Window queries and actions, answered from the native window. Positions and
// sizes are in device pixels (logical pixels times the scale factor).
#include <algorithm>

#include "shell/gtk/gtk_ops.h"

namespace tavrine::shell::gtk::ops {
namespace {

json point(int x, int y) { return {{"x", x}, {"y", y}}; }
json size(int w, int h) { return {{"width", w}, {"height", h}}; }

// A null monitor gives JSON null. Each rectangle is multiplied by that monitor's own scale factor,
// so a 1920×1080 logical geometry at scale 2 reports 3840×2160. The work area is what the monitor
// offers once panels are left out. The name comes from the model string and is null when GDK has
// none.
json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  const int s = gdk_monitor_get_scale_factor(m);
  GdkRectangle g{}, wa{};
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &wa);
  const char* model = gdk_monitor_get_model(m);
  return {{"name", model ? json(model) : json(nullptr)},
          {"position", point(g.x * s, g.y * s)},
          {"size", size(g.width * s, g.height * s)},
          {"workArea", {{"position", point(wa.x * s, wa.y * s)}, {"size", size(wa.width * s, wa.height * s)}}},
          {"scaleFactor", s}};
}

GdkDisplay* display_of(GtkWindow* w) { return gtk_widget_get_display(GTK_WIDGET(w)); }

// A query of the target window's native handle.
template <class F>
Op query(F f) {
  // Resolves the target window and then its native handle, returning either failure's error
  // unchanged. f receives the native GtkWindow together with its wrapper, so an op can read GTK
  // state or go through GtkWebWindow's own bookkeeping.
  return [f](Call& c) -> Result<json> {
    auto w = target(c);
    if (!w) return std::unexpected(w.error());
    auto n = native(**w);
    if (!n) return std::unexpected(n.error());
    return f(*n, **w);
  };
}

// A window that has no GdkWindow yet reports no state bits at all, so the fullscreen and minimized
// queries answer false for it.
GdkWindowState gdk_state(GtkWindow* w) {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
  return g ? gdk_window_get_state(g) : GdkWindowState(0);
}

// Reads the default seat's pointer position in screen coordinates and in logical pixels; callers
// scale it themselves. The op fails when there is no seat or no pointer device.
Result<json> with_pointer(GtkWindow* w, const std::function<Result<json>(GdkDevice*, int, int)>& f) {
  GdkSeat* seat = gdk_display_get_default_seat(display_of(w));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::unexpected("there is no pointer");
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return f(pointer, x, y);
}

// Maps the "direction" argument to a GDK edge by exact, case-sensitive match. "NorthEast" or
// "north-east" falls through to bad_arg with the list of accepted names.
Result<GdkWindowEdge> edge_arg(Call& c) {
  static const std::pair<std::string_view, GdkWindowEdge> kEdges[] = {
      {"north", GDK_WINDOW_EDGE_NORTH},         {"northEast", GDK_WINDOW_EDGE_NORTH_EAST},
      {"east", GDK_WINDOW_EDGE_EAST},           {"southEast", GDK_WINDOW_EDGE_SOUTH_EAST},
      {"south", GDK_WINDOW_EDGE_SOUTH},         {"southWest", GDK_WINDOW_EDGE_SOUTH_WEST},
      {"west", GDK_WINDOW_EDGE_WEST},           {"northWest", GDK_WINDOW_EDGE_NORTH_WEST},
  };
  auto d = string_arg(c, "direction");
  if (!d) return std::unexpected(d.error());
  for (auto [name, edge] : kEdges)
    if (name == *d) return edge;
  return bad_arg(c, "direction", "must be one of north, northEast, east, southEast, south, southWest, west, northWest");
}

}  // namespace

void add_window_ops(Table& t) {
  // Returns only the window labels, in the order c.app.windows() iterates them.
  t["window.list"] = [](Call& c) -> Result<json> {
    json labels = json::array();
    for (auto& [label, _] : c.app.windows()) labels.push_back(label);
    return labels;
  };
  t["window.available_monitors"] = query([](GtkWindow* w, GtkWebWindow&) -> Result<json> {
    GdkDisplay* d = display_of(w);
    json out = json::array();
    // Walks every monitor index from 0 to n−1 on the window's display. The array order is GDK's
    // monitor order.
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
    return out;
  });
  t["window.current_monitor"] = query([](GtkWindow* w, GtkWebWindow&) -> Result<json> {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
    if (!g) return json(nullptr);  // not shown yet: on no monitor
    return monitor_json(gdk_display_get_monitor_at_window(display_of(w), g));
  });
  t["window.primary_monitor"] = query([](GtkWindow* w, GtkWebWindow&) -> Result<json> {
    return monitor_json(gdk_display_get_primary_monitor(display_of(w)));
  });
  // Does not use a target window: every monitor of the default display is tested. The point is
  // tested against each monitor's geometry scaled by that monitor's own factor, as a half-open
  // box. For example, a scale-1 monitor at x 1920 with width 1920 covers x 1920 to 3839, so x 3840
  // belongs to the next one. The first match in index order wins, and no match gives null.
  t["window.monitor_from_point"] = [](Call& c) -> Result<json> {
    auto x = number_arg(c, "x");
    if (!x) return std::unexpected(x.error());
    auto y = number_arg(c, "y");
    if (!y) return std::unexpected(y.error());
    GdkDisplay* d = gdk_display_get_default();
    // The point is in device pixels; each monitor has its own scale.
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(d, i);
      const int s = gdk_monitor_get_scale_factor(m);
      GdkRectangle g{};
      gdk_monitor_get_geometry(m, &g);
      if (*x >= g.x * s && *x < (g.x + g.width) * s && *y >= g.y * s && *y < (g.y + g.height) * s)
        return monitor_json(m);
    }
    return json(nullptr);
  };
  t["window.cursor_position"] = query([](GtkWindow* w, GtkWebWindow&) {
    // Scales by the window's factor, not by that of the monitor under the pointer, so the two can
    // disagree on mixed-scale setups.
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    return with_pointer(w, [s](GdkDevice*, int x, int y) -> Result<json> { return point(x * s, y * s); });
  });
  t["window.inner_position"] = query([](GtkWindow* w, GtkWebWindow&) -> Result<json> {
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    int x = 0, y = 0;
    // With a GdkWindow, the origin is the client area's top-left in screen coordinates, excluding
    // the frame. Before that exists, it falls back to GTK's own idea of the window position.
    if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_origin(g, &x, &y);
    else gtk_window_get_position(w, &x, &y);
    return point(x * s, y * s);
  });
  t["window.outer_position"] = query([](GtkWindow* w, GtkWebWindow&) -> Result<json> {
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    GdkRectangle r{};
    // Frame extents include the decorations, so this is the frame's top-left corner. Without a
    // GdkWindow it falls back to the same position as inner_position.
    if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_frame_extents(g, &r);
    else gtk_window_get_position(w, &r.x, &r.y);
    return point(r.x * s, r.y * s);
  });
  t["window.inner_size"] = query([](GtkWindow* w, GtkWebWindow&) -> Result<json> {
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    int width = 0, height = 0;
    // gtk_window_get_size gives the client size, without the frame.
    gtk_window_get_size(w, &width, &height);
    return size(width * s, height * s);
  });
  t["window.outer_size"] = query([](GtkWindow* w, GtkWebWindow&) -> Result<json> {
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    GdkRectangle r{};
    // Frame extents give the decorated size. Without a GdkWindow the fallback is the client size,
    // so outer and inner sizes match until the window exists.
    if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_frame_extents(g, &r);
    else gtk_window_get_size(w, &r.width, &r.height);
    return size(r.width * s, r.height * s);
  });
  t["window.scale_factor"] = query([](GtkWindow* w, GtkWebWindow&) -> Result<json> {
    // GTK scale factors are whole numbers, so this is an integer.
    return gtk_widget_get_scale_factor(GTK_WIDGET(w));
  });
  t["window.theme"] = query([](GtkWindow* w, GtkWebWindow&) -> Result<json> {
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(w));
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
    // Dark when the app prefers a dark theme or the theme name ends in "-dark", e.g.
    // "Adwaita-dark". The suffix check is case-sensitive. g_object_get hands back a copy of the
    // name, hence the g_free.
    const bool dark = prefer_dark || (theme && g_str_has_suffix(theme, "-dark"));
    g_free(theme);
    return json(dark ? "dark" : "light");
  });
  t["window.title"] = query([](GtkWindow* w, GtkWebWindow&) -> Result<json> {
    const char* title = gtk_window_get_title(w);
    return json(title ? title : "");
  });
  // Goes through the wrapper so a hidden window answers from its stored keep-above setting rather
  // than from the window manager.
  t["window.is_always_on_top"] = query([](GtkWindow*, GtkWebWindow& w) -> Result<json> {
    auto r = w.is_always_on_top();
    if (!r) return std::unexpected(r.error());
    return *r;
  });
  // The wrapper's answer counts a minimized or withdrawn window as not visible.
  t["window.is_visible"] = query([](GtkWindow*, GtkWebWindow& w) -> Result<json> {
    auto r = w.is_visible();
    if (!r) return std::unexpected(r.error());
    return *r;
  });
  t["window.is_closable"] = query([](GtkWindow* w, GtkWebWindow&) -> Result<json> { return bool(gtk_window_get_deletable(w)); });
  t["window.is_decorated"] = query([](GtkWindow* w, GtkWebWindow&) -> Result<json> { return bool(gtk_window_get_decorated(w)); });
  // Enabled means the widget is sensitive, i.e. it accepts input.
  t["window.is_enabled"] = query([](GtkWindow* w, GtkWebWindow&) -> Result<json> { return bool(gtk_widget_is_sensitive(GTK_WIDGET(w))); });
  // Focused means GTK considers the toplevel active.
  t["window.is_focused"] = query([](GtkWindow* w, GtkWebWindow&) -> Result<json> { return bool(gtk_window_is_active(w)); });
  t["window.is_fullscreen"] = query([](GtkWindow* w, GtkWebWindow&) -> Result<json> {
    return (gdk_state(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  });
  // GTK has no separate maximize switch: a window that can be resized can be maximized.
  t["window.is_maximizable"] = query([](GtkWindow* w, GtkWebWindow&) -> Result<json> { return bool(gtk_window_get_resizable(w)); });
  t["window.is_maximized"] = query([](GtkWindow* w, GtkWebWindow&) -> Result<json> { return bool(gtk_window_is_maximized(w)); });
  // Only the normal and dialog type hints count as minimizable; utility, splash and other hints
  // answer false.
  t["window.is_minimizable"] = query([](GtkWindow* w, GtkWebWindow&) -> Result<json> {
    const GdkWindowTypeHint hint = gtk_window_get_type_hint(w);
    return hint == GDK_WINDOW_TYPE_HINT_NORMAL || hint == GDK_WINDOW_TYPE_HINT_DIALOG;
  });
  t["window.is_minimized"] = query([](GtkWindow* w, GtkWebWindow&) -> Result<json> {
    return (gdk_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
  t["window.is_resizable"] = query([](GtkWindow* w, GtkWebWindow&) -> Result<json> { return bool(gtk_window_get_resizable(w)); });
  t["window.toggle_maximize"] = query([](GtkWindow* w, GtkWebWindow&) -> Result<json> {
    // Picks the action from GTK's current maximized state and answers null either way.
    gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
    return json(nullptr);
  });

  // These four go through GtkWebWindow, so show and hide keep its keep-above bookkeeping, and
  // close only queues the destroy for a later turn of the loop.
  t["window.show"] = query([](GtkWindow*, GtkWebWindow& w) { return done(w.show()); });
  t["window.hide"] = query([](GtkWindow*, GtkWebWindow& w) { return done(w.hide()); });
  t["window.close"] = query([](GtkWindow*, GtkWebWindow& w) { return done(w.close()); });
  t["window.set_focus"] = query([](GtkWindow*, GtkWebWindow& w) { return done(w.set_focus()); });
  // The value argument is checked before the target lookup, so a bad value is reported even for an
  // unknown window. It skips query and relies on the wrapper's own closed check.
  t["window.set_always_on_top"] = [](Call& c) -> Result<json> {
    auto on = bool_arg(c, "value");
    if (!on) return std::unexpected(on.error());
    auto w = target(c);
    if (!w) return std::unexpected(w.error());
    return done((*w)->set_always_on_top(*on));
  };
  // Starts a window-manager move as if button 1 were pressed at the pointer's current screen
  // position, using the current time as the event time.
  t["window.start_dragging"] = query([](GtkWindow* w, GtkWebWindow&) {
    return with_pointer(w, [w](GdkDevice*, int x, int y) -> Result<json> {
      gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
      return json(nullptr);
    });
  });
  // The edge is parsed before the window is resolved, so a bad direction is reported first. The
  // resize drag then starts from the pointer's screen position, like start_dragging.
  t["window.start_resize_dragging"] = [](Call& c) -> Result<json> {
    auto edge = edge_arg(c);
    if (!edge) return std::unexpected(edge.error());
    auto w = target(c);
    if (!w) return std::unexpected(w.error());
    auto n = native(**w);
    if (!n) return std::unexpected(n.error());
    GtkWindow* win = *n;
    return with_pointer(win, [win, e = *edge](GdkDevice*, int x, int y) -> Result<json> {
      gtk_window_begin_resize_drag(win, e, 1, x, y, GDK_CURRENT_TIME);
      return json(nullptr);
    });
  };
}

}  // namespace tavrine::shell::gtk::ops
