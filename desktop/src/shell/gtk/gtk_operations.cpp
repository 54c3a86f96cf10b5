/*
 * Dispatches each page command by name to a handler, and keeps per-window state that lives exactly
 * as long as the native window. shell_operations looks the name up in a table built once, makes
 * sure every open window has its state (and so its destroy hook), wraps the request in a Call and
 * runs the handler; unknown names answer nullopt. A window's state holds the resource table that
 * handlers reach through resources_or_null. When the window is destroyed, its listeners are
 * dropped, a "window-destroyed" app event is queued for later, and the table is freed. The same
 * part of the code also provides the shared argument readers and the app, event, path and resource
 * operations.
 */
#include "shell/gtk/gtk_operations.h"

#include <glib.h>

#include <cmath>
#include <fstream>

#include "config.h"
#include "shell/gtk/gtk_handles.h"
#include "shell/gtk/gtk_ops.h"
#include "shell/paths.h"

namespace tavrine::shell::gtk {
namespace ops {
namespace {

constexpr const char* kStateKey = "tavrine-window-state";

// Hangs off the native window as the data of a "destroy" handler, so GTK
// frees it exactly when the window goes, whoever closes it.
struct WindowState {
  GtkShell* app;
  std::string label;
  // Resources the window's page has opened; freed with the state.
  ResourceTable table;
};

// The destroy notify of a do-nothing "destroy" handler, so it runs once when the window is
// destroyed. The order is: drop the window's listeners, queue the event, then free the state.
void window_gone(gpointer data, GClosure*) {
  auto* state = static_cast<WindowState*>(data);
  bus().forget_window(state->label);
  // Other windows hear of it on a later turn of the loop: this runs while the
  // shell may be in the middle of changing its window list.
  struct Note {
    GtkShell* app;
    std::string label;
  };
  // The label is copied because the state is deleted before the idle callback runs.
  auto* note = new Note{state->app, state->label};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* n = static_cast<Note*>(p);
        try {
          bus().emit(*n->app, EventChannel::App, "window-destroyed", json{{"label", n->label}}, n->label);
        } catch (const std::exception& e) {
          g_warning("window-destroyed event failed: %s", e.what());
        }
        return G_SOURCE_REMOVE;
      },
      note, [](gpointer p) { delete static_cast<Note*>(p); });
  try {
    // Deleting the state destroys the window's ResourceTable. Nothing may escape, since this runs
    // inside a GLib callback.
    delete state;  // releases what the page left open
  } catch (...) {
  }
}

// Creates the state on first use. A window without a native window gets none and answers null,
// which callers report as closed.
WindowState* state_of(GtkShell& app, GtkWebWindow& w) {
  GtkWindow* n = w.native();
  if (!n) return nullptr;
  if (auto* s = static_cast<WindowState*>(g_object_get_data(G_OBJECT(n), kStateKey))) return s;
  auto* s = new WindowState{&app, w.label(), {}};
  g_object_set_data(G_OBJECT(n), kStateKey, s);
  // The handler does nothing; it exists only so window_gone runs as its destroy notify.
  g_signal_connect_data(n, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {}), s, window_gone, GConnectFlags(0));
  return s;
}

// Every window gets its state on the first call any page makes after it
// opened, so app listeners also hear of windows that never called us.
void track_all(GtkShell& app) {
  // Called on every dispatch, so windows whose pages never call in still get their destroy hook.
  for (auto& [label, _] : app.windows())
    if (auto w = app.find(label)) state_of(app, *w);
}

std::string package_format() {
  // Installed from our Debian package: dpkg lists the running binary.
  GCharPtr exe{g_file_read_link("/proc/self/exe", nullptr)};
  if (!exe) return "none";
  std::ifstream list("/var/lib/dpkg/info/" + std::string(config::kPackageName) + ".list");
  for (std::string line; std::getline(list, line);)
    if (line == exe.get()) return "deb";
  return "none";
}

Result<json> listen(Call& c, EventChannel channel) {
  auto event = string_arg(c, "event");
  if (!event) return std::unexpected(event.error());
  if (auto r = check_event_name(*event); !r) return bad_arg(c, "event", r.error());
  // The state is created before listening, so the window's listeners are dropped when it is
  // destroyed.
  if (!state_of(c.app, c.window)) return std::unexpected("window " + c.window.label() + " is closed");
  return bus().listen(c.window.label(), *event, channel);
}

Result<json> unlisten(Call& c, EventChannel channel) {
  auto id = int_arg(c, "id");
  if (!id) return std::unexpected(id.error());
  return bus().unlisten(c.window.label(), static_cast<std::uint32_t>(*id), channel);
}

Result<json> emit(Call& c, bool to_one) {
  auto event = string_arg(c, "event");
  if (!event) return std::unexpected(event.error());
  if (auto r = check_event_name(*event); !r) return bad_arg(c, "event", r.error());
  // The payload defaults to null when absent.
  json payload = c.args.contains("payload") ? c.args["payload"] : json(nullptr);
  std::optional<std::string> target;
  if (to_one) {
    auto t = string_arg(c, "target");
    if (!t) return std::unexpected(t.error());
    // The target must exist when the event is sent; the message quotes the label as JSON.
    if (!c.app.find(*t)) return std::unexpected("there is no window labelled " + json(*t).dump());
    target = *t;
  }
  return bus().emit(c.app, EventChannel::Page, *event, payload, c.window.label(),
                    target ? std::optional<std::string_view>(*target) : std::nullopt);
}

}  // namespace

EventBus& bus() {
  static EventBus b;
  return b;
}

Result<GtkWindow*> native(const GtkWebWindow& w) {
  if (!w.native()) return std::unexpected("window " + w.label() + " is closed");
  return w.native();
}

