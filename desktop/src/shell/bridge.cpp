/*
 * Checks and routes page calls. decode_bridge_message compares the message's key before anything
 * else, then bounds nesting and unpacks the args text into an object. Bridge::handle leaves
 * bad-key calls unanswered and rejects malformed or refused ones. It offers the rest in turn to
 * the command handler, the first plug-in whose prefix matches and the backend operations, and
 * rejects the name when none takes it. make_invoke_key makes the key that script() seals into the
 * page.
 */
#include "shell/bridge.h"

#include <sys/random.h>

#include <array>
#include <cstdio>
#include <stdexcept>

#include "shell/bridge_script.h"
#include "shell/json_depth.h"

namespace tavrine::shell {

bool same_key(std::string_view a, std::string_view b) {
  // Constant time in the key's length: a page learns nothing from timing.
  if (a.size() != b.size()) return false;
  // XOR of two differing bytes sets some bit and OR keeps it, so diff stays zero only when every
  // byte matches; for example "ab" against "ac" leaves 0x01. The loop has no early exit.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string make_invoke_key() {
  std::array<unsigned char, 16> bytes{};
  size_t got = 0;
  // getrandom may fill fewer bytes than asked, so the loop resumes at `got` until all 16 are set.
  // An interrupted call is retried, and any other failure throws.
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("the OS random source failed");
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  // High nibble first: byte 0xA7 becomes "a7", so 16 bytes give 32 lowercase hex digits.
  for (unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

std::expected<BridgeMessage, DecodeFailure> decode_bridge_message(std::string_view json_text,
                                                                  std::string_view expected_key) {
  // Parsed without exceptions. Text that is not JSON yields a discarded value, which is not an
  // object, so it is handled like a missing key and goes unanswered.
  nlohmann::json msg = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!msg.is_object() || !msg.contains("key") || !msg["key"].is_string() ||
      !same_key(msg["key"].get_ref<const std::string&>(), expected_key)) {
    return std::unexpected(DecodeFailure{DecodeError::BadKey, "invalid invoke key"});
  }
  // The top-level object is one level; the arguments get the rest. Checked
  // once the key is known good, so a page without it learns nothing here.
  if (json_nesting_depth(json_text) > kMaxJsonDepth)
    return std::unexpected(DecodeFailure{DecodeError::BadMessage, "invoke: the arguments are nested too deeply"});
  BridgeMessage out;
  out.key = msg["key"].get<std::string>();
  if (!msg.contains("cmd") || !msg["cmd"].is_string())
    return std::unexpected(DecodeFailure{DecodeError::BadMessage, "invoke: the command name must be a string"});
  out.name = msg["cmd"].get<std::string>();
  // Absent or null args leave the default empty object. A string is parsed as JSON text, an object
  // is taken as is, and anything else is refused below.
  if (msg.contains("args") && !msg["args"].is_null()) {
    nlohmann::json args = std::move(msg["args"]);
    // The bridge sends the arguments as JSON text; they nest below the
    // message, so the same bound holds for the two together.
    if (args.is_string()) {
      const std::string text = args.get<std::string>();
      // This uses >= where the whole message uses >. The parsed text sits one level under the
      // message, so text nested exactly kMaxJsonDepth deep would end up one level past the bound.
      if (json_nesting_depth(text) >= kMaxJsonDepth)
        return std::unexpected(DecodeFailure{DecodeError::BadMessage, "invoke: the arguments are nested too deeply"});
      args = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
      if (args.is_discarded())
        return std::unexpected(DecodeFailure{DecodeError::BadMessage, "invoke: the arguments are not valid JSON"});
    }
    if (!args.is_object())
      return std::unexpected(DecodeFailure{DecodeError::BadMessage, "invoke: the arguments must be an object"});
    out.args = std::move(args);
  }
  return out;
}

Bridge::Bridge(AccessRules rules, std::string key, CommandHandler commands, std::vector<Plugin> plugins,
               OperationHandler operations)
    : m_rules(std::move(rules)),
      m_key(std::move(key)),
      m_commands(std::move(commands)),
      m_plugins(std::move(plugins)),
      m_operations(std::move(operations)) {}

std::string Bridge::script() const { return bridge_script(m_key); }

void Bridge::handle(std::string_view message_json, Shell& app, Window& window, std::string_view page_url,
                    Responder& responder) const {
  auto msg = decode_bridge_message(message_json, m_key);
  if (!msg) {
    if (msg.error().kind == DecodeError::BadKey) {
      // Never answered; the line names neither key.
      std::fprintf(stderr, "[tavrine] invalid invoke key: call from window %s dropped\n", window.label().c_str());
      return;
    }
    responder.reject(msg.error().reason);
    return;
  }
  const std::string& name = msg->name;
  // Decided on the full name before any handler runs, so a refused call reaches neither the
  // command handler, the plug-ins nor the operations.
  if (!m_rules.allows(name, window.label(), page_url)) {
    responder.reject(AccessRules::refusal(name));
    return;
  }
  if (m_commands) {
    PageCall call{name, msg->args, app, window, responder};
    if (m_commands(call)) return;
  }
  for (const Plugin& plugin : m_plugins) {
    // The first plug-in whose prefix matches answers, even with an error, and it gets the name
    // without the prefix: "store.get" under "store." becomes "get".
    if (name.starts_with(plugin.prefix)) {
      auto result = plugin.call(window, std::string_view(name).substr(plugin.prefix.size()), msg->args);
      result ? responder.resolve(*result) : responder.reject(result.error());
      return;
    }
  }
  if (m_operations) {
    // nullopt means the backend has no operation by that name, and the call falls to the final
    // rejection. A present Result is resolved or rejected.
    if (auto result = m_operations(app, window, name, msg->args)) {
      *result ? responder.resolve(**result) : responder.reject(result->error());
      return;
    }
  }
  responder.reject(name + " is not available in this version of Tavrine");
}

}  // namespace tavrine::shell
