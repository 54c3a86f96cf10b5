// The bridge's message decoder and the whole path of a page call behind it:
// invoke key, command name, arguments, access decision, page commands.
//
// Properties:
// - the decoder accepts a message only if its "key" is exactly the expected
//   key, and then gives back that key, the "cmd" string and an object of
//   arguments; keys one character off, cut short, extended or of another type
//   are always refused as a bad key;
// - a call with a wrong key gets no answer and changes nothing;
// - a call with the right key gets exactly one answer;
// - a call the access rules refuse is rejected with the fixed refusal text and
//   touches neither the stored token nor the window;
// - the stored token is never in an answer to a page the rules do not admit;
// - the token is stored or removed only by an admitted save_token or clear_token.
#include <fuzzer/FuzzedDataProvider.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/page_commands.h"
#include "check.h"
#include "config.h"
#include "fakes/fake_shell.h"
#include "secrets/memory_store.h"
#include "shell/bridge.h"

using nlohmann::json;
namespace shell = tavrine::shell;

namespace {

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kAccount = "bridge_token";
constexpr std::string_view kStored = "stored-secret-token-\xE2\x9C\x93";

struct Recorder : shell::Responder {
  void resolve(const json& v) override { answers.push_back({true, v}); }
  void reject(const json& v) override { answers.push_back({false, v}); }
  std::vector<std::pair<bool, json>> answers;
};

// A dropped call writes one line to standard error; millions of them would
// bury the fuzzer's own report, so they go to /dev/null while a call runs.
class QuietStderr {
 public:
  QuietStderr() : m_saved(dup(STDERR_FILENO)) {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDERR_FILENO);
      close(null);
    }
  }
  ~QuietStderr() {
    if (m_saved >= 0) {
      dup2(m_saved, STDERR_FILENO);
      close(m_saved);
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int m_saved;
};

std::string describe(std::string_view text) { return std::string(text.substr(0, 400)); }

// Keys that differ from the expected one in the ways a guessing page would try.
std::vector<std::string> wrong_keys() {
  std::string k(kKey);
  std::vector<std::string> out = {"", k.substr(0, k.size() - 1), k + "0", k + std::string(1, '\0'),
                                  std::string(1, '\0') + k.substr(1)};
  std::string upper = k;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  out.push_back(upper);
  for (size_t i : {size_t{0}, k.size() / 2, k.size() - 1}) {
    std::string flipped = k;
    flipped[i] = flipped[i] == 'f' ? 'e' : 'f';
    out.push_back(flipped);
  }
  return out;
}

void check_decoder(std::string_view text) {
  auto msg = shell::decode_bridge_message(text, kKey);
  json parsed = json::parse(text, nullptr, false);
  if (msg) {
    FUZZ_CHECK(msg->key == kKey, describe(text));
    FUZZ_CHECK(parsed.is_object() && parsed.contains("key") && parsed["key"] == std::string(kKey), describe(text));
    FUZZ_CHECK(parsed.contains("cmd") && parsed["cmd"] == msg->name, describe(text));
    FUZZ_CHECK(msg->args.is_object(), describe(text));
  }
  for (const std::string& wrong : wrong_keys()) {
    auto other = shell::decode_bridge_message(text, wrong);
    if (other) {
      FUZZ_CHECK(other->key == wrong, describe(text));
      FUZZ_CHECK(parsed["key"] == wrong, describe(text));
    }
  }
}

json json_value(FuzzedDataProvider& in, int depth = 0) {
  switch (in.ConsumeIntegralInRange(0, depth > 3 ? 4 : 6)) {
    case 0: return nullptr;
    case 1: return in.ConsumeBool();
    case 2: return in.ConsumeIntegral<int64_t>();
    case 3: return in.ConsumeFloatingPoint<double>();
    case 4: return in.ConsumeRandomLengthString(32);
    case 5: {
      json a = json::array();
      for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) a.push_back(json_value(in, depth + 1));
      return a;
    }
    default: {
      json o = json::object();
      for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
        o[in.ConsumeRandomLengthString(8)] = json_value(in, depth + 1);
      return o;
    }
  }
}

template <class T>
const T& pick(FuzzedDataProvider& in, const std::vector<T>& from) {
  return from[in.ConsumeIntegralInRange<size_t>(0, from.size() - 1)];
}

