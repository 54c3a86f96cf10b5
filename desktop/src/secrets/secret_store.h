#pragma once
// A small interface over the platform's secret store, shaped after the steps
// the token vault takes: open the default store, look an item up, add an item,
// replace an item's data, delete an item, and turn a status into a message.
// The vault's algorithm is written once over it (app/token_vault.cpp); each
// backend only translates these steps into its own calls.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrine::secrets {

// A store status code: zero is success, anything else a failure. It is a
// signed 32-bit number because that is what the macOS keychain reports, and
// other stores map their own error codes onto it.
using Status = std::int32_t;
inline constexpr Status kStatusOk = 0;

// A looked-up item. It owns whatever the store handed out for it (the item
// reference and its data); destroying it gives both back to the store.
class FoundItem {
public:
    virtual ~FoundItem() = default;
    // The item's data, byte for byte, as the store returned it.
    virtual std::string_view data() const = 0;
};

// The opened default store. Destroying it releases the store itself.
// Items are named by an account within the service the store was made for.
class OpenStore {
public:
    virtual ~OpenStore() = default;
    // Finds the item of `account` together with its data. Any failure,
    // a missing item included, is a non-zero status.
    virtual std::expected<std::unique_ptr<FoundItem>, Status> find(std::string_view account) = 0;
    // Adds a new item of `account` holding `data`.
    virtual Status add(std::string_view account, std::string_view data) = 0;
    // Replaces the data of a found item in place, leaving its attributes alone.
    virtual Status modify_data(FoundItem& item, std::string_view data) = 0;
    // Deletes a found item.
    virtual Status remove(FoundItem& item) = 0;
};

// The user's secret store for one service name (the application identifier).
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // Opens the user's default store (keychain or collection).
    virtual std::expected<std::unique_ptr<OpenStore>, Status> open() = 0;
    // The store's own message for a status it reported, if it has one.
    virtual std::optional<std::string> message_for(Status status) = 0;
};

// The platform's store: the keychain on Apple systems, the Secret Service
// (through libsecret) elsewhere.
std::unique_ptr<SecretStore> make_default_store(std::string_view service_name);

}  // namespace tavrine::secrets
