#include "app/windows.h"

#include "app/stale_reset.h"
#include "config.h"

namespace tavrine {

std::atomic<std::uint32_t> WINDOW_COUNTER{1};

std::uint32_t take_window_number() { return WINDOW_COUNTER.fetch_add(1, std::memory_order_relaxed); }

std::string login_page_url() { return std::string(config::kLoginPageUrl); }

shell::Result<> open_main_window(shell::Shell& app, secrets::SecretStore& vault) {
  return app.create_window({.label = "main",
                            .url = login_page_url(),
                            .attributes = {},
                            .on_page_load = stale_token_hook(app, vault)});
}

void open_login_window(shell::Shell& app) {
  const std::string label = "login-" + std::to_string(take_window_number());
  // Taken before the new window exists, so it never holds it.
  auto old_windows = app.windows();
  // A failed build still closes the old windows: the user asked to leave them.
  (void)app.create_window({.label = label, .url = login_page_url(), .attributes = {}, .on_page_load = {}});
  for (auto& [_, window] : old_windows) (void)window->close();
}

}  // namespace tavrine
