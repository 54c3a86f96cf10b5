#include "shell/gtk/gtk_shell.h"

#include <gdk/gdkkeysyms.h>
#include <glib-unix.h>
#include <libsoup/soup.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "config.h"
#include "shell/gtk/gtk_operations.h"
#include "shell/page_delivery.h"

namespace tavrine::shell {

Result<std::unique_ptr<Application>> build_application(AppBuilder builder, Context context) {
  // Keep-above needs X11 (XWayland on Wayland desktops); fall back to
  // whatever else there is.
  gdk_set_allowed_backends("x11,*");
  g_set_prgname(std::string(config::kPackageName).c_str());
  g_set_application_name(std::string(config::kProductName).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return std::unexpected(std::string("cannot open a display (DISPLAY=") + (display ? display : "unset") + ")");
  }
  try {
    return std::make_unique<gtk::GtkShell>(std::move(builder), std::move(context));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

namespace gtk {
namespace {

class ScriptReply final : public Responder {
 public:
  static constexpr guint kMaxUnanswered = 256;

  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : m_reply(webkit_script_message_reply_ref(reply)), m_context(JSC_CONTEXT(g_object_ref(context))) {}
  ~ScriptReply() override {
    webkit_script_message_reply_unref(m_reply);
    g_object_unref(m_context);
  }
  ScriptReply(const ScriptReply&) = delete;
  ScriptReply& operator=(const ScriptReply&) = delete;

  void resolve(const nlohmann::json& value) override { send({{"ok", true}, {"value", value}}); }
  void reject(const nlohmann::json& reason) override { send({{"ok", false}, {"error", reason}}); }

  // A call the bridge dropped must stay unanswered, but WebKit answers a reply
  // that is let go unanswered with `undefined`: such replies are kept with the
  // web view, and go (to no page any more) when the view does.
  void keep_unanswered(WebKitWebView* view) {
    if (m_sent || !view) return;
    static constexpr char kKey[] = "tavrine-unanswered-calls";
    auto* kept = static_cast<GPtrArray*>(g_object_get_data(G_OBJECT(view), kKey));
    if (!kept) {
      kept = g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(webkit_script_message_reply_unref));
      g_object_set_data_full(G_OBJECT(view), kKey, kept, reinterpret_cast<GDestroyNotify>(g_ptr_array_unref));
    }
    // Bounded, so a page that floods forged calls cannot grow us without end;
    // past the bound a forged call gets WebKit's empty answer, which tells it
    // nothing either.
    if (kept->len < kMaxUnanswered) g_ptr_array_add(kept, webkit_script_message_reply_ref(m_reply));
  }

 private:
  void send(const nlohmann::json& answer) {
    if (m_sent) return;
    m_sent = true;
    const std::string text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    GObjectPtr<JSCValue> value{jsc_value_new_from_json(m_context, text.c_str())};
    webkit_script_message_reply_return_value(m_reply, value.get());
  }

  WebKitScriptMessageReply* m_reply;
  JSCContext* m_context;
  bool m_sent = false;
};

}  // namespace

GtkShell::GtkShell(AppBuilder builder, Context context)
    : m_builder(std::move(builder)),
      m_bridge(std::move(context.access), make_invoke_key(), m_builder.command_handler, m_builder.plugins,
               shell_operations()) {
  m_context.reset(webkit_web_context_new());
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context.get());
  const std::string scheme(config::kLocalScheme);
  webkit_web_context_register_uri_scheme(m_context.get(), scheme.c_str(), on_local_request, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

GtkShell::~GtkShell() { cleanup(); }

void GtkShell::cleanup() {
  m_windows.clear();
  if (m_tray) m_tray->remove_files();
  m_tray.reset();
}

Result<> GtkShell::create_window(WindowSpec spec) {
  if (m_windows.contains(spec.label)) return std::unexpected("a window labelled " + spec.label + " already exists");
  auto window = std::make_shared<GtkWebWindow>(*this, std::move(spec));
  m_windows.emplace(window->label(), window);
  if (auto r = window->open(m_context.get(), m_bridge.script()); !r) {
    m_windows.erase(window->label());
    return r;
  }
  return {};
}

std::map<std::string, WindowRef> GtkShell::windows() {
  return {m_windows.begin(), m_windows.end()};
}

Result<> GtkShell::create_status_icon(StatusIconSpec spec) {
  auto tray = GtkTray::create(*this, std::move(spec));
  if (!tray) return std::unexpected(tray.error());
  m_tray = std::move(*tray);
  return {};
}

Result<> GtkShell::request_exit(int status) {
  m_exit_status = status;
  if (!m_quit_queued) {
    m_quit_queued = true;
    g_idle_add(
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
  return {};
}

void GtkShell::exit_now(int status) {
  cleanup();
  std::exit(status);
}

int GtkShell::run() {
  // The set-up step runs once the loop is running, on this thread.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkShell*>(data);
        Result<> r = std::unexpected("no set-up step");
        try {
          r = self->m_builder.setup ? self->m_builder.setup(*self) : Result<>{};
        } catch (const std::exception& e) {
          r = std::unexpected(std::string(e.what()));
        }
        if (!r) {
          std::fprintf(stderr, "error while running tavrine desktop: set-up failed: %s\n", r.error().c_str());
          self->exit_now(101);
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  // A session ending (logout, `kill`) ends the loop like Quit does, so the
  // exit clean-up still removes the status-bar icon's files.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          (void)static_cast<GtkShell*>(data)->request_exit(0);
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  gtk_main();
  cleanup();
  return m_exit_status.value_or(0);
}

void GtkShell::window_destroyed(const std::string& label) {
  m_windows.erase(label);
  // A hidden window still counts; only when none is left does the app end.
  if (m_windows.empty()) (void)request_exit(0);
}

std::shared_ptr<GtkWebWindow> GtkShell::find(const std::string& label) const {
  auto it = m_windows.find(label);
  return it == m_windows.end() ? nullptr : it->second;
}

std::shared_ptr<GtkWebWindow> GtkShell::find_by_view(WebKitWebView* view) const {
  for (auto& [_, w] : m_windows)
    if (w->view() == view) return w;
  return nullptr;
}

bool GtkShell::handle_app_key(GtkWebWindow& window, const GdkEventKey& key) {
  const auto mods = key.state & gtk_accelerator_get_default_mod_mask();
  if (mods != GDK_CONTROL_MASK) return false;
  const guint k = gdk_keyval_to_lower(key.keyval);
  if (k == GDK_KEY_q) {
    (void)request_exit(0);
    return true;
  }
  if (k == GDK_KEY_w) {
    (void)window.close();
    return true;
  }
  return false;
}

void GtkShell::handle_message(GtkWebWindow& window, JSCValue* message, WebKitScriptMessageReply* reply) {
  ScriptReply responder(reply, jsc_value_get_context(message));
  // The key is checked before the rest of the message is read: writing out a
  // value that shares its parts costs once per reference, so a frame could
  // post a few kilobytes that turn into gigabytes of JSON here.
  auto property = [message](const char* name) -> std::optional<std::string> {
    GObjectPtr<JSCValue> value{jsc_value_is_object(message) ? jsc_value_object_get_property(message, name) : nullptr};
    if (!value || !jsc_value_is_string(value.get())) return std::nullopt;
    GCharPtr text{jsc_value_to_string(value.get())};
    return text ? std::optional<std::string>(text.get()) : std::nullopt;
  };
  const auto key = property("key");
  if (!key || !same_key(*key, m_bridge.key())) {
    m_bridge.handle("", *this, window, "", responder);  // dropped, with the one line on stderr
    responder.keep_unanswered(window.view());
    return;
  }
  // Only strings are read from a keyed call; the bridge sends the arguments
  // as JSON text, so nothing here walks a value the page built.
  nlohmann::json envelope = {{"key", *key}};
  if (auto cmd = property("cmd")) envelope["cmd"] = std::move(*cmd);
  if (auto args = property("args")) {
    envelope["args"] = std::move(*args);
  } else if (jsc_value_is_object(message)) {
    GObjectPtr<JSCValue> raw{jsc_value_object_get_property(message, "args")};
    if (raw && !jsc_value_is_undefined(raw.get()) && !jsc_value_is_null(raw.get())) envelope["args"] = false;
  }
  const std::string json = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const char* url = window.view() ? webkit_web_view_get_uri(window.view()) : nullptr;
  try {
    m_bridge.handle(json, *this, window, url ? url : "", responder);
  } catch (const std::exception& e) {
    responder.reject(std::string("internal error: ") + e.what());
  }
  responder.keep_unanswered(window.view());
}

void GtkShell::on_local_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  std::string origin(config::kLocalOrigin);
  if (auto w = self->find_by_view(webkit_uri_scheme_request_get_web_view(request)); w && !w->start_origin().empty())
    origin = w->start_origin();
  LocalResponse answer = answer_local_request(webkit_uri_scheme_request_get_uri(request), origin);

  GBytes* body = g_bytes_new(answer.body.data(), answer.body.size());
  GObjectPtr<GInputStream> stream{g_memory_input_stream_new_from_bytes(body)};
  g_bytes_unref(body);
  GObjectPtr<WebKitURISchemeResponse> response{
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size()))};
  webkit_uri_scheme_response_set_status(response.get(), answer.status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (auto& [name, value] : answer.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace gtk
}  // namespace tavrine::shell
