/*
 * Routes a page call by its name to the token store or to the overlay hand-over, answering every
 * call it recognises through the call's responder. The two commands that take a token first check
 * the argument and reject the call when it is absent or not a string. Unrecognised names return
 * false and leave the call unanswered.
 */
#include "app/page_commands.h"

#include <string>

#include <nlohmann/json.hpp>

#include "app/overlay.h"
#include "app/token_vault.h"

namespace tavrine {
namespace {

using nlohmann::json;

// The "token" argument, or the argument error the page gets instead.
std::expected<std::string, std::string> token_argument(const shell::PageCall& call) {
  // If args is not a JSON object, find returns end(), so the call is reported as missing the
  // token.
  auto it = call.args.find("token");
  if (it == call.args.end())
    return std::unexpected("invalid args for command " + std::string(call.name) + ": missing required key token");
  // For example, a number gives "invalid args for command save_token: token must be a string, not
  // number".
  if (!it->is_string())
    return std::unexpected("invalid args for command " + std::string(call.name) +
                           ": token must be a string, not " + std::string(it->type_name()));
  return it->get<std::string>();
}

void answer(shell::Responder& r, const std::expected<void, std::string>& outcome) {
  outcome ? r.resolve(nullptr) : r.reject(outcome.error());
}

}  // namespace

bool dispatch_page_command(shell::PageCall& call, secrets::SecretStore& vault) {
  auto& r = call.responder;
  if (call.name == "save_token") {
    auto token = token_argument(call);
    // The comma expression rejects the call and then returns true, because the call has now been
    // answered.
    if (!token) return r.reject(token.error()), true;
    answer(r, save_token(vault, *token));
  } else if (call.name == "get_token") {
    auto token = load_bridge_token(vault);
    // A missing or unreadable token resolves to null rather than rejecting, so the page cannot
    // tell those cases apart.
    token ? r.resolve(*token) : r.resolve(nullptr);
  } else if (call.name == "clear_token") {
    answer(r, clear_bridge_token(vault));
  } else if (call.name == "navigate_to_overlay") {
    auto token = token_argument(call);
    if (!token) return r.reject(token.error()), true;
    navigate_to_overlay(call.window, *token);
    // Resolves even if the eval failed; that failure appears only on standard error.
    r.resolve(nullptr);
  } else {
    return false;
  }
  return true;
}

}  // namespace tavrine
