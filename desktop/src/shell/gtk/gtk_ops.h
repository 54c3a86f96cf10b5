// What the GTK operation files share: the call, the table they fill, and the
// per-window and per-process state behind the operations.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/events.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/gtk_window.h"
#include "shell/resources.h"

namespace tavrine::shell::gtk::ops {

using nlohmann::json;

// An image a page made: 8-bit RGBA, rows top to bottom, no padding.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;
};

struct Call {
  std::string_view name;
  GtkShell& app;
  GtkWebWindow& window;  // the calling window
  const json& args;
};

// The image behind the handle args[name] in the caller's resource table.
Result<std::shared_ptr<Image>> image_arg(Call& c, const char* name);
// A new pixbuf over a copy of the pixels.
GdkPixbuf* pixbuf_of(const Image& image);

using Op = std::function<Result<json>(Call&)>;
using Table = std::unordered_map<std::string_view, Op>;

void add_app_ops(Table& t);
void add_event_ops(Table& t);
void add_path_ops(Table& t);
void add_window_ops(Table& t);
void add_webview_ops(Table& t);
void add_image_ops(Table& t);
void add_menu_ops(Table& t);
void add_tray_ops(Table& t);

// The calling window's resource table; made on first use and freed, with
// its window's event listeners, when the native window is destroyed.
ResourceTable* resources_or_null(GtkShell& app, GtkWebWindow& window);
EventBus& bus();

Result<GtkWindow*> native(const GtkWebWindow& w);
// The window an operation is about: args.label when given, else the caller.
Result<std::shared_ptr<GtkWebWindow>> target(Call& c);

Result<json> done(const Result<>& r);
Result<std::string> string_arg(const Call& c, const char* name);
Result<bool> bool_arg(const Call& c, const char* name);
Result<double> number_arg(const Call& c, const char* name);
Result<long long> int_arg(const Call& c, const char* name);
std::unexpected<std::string> bad_arg(const Call& c, const char* name, std::string_view what);

}  // namespace tavrine::shell::gtk::ops
