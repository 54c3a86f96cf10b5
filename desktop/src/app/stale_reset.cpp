/*
 * Lets the main window detect a stale token: its load hook watches for finished loads of the
 * service's login address and then clears the stored token and opens a fresh login window, which
 * closes the old windows.
 */
#include "app/stale_reset.h"

#include <cstdio>
#include <string>

#include "app/token_vault.h"
#include "app/windows.h"
#include "config.h"

namespace tavrine {

bool is_service_login_page(std::string_view url) {
  // Built once, on first use; "/login?x" and "/loginfoo" after the base address both match.
  static const std::string prefix = std::string(config::kServiceBaseUrl) + "/login";
  return url.starts_with(prefix);
}

shell::PageLoadHook stale_token_hook(shell::Shell& app, secrets::SecretStore& vault) {
  return [&app, &vault](shell::Window&, const std::string& url, shell::LoadEvent event) {
    if (event == shell::LoadEvent::Finished && is_service_login_page(url)) reset_to_login(app, vault);
  };
}

void reset_to_login(shell::Shell& app, secrets::SecretStore& vault) {
  std::fputs("[tavrine] stale token \u2014 resetting to login\n", stderr);
  (void)clear_bridge_token(vault);
  open_login_window(app);
}

}  // namespace tavrine
