#include "shell/gtk/gtk_window.h"

#include <gdk/gdkkeysyms.h>

#include <optional>

#include "config.h"
#include "shell/gtk/gtk_handles.h"
#include "shell/gtk/gtk_shell.h"

namespace tavrine::shell::gtk {
namespace {

std::string origin_of(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE), nullptr);
  if (!uri) return {};
  std::string origin = std::string(g_uri_get_scheme(uri)) + "://" + (g_uri_get_host(uri) ? g_uri_get_host(uri) : "");
  if (g_uri_get_port(uri) != -1) origin += ":" + std::to_string(g_uri_get_port(uri));
  g_uri_unref(uri);
  return origin;
}

GdkPixbuf* window_icon() {
  // Static data: the pixbuf never frees it.
  return gdk_pixbuf_new_from_data(config::kWindowIconRgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                  config::kWindowIconSize, config::kWindowIconSize, config::kWindowIconSize * 4,
                                  nullptr, nullptr);
}

// Whether the window manager keeps the window above others, read from
// _NET_WM_STATE on the server. GDK's own ABOVE state bit is no help here: it
// is never cleared when the manager drops the state. Empty when there is
// nothing to read (window not shown, not X11).
std::optional<bool> wm_keeps_above(GtkWindow* window) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  if (!native || (gdk_window_get_state(native) & GDK_WINDOW_STATE_WITHDRAWN)) return std::nullopt;
  GdkAtom type = GDK_NONE;
  gint format = 0;
  gint length = 0;
  guchar* data = nullptr;
  if (!gdk_property_get(native, gdk_atom_intern_static_string("_NET_WM_STATE"), gdk_atom_intern_static_string("ATOM"),
                        0, G_MAXLONG, FALSE, &type, &format, &length, &data))
    return std::nullopt;
  // GDK hands ATOM properties back as an array of GdkAtom.
  const GdkAtom above = gdk_atom_intern_static_string("_NET_WM_STATE_ABOVE");
  const auto* atoms = reinterpret_cast<const GdkAtom*>(data);
  const size_t count = atoms ? static_cast<size_t>(length) / sizeof(GdkAtom) : 0;
  bool found = false;
  for (size_t i = 0; i < count; ++i) found = found || atoms[i] == above;
  g_free(data);
  return found;
}

}  // namespace

GtkWebWindow::GtkWebWindow(GtkShell& shell, WindowSpec spec)
    : m_shell(shell), m_spec(std::move(spec)), m_start_origin(origin_of(m_spec.url)) {}

GtkWebWindow::~GtkWebWindow() {
  if (m_window) {
    g_signal_handlers_disconnect_by_data(m_window, this);
    if (m_view) g_signal_handlers_disconnect_by_data(m_view, this);
    if (m_content) g_signal_handlers_disconnect_by_data(m_content, this);
    gtk_widget_destroy(GTK_WIDGET(m_window));
  }
}

Result<> GtkWebWindow::open(WebKitWebContext* context, const std::string& bridge_script) {
  const WindowAttributes& a = m_spec.attributes;
  m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  if (!m_window) return std::unexpected("could not create a native window");
  gtk_window_set_title(m_window, a.title.c_str());
  // Window managers and tests tell our windows apart by their role.
  gtk_window_set_role(m_window, m_spec.label.c_str());
  gtk_window_set_default_size(m_window, a.inner_width, a.inner_height);
  gtk_window_set_resizable(m_window, a.resizable);
  gtk_window_set_decorated(m_window, a.decorations);
  gtk_window_set_keep_above(m_window, a.always_on_top);
  gtk_window_set_keep_below(m_window, a.always_on_bottom);
  m_keep_above = a.always_on_top;
  gtk_window_set_position(m_window, GTK_WIN_POS_CENTER);
  if (GObjectPtr<GdkPixbuf> icon{window_icon()}) gtk_window_set_icon(m_window, icon.get());
  if (a.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(m_window));
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(m_window), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(m_window), TRUE);
  }

  // Each web view has its own content manager, so a script message tells us
  // which window sent it from our own records.
  m_content = webkit_user_content_manager_new();
  // A user script is a boxed type with its own reference count, not a GObject.
  std::unique_ptr<WebKitUserScript, decltype(&webkit_user_script_unref)> script{
      webkit_user_script_new(bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
      &webkit_user_script_unref};
  webkit_user_content_manager_add_script(m_content, script.get());
  g_signal_connect(m_content, "script-message-with-reply-received::tavrine", G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(m_content, "tavrine", nullptr);

  // Our windows all show the same few pages, so they share one web process:
  // a new view is related to an open one. Each view still gets its own
  // content manager above, so a message still tells us which window sent it.
  WebKitWebView* related = nullptr;
  for (auto& [_, other] : m_shell.windows()) {
    auto* w = dynamic_cast<GtkWebWindow*>(other.get());
    if (w && w != this && w->m_view) {
      related = w->m_view;
      break;
    }
  }
  // A related view inherits its web context (WebKit warns if both are given).
  m_view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                  "user-content-manager", m_content, nullptr))
                   : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                  "user-content-manager", m_content, nullptr));
  g_object_unref(m_content);  // the view holds it now
  if (a.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(m_view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));

  g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(m_window, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(m_window, "key-press-event", G_CALLBACK(on_key_press), this);
  g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);

  webkit_web_view_load_uri(m_view, m_spec.url.c_str());
  gtk_widget_show_all(GTK_WIDGET(m_window));
  gtk_window_present(m_window);
  gtk_widget_grab_focus(GTK_WIDGET(m_view));
  return {};
}

