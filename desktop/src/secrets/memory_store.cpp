/*
 * Implements the in-memory store's open handle and item handle over the store's own map of account
 * to bytes. open() hands out an Opened that reads and writes m_items directly. find copies the
 * matching account and bytes into an Item, which modify_data and remove later cast back to reach
 * that account. Each handle raises the store's live-handle count when made and lowers it when
 * destroyed. Each step bumps its call counter before its failure check, so a failed call is still
 * counted.
 */
#include "secrets/memory_store.h"

namespace tavrine::secrets {

class MemorySecretStore::Item final : public FoundItem {
public:
    Item(MemorySecretStore& store, std::string account, std::string data)
        : m_store(store), m_account(std::move(account)), m_data(std::move(data))
    {
        // Paired with the destructor, so a test sees a handle still held as a count above zero.
        ++m_store.m_live_handles;
    }
    ~Item() override { --m_store.m_live_handles; }
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;

    std::string_view data() const override { return m_data; }
    const std::string& account() const { return m_account; }

private:
    MemorySecretStore& m_store;
    std::string m_account;
    std::string m_data;  // a copy, as a real store hands out
};

class MemorySecretStore::Opened final : public OpenStore {
public:
    explicit Opened(MemorySecretStore& store) : m_store(store) { ++m_store.m_live_handles; }
    ~Opened() override { --m_store.m_live_handles; }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;

    std::expected<std::unique_ptr<FoundItem>, Status> find(std::string_view account) override
    {
        ++m_store.m_calls.find;
        if (m_store.fail_find)
            return std::unexpected(m_store.find_status);
        auto it = m_store.m_items.find(account);
        if (it == m_store.m_items.end())
            return std::unexpected(kItemNotFound);
        return std::make_unique<Item>(m_store, it->first, it->second);
    }

    Status add(std::string_view account, std::string_view data) override
    {
        ++m_store.m_calls.add;
        // An injected add failure wins before the duplicate check, and the map is left untouched.
        if (m_store.add_status != kStatusOk)
            return m_store.add_status;
        // Like a keychain, refuse to add a second item under the same name.
        if (m_store.m_items.contains(account))
            return kDuplicateItem;
        m_store.m_items.emplace(std::string(account), std::string(data));
        return kStatusOk;
    }

    Status modify_data(FoundItem& item, std::string_view data) override
    {
        ++m_store.m_calls.modify;
        if (m_store.modify_status != kStatusOk)
            return m_store.modify_status;
        // The account is looked up again rather than trusted, so an item removed since it was
        // found gives kItemNotFound; the handle's own copy of the data is not updated.
        auto it = m_store.m_items.find(static_cast<Item&>(item).account());
        if (it == m_store.m_items.end())
            return kItemNotFound;
        it->second.assign(data);
        return kStatusOk;
    }

    Status remove(FoundItem& item) override
    {
        ++m_store.m_calls.remove;
        if (m_store.remove_status != kStatusOk)
            return m_store.remove_status;
        // erase returns 0 or 1 here, so removing the same item twice gives kItemNotFound the
        // second time.
        return m_store.m_items.erase(static_cast<Item&>(item).account()) ? kStatusOk : kItemNotFound;
    }

private:
    MemorySecretStore& m_store;
};

// find_status's default value has no entry here, so message_for gives nullopt for it unless a test
// adds one.
MemorySecretStore::MemorySecretStore()
    : messages{{kNoDefaultStore, "A default keychain could not be found."},
               {kItemNotFound, "The specified item could not be found in the keychain."},
               {kDuplicateItem, "The specified item already exists in the keychain."}}
{
}

void MemorySecretStore::put_raw(std::string_view account, std::string_view bytes)
{
    // Unlike add, this overwrites and skips the failure switches and counters, so presetting items
    // is not counted as a step.
    m_items.insert_or_assign(std::string(account), std::string(bytes));
}

std::optional<std::string> MemorySecretStore::raw(std::string_view account) const
{
    auto it = m_items.find(account);
    if (it == m_items.end())
        return std::nullopt;
    return it->second;
}

std::expected<std::unique_ptr<OpenStore>, Status> MemorySecretStore::open()
{
    ++m_calls.open;
    if (fail_open)
        return std::unexpected(open_status);
    return std::make_unique<Opened>(*this);
}

std::optional<std::string> MemorySecretStore::message_for(Status status)
{
    // Counted even when no message is known.
    ++m_calls.message;
    auto it = messages.find(status);
    if (it == messages.end())
        return std::nullopt;
    return it->second;
}

}  // namespace tavrine::secrets
