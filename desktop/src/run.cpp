// run() lives beside main(): it picks the platform backend, which the
// application library itself never links against.
#include <cstdlib>

#include "app/startup.h"
#include "config.h"

namespace tavrine {

void run() {
  auto vault = secrets::make_default_store(config::kIdentifier);
  std::exit(run_with(shell::build_application, *vault));
}

}  // namespace tavrine
