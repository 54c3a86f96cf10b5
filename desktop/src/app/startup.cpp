/*
 * Wires the application together and runs it. run_with fills an AppBuilder with the key-value
 * store plug-in, the page-command handler and the set-up step, prepares the shell's configuration
 * on a separate thread, then hands both to the supplied build function and runs the result. Any
 * failure before the loop starts is printed and turns into exit status 101.
 */
#include "app/startup.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/page_commands.h"
#include "app/tray_menu.h"
#include "app/windows.h"
#include "config.h"
#include "shell/kv_store.h"

namespace tavrine {
namespace {

// 8 << 20 = 8,388,608 bytes, the 8 MiB named in the error messages.
constexpr size_t kConfigStack = 8u << 20;

struct Preparation {
  std::optional<shell::Context> context;
  std::string error;
};

// The exception is caught here because one leaving the thread function would never reach
// prepare_context; its text is passed back in error instead.
void* prepare_on_thread(void* arg) {
  auto* out = static_cast<Preparation*>(arg);
  try {
    out->context = shell::Context{shell::AccessRules::from_config()};
  } catch (const std::exception& e) {
    out->error = e.what();
  }
  return nullptr;
}

}  // namespace

shell::Result<shell::Context> prepare_context() {
  Preparation prep;
  pthread_attr_t attr;
  pthread_t thread;
  // Failing to set up the attributes, to set the stack size or to start the thread all give the
  // same message.
  if (pthread_attr_init(&attr) != 0) return std::unexpected("unable to create thread with 8MiB stack");
  const bool started = pthread_attr_setstacksize(&attr, kConfigStack) == 0 &&
                       pthread_create(&thread, &attr, prepare_on_thread, &prep) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return std::unexpected("unable to create thread with 8MiB stack");
  // prep lives on this stack, so the thread must be joined before it is read or this function
  // returns.
  pthread_join(thread, nullptr);
  if (!prep.context) return std::unexpected("configuration: " + prep.error);
  return std::move(*prep.context);
}

shell::Result<> setup(shell::Shell& app, secrets::SecretStore& vault) {
  // The tray comes first; if it fails, the main window is never opened.
  if (auto r = create_tray(app, vault); !r) return r;
  return open_main_window(app, vault);
}

int run_with(const BuildFn& build, secrets::SecretStore& vault) {
  shell::AppBuilder builder;
  // The key-value store plug-in comes first, before the page commands.
  builder.plugins.push_back(shell::store_plugin());
  // The handler's boolean is dispatch_page_command's, false for names it does not know.
  builder.command_handler = [&vault](shell::PageCall& call) { return dispatch_page_command(call, vault); };
  builder.setup = [&vault](shell::Shell& app) { return setup(app, vault); };

  auto context = prepare_context();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return 101;
  }
  auto app = build(std::move(builder), std::move(*context));
  if (!app) {
    std::fprintf(stderr, "error while running tavrine desktop: %s\n", app.error().c_str());
    return 101;
  }
  // The loop's own status becomes the exit status.
  return (*app)->run();
}

}  // namespace tavrine