Result<std::shared_ptr<GtkWebWindow>> target(Call& c) {
  auto it = c.args.find("label");
  if (it == c.args.end() || it->is_null()) {
    // Without a label the target is the calling window, but only while the shell still maps its
    // label to this very object.
    auto self = c.app.find(c.window.label());
    if (!self || self.get() != &c.window) return std::unexpected("window " + c.window.label() + " is closed");
    return self;
  }
  if (!it->is_string()) return bad_arg(c, "label", "must be a window label");
  auto w = c.app.find(it->get<std::string>());
  if (!w) return std::unexpected("there is no window labelled " + it->dump());
  return w;
}

ResourceTable* resources_or_null(GtkShell& app, GtkWebWindow& window) {
  WindowState* s = state_of(app, window);
  return s ? &s->table : nullptr;
}

Result<json> done(const Result<>& r) {
  if (!r) return std::unexpected(r.error());
  return json(nullptr);
}

std::unexpected<std::string> bad_arg(const Call& c, const char* name, std::string_view what) {
  return std::unexpected("invalid args for command " + std::string(c.name) + ": " + name + " " + std::string(what));
}

Result<std::string> string_arg(const Call& c, const char* name) {
  auto it = c.args.find(name);
  if (it == c.args.end() || !it->is_string()) return bad_arg(c, name, "must be a string");
  return it->get<std::string>();
}

Result<bool> bool_arg(const Call& c, const char* name) {
  auto it = c.args.find(name);
  if (it == c.args.end() || !it->is_boolean()) return bad_arg(c, name, "must be a boolean");
  return it->get<bool>();
}

Result<double> number_arg(const Call& c, const char* name) {
  auto it = c.args.find(name);
  // NaN and infinities are refused, so callers get only finite numbers.
  if (it == c.args.end() || !it->is_number() || !std::isfinite(it->get<double>()))
    return bad_arg(c, name, "must be a number");
  return it->get<double>();
}

Result<long long> int_arg(const Call& c, const char* name) {
  auto it = c.args.find(name);
  // Only JSON integers pass: 3.0 stored as a float is refused.
  if (it == c.args.end() || !it->is_number_integer()) return bad_arg(c, name, "must be an integer");
  return it->get<long long>();
}

void add_app_ops(Table& t) {
  t["app.name"] = [](Call&) -> Result<json> { return json(config::kProductName); };
  t["app.version"] = [](Call&) -> Result<json> { return json(config::kVersion); };
  t["app.identifier"] = [](Call&) -> Result<json> { return json(config::kIdentifier); };
  // The shell is built with the application, so it carries the same version.
  t["app.shell_version"] = [](Call&) -> Result<json> { return json(config::kVersion); };
  t["app.package_format"] = [](Call&) -> Result<json> {
    // Worked out on the first call and cached for the rest of the process.
    static const std::string format = package_format();
    return json(format);
  };
  t["app.listen"] = [](Call& c) { return listen(c, EventChannel::App); };
  t["app.unlisten"] = [](Call& c) { return unlisten(c, EventChannel::App); };
}

void add_event_ops(Table& t) {
  t["event.listen"] = [](Call& c) { return listen(c, EventChannel::Page); };
  t["event.unlisten"] = [](Call& c) { return unlisten(c, EventChannel::Page); };
  t["event.emit"] = [](Call& c) { return emit(c, false); };
  t["event.emit_to"] = [](Call& c) { return emit(c, true); };
}

void add_path_ops(Table& t) {
  static constexpr std::string_view kNames[] = {"path.resolve_directory", "path.resolve", "path.normalize",
                                                "path.join",    "path.basename", "path.dirname",
                                                "path.extname", "path.is_absolute"};
  for (std::string_view name : kNames) {
    // Each handler strips the five-character "path." prefix ("path.join" becomes "join"). The
    // standard directories are read once, the current directory on every call, and any failure
    // gives the same "not available" message.
    t[name] = [](Call& c) -> Result<json> {
      static const paths::Directories dirs = paths::standard_directories();
      GCharPtr cwd{g_get_current_dir()};
      auto r = paths::call(c.name.substr(5), c.args, dirs, cwd.get());
      if (!r) return std::unexpected(std::string(c.name) + " is not available in this version of Tavrine");
      return *r;
    };
  }
  t["resources.close"] = [](Call& c) -> Result<json> {
    auto rid = resource_arg(c.args, "rid", c.name);
    if (!rid) return std::unexpected(rid.error());
    ResourceTable* table = resources_or_null(c.app, c.window);
    if (!table) return std::unexpected("window " + c.window.label() + " is closed");
    return done(table->close(*rid));
  };
}

}  // namespace ops

namespace {

const ops::Table& table() {
  // Built once, on first use, from every group of operations.
  static const ops::Table t = [] {
    ops::Table t;
    ops::add_app_ops(t);
    ops::add_event_ops(t);
    ops::add_path_ops(t);
    ops::add_window_ops(t);
    ops::add_webview_ops(t);
    ops::add_image_ops(t);
    ops::add_menu_ops(t);
    ops::add_tray_ops(t);
    return t;
  }();
  return t;
}

}  // namespace

OperationHandler shell_operations() {
  return [](Shell& app, Window& window, std::string_view name, const nlohmann::json& args)
             -> std::optional<Result<nlohmann::json>> {
    auto it = table().find(name);
    // Unknown names answer nullopt rather than an error.
    if (it == table().end()) return std::nullopt;
    auto& gtk_app = static_cast<GtkShell&>(app);
    ops::track_all(gtk_app);
    ops::Call call{it->first, gtk_app, static_cast<GtkWebWindow&>(window), args};
    return it->second(call);
  };
}

}  // namespace tavrine::shell::gtk
