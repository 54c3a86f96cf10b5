// Micro-benchmarks of the work the app does per request and per page call.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "app/overlay.h"
#include "config.h"
#include "shell/access_rules.h"
#include "shell/bridge.h"
#include "shell/page_delivery.h"

namespace {

using namespace tavrine;

// One delivery of the login page: Brotli decompression, policy assembly,
// a fresh nonce from getrandom(2), placeholder substitution.
void BM_PageDelivery(benchmark::State& state) {
  const std::string url = std::string(config::kLocalOrigin) + "/index.html";
  for (auto _ : state) {
    auto r = shell::answer_local_request(url, config::kLocalOrigin);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PageDelivery);

// The parts of a delivery on their own, to see where its time goes.
void BM_PageDecompressOnly(benchmark::State& state) {
  const auto& table = shell::default_page_source().table;
  for (auto _ : state) {
    auto r = shell::brotli_decompress(table.front().brotli);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PageDecompressOnly);

void BM_StyleNonce(benchmark::State& state) {
  for (auto _ : state) {
    auto r = shell::random_style_nonce();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_StyleNonce);

// One access decision, for the two kinds of page a call comes from.
void BM_AccessDecision(benchmark::State& state, const char* label, std::string url) {
  static const shell::AccessRules rules = shell::AccessRules::from_config();
  for (auto _ : state) {
    bool ok = rules.allows("app.name", label, url);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK_CAPTURE(BM_AccessDecision, local_page, "main", std::string(config::kLocalOrigin) + "/index.html");
BENCHMARK_CAPTURE(BM_AccessDecision, service_subdomain, "overlay-12",
                  std::string(config::kServiceBaseUrl).replace(8, 0, "www.") +
                      "/desktop?bridge_token=abc&mode=overlay");

void BM_OverlayUrl(benchmark::State& state) {
  const std::string token = "tvr_8f3a9c2e71d04b6a9e5f0c1d2b3a4e5f/+= ünïcode";
  for (auto _ : state) {
    auto url = overlay_url(token);
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_OverlayUrl);

// What a page call costs the native side around the command itself: the
// message as the web view hands it over (JSON text), decoded and its key
// checked; the answer encoded as the reply does.
void BM_BridgeDecode(benchmark::State& state) {
  const std::string key = shell::make_invoke_key();
  const std::string message =
      nlohmann::json{{"key", key}, {"cmd", "save_token"}, {"args", {{"token", "tvr_8f3a9c2e71d04b6a9e5f0c1d"}}}}
          .dump();
  for (auto _ : state) {
    auto m = shell::decode_bridge_message(message, key);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_BridgeDecode);

void BM_BridgeEncode(benchmark::State& state) {
  const nlohmann::json value = "tvr_8f3a9c2e71d04b6a9e5f0c1d";
  for (auto _ : state) {
    nlohmann::json answer{{"ok", true}, {"value", value}};
    auto text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_BridgeEncode);

}  // namespace

BENCHMARK_MAIN();
