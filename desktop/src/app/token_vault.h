// desktop/src/app/token_vault.h
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include "secrets/secret_store.h"
namespace tavrine {
// Rewrites the existing item, or adds one when none is found.
std::expected<void, std::string> save_token(secrets::SecretStore& store, std::string_view token);
// Empty when the store cannot be opened, no item exists, or its bytes are not valid UTF-8.
std::optional<std::string> load_bridge_token(secrets::SecretStore& store);
// Fails only when the store cannot be opened.
std::expected<void, std::string> clear_bridge_token(secrets::SecretStore& store);
}
