#pragma once
// The Secret Service (GNOME Keyring, KWallet, KeePassXC, …) through libsecret.
// The token item is found by its `service` and `account` attributes alone, so
// items written by other tools with the same two attributes (for example
// `secret-tool store service <id> account bridge_token`) are the same item.
#include <memory>
#include <string_view>

#include "secrets/secret_store.h"

namespace tavrine::secrets {

std::unique_ptr<SecretStore> make_libsecret_store(std::string_view service_name);

}  // namespace tavrine::secrets
