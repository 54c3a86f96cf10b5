// Web views: one per window, labelled like it.
#include "shell/gtk/gtk_ops.h"

namespace tavrine::shell::gtk::ops {
namespace {

// Resolves the call's target window and stops with that error if the lookup fails. on_destroy
// nulls the window's view, so a window whose native widgets are gone gets the "is closed" error
// instead of handing f a null view.
template <class F>
Op on_view(F f) {
  return [f](Call& c) -> Result<json> {
    auto w = target(c);
    if (!w) return std::unexpected(w.error());
    if (!(*w)->view()) return std::unexpected("web view " + (*w)->label() + " is closed");
    return f(**w, (*w)->view());
  };
}

}  // namespace

void add_webview_ops(Table& t) {
  t["webview.list"] = [](Call& c) -> Result<json> {
    json out = json::array();
    // Each window has exactly one view, so the view's label is the window's own. Every entry of
    // c.app.windows() is listed, without checking whether its view is still open.
    for (auto& [label, _] : c.app.windows()) out.push_back({{"label", label}, {"windowLabel", label}});
    return out;
  };
  t["webview.position"] = on_view([](GtkWebWindow&, WebKitWebView* v) -> Result<json> {
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(v), &a);
    // The allocation is in logical pixels. Multiplying by the view's scale factor gives device
    // pixels, e.g. x 10 at scale 2 reports 20.
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(v));
    return json{{"x", a.x * s}, {"y", a.y * s}};
  });
  t["webview.size"] = on_view([](GtkWebWindow&, WebKitWebView* v) -> Result<json> {
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(v), &a);
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(v));
    return json{{"width", a.width * s}, {"height", a.height * s}};
  });
  t["webview.toggle_devtools"] = on_view([](GtkWebWindow&, WebKitWebView* v) -> Result<json> {
    // Off until a page asks: the inspector costs memory and a process.
    WebKitSettings* settings = webkit_web_view_get_settings(v);
    if (!webkit_settings_get_enable_developer_extras(settings)) webkit_settings_set_enable_developer_extras(settings, TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(v);
    // The inspector is treated as open while it has a web view of its own. The op returns the new
    // state: true when it was closed and is now being shown.
    const bool open = webkit_web_inspector_get_web_view(inspector) != nullptr;
    open ? webkit_web_inspector_close(inspector) : webkit_web_inspector_show(inspector);
    return json(!open);
  });
}

}  // namespace tavrine::shell::gtk::ops
