#pragma once
// A secret store kept in memory, for tests of code that uses the token vault.
// Every step can be told to fail with a chosen status, items can be preset and
// inspected as raw bytes, and the store counts what was asked of it.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "secrets/secret_store.h"

namespace tavrine::secrets {

class MemorySecretStore final : public SecretStore {
public:
    // Statuses the store reports by default for its failures; the numbers are
    // those the macOS keychain uses for the same conditions.
    static constexpr Status kNoDefaultStore = -25307;
    static constexpr Status kItemNotFound = -25300;
    static constexpr Status kDuplicateItem = -25299;

    MemorySecretStore();

    // Failure injection: when set, the step fails with the given status
    // (or with the one in the matching *_status member for the bool switches).
    bool fail_open = false;
    Status open_status = kNoDefaultStore;
    bool fail_find = false;  // fails even when the item exists
    Status find_status = -25291;
    Status add_status = kStatusOk;
    Status modify_status = kStatusOk;
    Status remove_status = kStatusOk;

    // Messages the store knows; a status missing here has no message.
    std::map<Status, std::string> messages;

    // Raw access to the items, keyed by account.
    void put_raw(std::string_view account, std::string_view bytes);
    std::optional<std::string> raw(std::string_view account) const;
    std::size_t item_count() const { return m_items.size(); }

    // What was asked of the store.
    struct Calls {
        int open = 0, find = 0, add = 0, modify = 0, remove = 0, message = 0;
    };
    const Calls& calls() const { return m_calls; }
    // Items and opened stores handed out and not yet given back.
    int live_handles() const { return m_live_handles; }

    std::expected<std::unique_ptr<OpenStore>, Status> open() override;
    std::optional<std::string> message_for(Status status) override;

private:
    class Opened;
    class Item;
    std::map<std::string, std::string, std::less<>> m_items;
    Calls m_calls;
    int m_live_handles = 0;
};

}  // namespace tavrine::secrets
