// What the application hands the platform backend before its event loop runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/access_rules.h"
#include "shell/shell.h"

namespace tavrine::shell {

// A plug-in answers the page operations under its own prefix ("store.").
struct Plugin {
  std::string prefix;
  std::function<Result<nlohmann::json>(Window& window, std::string_view operation,
                                       const nlohmann::json& args)>
      call;
};

// The configuration in the form the shell takes, made ready before the shell
// is built.
struct Context {
  AccessRules access;
};

struct AppBuilder {
  std::vector<Plugin> plugins;
  CommandHandler command_handler;
  SetupStep setup;
};

// A built application whose loop has not yet run.
class Application {
 public:
  virtual ~Application() = default;
  // Runs the event loop on this thread; returns the exit status.
  virtual int run() = 0;
};

// Implemented by the platform backend that the build selects.
Result<std::unique_ptr<Application>> build_application(AppBuilder builder, Context context);

}  // namespace tavrine::shell