Result<> GtkWebWindow::alive() const {
  if (!m_window) return std::unexpected("window " + m_spec.label + " is closed");
  return {};
}

Result<bool> GtkWebWindow::is_visible() const {
  if (auto r = alive(); !r) return std::unexpected(r.error());
  if (!gtk_widget_get_visible(GTK_WIDGET(m_window))) return false;
  // GTK's flag stays set while the window manager keeps the window minimized
  // (unmapped); "Show / Hide" must bring such a window back, not hide it.
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(m_window));
  if (!native) return false;
  return (gdk_window_get_state(native) & (GDK_WINDOW_STATE_WITHDRAWN | GDK_WINDOW_STATE_ICONIFIED)) == 0;
}

Result<> GtkWebWindow::show() {
  if (auto r = alive(); !r) return r;
  // GDK never clears its ABOVE bit when the window manager drops the state, and
  // that stale bit goes out with the next map: a window taken off the top came
  // back on top. Setting it again while the window is hidden corrects it.
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(m_window));
  if (!native || (gdk_window_get_state(native) & GDK_WINDOW_STATE_WITHDRAWN))
    gtk_window_set_keep_above(m_window, m_keep_above);
  gtk_widget_show(GTK_WIDGET(m_window));
  return {};
}

Result<> GtkWebWindow::hide() {
  if (auto r = alive(); !r) return r;
  // The window manager forgets the state on unmap; show() hands it back.
  if (auto above = wm_keeps_above(m_window)) m_keep_above = *above;
  gtk_widget_hide(GTK_WIDGET(m_window));
  return {};
}

Result<> GtkWebWindow::set_focus() {
  if (auto r = alive(); !r) return r;
  gtk_window_present(m_window);
  gtk_widget_grab_focus(GTK_WIDGET(m_view));
  return {};
}

Result<bool> GtkWebWindow::is_always_on_top() const {
  if (auto r = alive(); !r) return std::unexpected(r.error());
  // A shown window answers from the window manager's own record; a hidden one
  // has none (the manager drops it on unmap), so it answers with the setting
  // GTK applies when the window is shown again.
  if (auto above = wm_keeps_above(m_window)) return *above;
  return m_keep_above;
}

Result<> GtkWebWindow::set_always_on_top(bool on_top) {
  if (auto r = alive(); !r) return r;
  gtk_window_set_keep_above(m_window, on_top);
  // What a hidden window will get when it is shown again.
  m_keep_above = on_top;
  return {};
}

Result<std::string> GtkWebWindow::current_url() const {
  if (auto r = alive(); !r) return std::unexpected(r.error());
  const char* uri = webkit_web_view_get_uri(m_view);
  if (!uri) return std::unexpected("window " + m_spec.label + " shows no page");
  return std::string(uri);
}

Result<> GtkWebWindow::navigate(const std::string& url) {
  if (auto r = alive(); !r) return r;
  webkit_web_view_load_uri(m_view, url.c_str());
  return {};
}

Result<> GtkWebWindow::eval(const std::string& script) {
  // The error text never carries the script: it may hold a secret.
  if (auto r = alive(); !r) return r;
  webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

Result<> GtkWebWindow::close() {
  if (auto r = alive(); !r) return r;
  // Queued: the window goes on a later turn of the loop, after the caller.
  std::weak_ptr<GtkWebWindow> weak = weak_from_this();
  auto* holder = new std::weak_ptr<GtkWebWindow>(std::move(weak));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* w = static_cast<std::weak_ptr<GtkWebWindow>*>(data);
        if (auto self = w->lock(); self && self->m_window) gtk_widget_destroy(GTK_WIDGET(self->m_window));
        return G_SOURCE_REMOVE;
      },
      holder, [](gpointer data) { delete static_cast<std::weak_ptr<GtkWebWindow>*>(data); });
  return {};
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  auto keep = self->shared_from_this();  // the shell drops its reference below
  g_signal_handlers_disconnect_by_data(self->m_window, self);
  if (self->m_view) g_signal_handlers_disconnect_by_data(self->m_view, self);
  if (self->m_content) g_signal_handlers_disconnect_by_data(self->m_content, self);
  self->m_window = nullptr;
  self->m_view = nullptr;
  self->m_content = nullptr;
  self->m_shell.window_destroyed(self->m_spec.label);
}

void GtkWebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (!self->m_spec.on_page_load) return;
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  auto keep = self->shared_from_this();
  try {
    self->m_spec.on_page_load(*self, uri ? uri : "",
                              event == WEBKIT_LOAD_STARTED ? LoadEvent::Started : LoadEvent::Finished);
  } catch (const std::exception& e) {
    g_warning("page-load hook failed: %s", e.what());
  }
}

gboolean GtkWebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (event->changed_mask & GDK_WINDOW_STATE_ABOVE)
    self->m_keep_above = (event->new_window_state & GDK_WINDOW_STATE_ABOVE) != 0;
  return FALSE;
}

gboolean GtkWebWindow::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  return self->m_shell.handle_app_key(*self, *event);
}

gboolean GtkWebWindow::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                         gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  auto keep = self->shared_from_this();
  self->m_shell.handle_message(*self, value, reply);
  return TRUE;
}

}  // namespace tavrine::shell::gtk