void check_call(FuzzedDataProvider& in) {
  static const std::vector<std::string> kNames = {
      "get_token", "save_token", "clear_token", "navigate_to_overlay", "GET_TOKEN", "get_token ",
      "window.show", "window.set_size", "store.get", "webview.create", ""};
  static const std::vector<std::string> kLabels = {"main", "login-1", "login-", "overlay-7", "main2", "Main",
                                                   "settings", ""};
  const std::string host(tavrine::config::kServiceHost);
  const std::vector<std::string> pages = {std::string(tavrine::config::kLocalOrigin) + "/index.html",
                                          "https://" + host + "/desktop?bridge_token=x&mode=overlay",
                                          "https://a.b." + host + "/",
                                          "http://" + host + "/",
                                          "https://" + host + ":8443/",
                                          "https://evil" + host + "/",
                                          "https://" + host + ".evil.test/",
                                          "https://evil.test/#" + host,
                                          "about:blank"};

  json message = json::object();
  const int key_kind = in.ConsumeIntegralInRange(0, 3);
  const bool right_key = key_kind == 0;
  if (key_kind == 0) message["key"] = kKey;
  if (key_kind == 1) message["key"] = pick(in, wrong_keys());
  if (key_kind == 2) message["key"] = json_value(in);
  if (key_kind == 2 && message["key"] == std::string(kKey)) return;  // the fuzzer guessed it; nothing to learn

  const int name_kind = in.ConsumeIntegralInRange(0, 2);
  if (name_kind == 0) message["cmd"] = pick(in, kNames);
  if (name_kind == 1) message["cmd"] = json_value(in);
  const bool name_ok = message.contains("cmd") && message["cmd"].is_string();

  const int args_kind = in.ConsumeIntegralInRange(0, 3);
  if (args_kind == 0) message["args"] = {{"token", in.ConsumeRandomLengthString(24)}};
  if (args_kind == 1) message["args"] = json_value(in);
  if (args_kind == 2) message["args"] = nullptr;
  const bool args_ok = !message.contains("args") || message["args"].is_null() || message["args"].is_object();

  const std::string label = in.ConsumeBool() ? pick(in, kLabels) : in.ConsumeRandomLengthString(16);
  const std::string page = in.ConsumeBool() ? pick(in, pages) : in.ConsumeRandomLengthString(64);

  tavrine::secrets::MemorySecretStore vault;
  vault.put_raw(kAccount, kStored);
  tavrine::testing::FakeShell app;
  FUZZ_CHECK(app.create_window({.label = label, .url = page}).has_value(), label);
  auto window = app.window(label);
  std::vector<std::string> operations;
  shell::Bridge bridge(
      shell::AccessRules::from_config(), std::string(kKey),
      [&vault](shell::PageCall& c) { return tavrine::dispatch_page_command(c, vault); }, {},
      [&operations](shell::Shell&, shell::Window&, std::string_view name,
                    const json&) -> std::optional<shell::Result<json>> {
        operations.emplace_back(name);
        return std::nullopt;
      });

  const std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
  message = json::parse(text);  // what the bridge sees, invalid UTF-8 replaced
  Recorder r;
  {
    QuietStderr quiet;
    bridge.handle(text, app, *window, page, r);
  }

  const std::string detail = text + " | " + label + " | " + page;
  const bool changed = vault.raw(kAccount) != std::optional<std::string>(kStored);
  if (!right_key) {
    FUZZ_CHECK(r.answers.empty(), detail);
    FUZZ_CHECK(!changed && window->scripts.empty() && operations.empty(), detail);
    return;
  }
  FUZZ_CHECK(r.answers.size() == 1, detail);
  if (!name_ok || !args_ok) {
    FUZZ_CHECK(!r.answers[0].first && !changed && window->scripts.empty(), detail);
    return;
  }
  const std::string name = message["cmd"];
  const auto& rules = bridge.rules();
  const bool admitted = rules.window_admitted(label) && rules.page_admitted(page);
  if (!rules.allows(name, label, page)) {
    FUZZ_CHECK(r.answers[0] == std::make_pair(false, json(shell::AccessRules::refusal(name))), detail);
    FUZZ_CHECK(!changed && window->scripts.empty() && operations.empty(), detail);
  }
  if (!admitted && text.find("stored-secret-token") == std::string::npos) {
    FUZZ_CHECK(r.answers[0].second.dump().find("stored-secret-token") == std::string::npos, detail);
  }
  if (changed) FUZZ_CHECK(admitted && (name == "save_token" || name == "clear_token"), detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0 && data[0] % 2 == 0) {
    check_decoder(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
  }
  FuzzedDataProvider in(data, size);
  in.ConsumeIntegral<uint8_t>();
  check_call(in);
  return 0;
}
