// The program's entry and its wiring.
#pragma once

#include <functional>
#include <memory>

#include "secrets/secret_store.h"
#include "shell/app_builder.h"

namespace tavrine {

using BuildFn =
    std::function<shell::Result<std::unique_ptr<shell::Application>>(shell::AppBuilder, shell::Context)>;

// Assembles the application, runs its loop and ends the process with the
// loop's status; 101 after a report on standard error if start-up fails.
[[noreturn]] void run();

// What run() does, over any backend and secret store; returns the exit status.
int run_with(const BuildFn& build, secrets::SecretStore& vault);

// The one-time set-up step: the status-bar icon, then the start-up window.
shell::Result<> setup(shell::Shell& app, secrets::SecretStore& vault);

// Prepares the shell's form of the configuration on a thread with an 8 MiB
// stack and waits for it.
shell::Result<shell::Context> prepare_context();

}  // namespace tavrine
