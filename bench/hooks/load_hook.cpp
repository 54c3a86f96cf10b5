// Bench builds only: reports every finished page load on standard output as
// "load-finished <CLOCK_MONOTONIC ns> <address>", so the whole-process
// harness can time the app to its first finished load and know when a new
// window has loaded. It is linked into the bench executables with
// -Wl,--wrap=webkit_web_view_load_uri: every web view of the app starts its
// first load through that call, so the hook attaches itself there. The
// product's sources and its executable are untouched, and the app still
// reads no environment and no command line.
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>
#include <string>

extern "C" void __real_webkit_web_view_load_uri(WebKitWebView* view, const char* uri);

namespace {

constexpr char kHooked[] = "tavrine-bench-hooked";

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const char* uri = webkit_web_view_get_uri(view);
  // The address may carry the bridge token: print only scheme, host and path.
  std::string shown = uri ? uri : "";
  shown = shown.substr(0, shown.find_first_of("?#"));
  std::printf("load-finished %lld %s\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec,
              shown.c_str());
  std::fflush(stdout);
}

}  // namespace

extern "C" void __wrap_webkit_web_view_load_uri(WebKitWebView* view, const char* uri) {
  if (!g_object_get_data(G_OBJECT(view), kHooked)) {
    g_object_set_data(G_OBJECT(view), kHooked, GINT_TO_POINTER(1));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  }
  __real_webkit_web_view_load_uri(view, uri);
}
