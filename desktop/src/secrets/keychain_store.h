#pragma once
// The user's default macOS keychain, through Keychain Services. The token item
// is a generic password named by the service name and an account.
#include <memory>
#include <string_view>

#include "secrets/secret_store.h"

namespace tavrine::secrets {

std::unique_ptr<SecretStore> make_keychain_store(std::string_view service_name);

}  // namespace tavrine::secrets
