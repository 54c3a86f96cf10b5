// The script bridge: the one way pages reach the application. Each call carries
// the per-start invoke key, is decided by the access rules, and then goes to
// the application's command handler, a plug-in or a shell operation.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/access_rules.h"
#include "shell/app_builder.h"
#include "shell/bridge_script.h"
#include "shell/shell.h"

namespace tavrine::shell {

// 128 bits from the OS random source, as 32 hex digits. Throws if the random
// source fails: there is no safe key to fall back on.
std::string make_invoke_key();

// Compares invoke keys in time that depends only on their length.
bool same_key(std::string_view a, std::string_view b);

// A page call as the bridge posts it: {key, cmd, args}, where args is the JSON
// text of an object (an object itself is taken too).
struct BridgeMessage {
  std::string key;
  std::string name;
  nlohmann::json args = nlohmann::json::object();
};

enum class DecodeError {
  BadKey,        // no key, or not the current one: the call is dropped unanswered
  BadMessage,    // right key, but the call is malformed: rejected
};

struct DecodeFailure {
  DecodeError kind;
  std::string reason;
};

// Decodes a page message {key, cmd, args} and checks its key.
std::expected<BridgeMessage, DecodeFailure> decode_bridge_message(std::string_view json_text,
                                                                  std::string_view expected_key);

// A shell operation of the backend; nullopt when the backend has none by that name.
using OperationHandler = std::function<std::optional<Result<nlohmann::json>>(
    Shell& app, Window& window, std::string_view name, const nlohmann::json& args)>;

class Bridge {
 public:
  Bridge(AccessRules rules, std::string key, CommandHandler commands, std::vector<Plugin> plugins,
         OperationHandler operations);

  const std::string& key() const { return m_key; }
  const AccessRules& rules() const { return m_rules; }

  // The script injected at document start into every top frame.
  std::string script() const;

  // Handles one message from `window`, whose web view shows `page_url` now.
  void handle(std::string_view message_json, Shell& app, Window& window, std::string_view page_url,
              Responder& responder) const;

 private:
  AccessRules m_rules;
  std::string m_key;
  CommandHandler m_commands;
  std::vector<Plugin> m_plugins;
  OperationHandler m_operations;
};



}  // namespace tavrine::shell
