// Writes the login page exactly as the app delivers it (body and headers) as
// one JSON object, so other browsers can be shown the same page.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "config.h"
#include "shell/page_delivery.h"

int main() {
  auto r = tavrine::shell::answer_local_request(std::string(tavrine::config::kLocalOrigin) + "/index.html",
                                                tavrine::config::kLocalOrigin);
  nlohmann::json out{{"status", r.status}, {"headers", nlohmann::json::object()}, {"body", r.body}};
  for (auto& [name, value] : r.headers) out["headers"][name] = value;
  std::puts(out.dump().c_str());
  return r.status == 200 ? 0 : 1;
}
