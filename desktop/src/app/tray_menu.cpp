/*
 * Builds the status-bar icon from kTrayMenu and the window icon and carries out its menu items.
 * create_tray registers a callback that passes every clicked id to handle_menu, which picks a
 * helper by exact id match. Most helpers act on every open window; all of them discard the results
 * of the shell calls they make.
 */
#include "app/tray_menu.h"

#include "app/overlay.h"
#include "app/token_vault.h"
#include "app/windows.h"
#include "config.h"

namespace tavrine {
namespace {

void show_or_hide(shell::Shell& app) {
  for (auto& [_, w] : app.windows()) {
    // Each window is flipped on its own state; a window whose visibility cannot be read is treated
    // as hidden, so it is shown and focused.
    if (auto visible = w->is_visible(); visible && *visible) {
      (void)w->hide();
    } else {
      (void)w->show();
      (void)w->set_focus();
    }
  }
}

void new_window(shell::Shell& app, secrets::SecretStore& vault) {
  // Labels run "overlay-1", "overlay-2", and so on, drawn from the same counter as login windows.
  const std::string label = "overlay-" + std::to_string(take_window_number());
  auto token = load_bridge_token(vault);
  (void)app.create_window(
      {.label = label, .url = token ? overlay_url(*token) : login_page_url(), .attributes = {}, .on_page_load = {}});
}

void refresh(shell::Shell& app) {
  for (auto& [_, w] : app.windows()) {
    // A window whose address cannot be read is left as it is.
    if (auto url = w->current_url(); url && !url->empty()) (void)w->navigate(*url);
  }
}

void flip_on_top(shell::Shell& app) {
  for (auto& [_, w] : app.windows()) {
    // A window whose state cannot be read is set to not on top.
    auto on_top = w->is_always_on_top();
    (void)w->set_always_on_top(on_top ? !*on_top : false);
  }
}

void change_token(shell::Shell& app, secrets::SecretStore& vault) {
  (void)clear_bridge_token(vault);
  open_login_window(app);
}

void quit(shell::Shell& app) {
  // Falls back to exit_now with status 0 when request_exit reports false.
  if (!app.request_exit(0)) app.exit_now(0);
}

}  // namespace

shell::Result<> create_tray(shell::Shell& app, secrets::SecretStore& vault) {
  shell::StatusIconSpec spec;
  // Items keep kTrayMenu's order and ids, so the ids handle_menu compares against are the same
  // ones the menu sends.
  for (auto [id, label] : kTrayMenu) spec.items.push_back({id, label});
  spec.rgba.assign(config::kWindowIconRgba.begin(), config::kWindowIconRgba.end());
  spec.icon_size = config::kWindowIconSize;
  // vault is captured by reference, so it must outlive the status icon.
  spec.on_menu = [&vault](shell::Shell& shell, const std::string& id) { handle_menu(shell, vault, id); };
  return app.create_status_icon(std::move(spec));
}

void handle_menu(shell::Shell& app, secrets::SecretStore& vault, const std::string& id) {
  if (id == "show") {
    show_or_hide(app);
  } else if (id == "new_window") {
    new_window(app, vault);
  } else if (id == "refresh") {
    refresh(app);
  } else if (id == "on_top") {
    flip_on_top(app);
  } else if (id == "change_token") {
    change_token(app, vault);
  } else if (id == "quit") {
    quit(app);
  }
}

}  // namespace tavrine
