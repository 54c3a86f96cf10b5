#include "secrets/libsecret_store.h"

#include <libsecret/secret.h>

#include <map>
#include <string>

namespace tavrine::secrets {
namespace {

// RAII for the GLib and libsecret handles used here.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct ObjectListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ObjectListPtr = std::unique_ptr<GList, ObjectListFree>;

// Statuses of our own, for conditions libsecret does not report as errors.
// They are negative so that they never meet a GError code.
constexpr Status kNotFound = -1;
constexpr Status kLocked = -2;
constexpr Status kNoDefaultCollection = -3;
constexpr Status kNoSecret = -4;
constexpr Status kFailed = -5;  // a GError whose own code is zero

constexpr const char* kContentType = "text/plain";

class LibsecretStore;

class LibsecretItem final : public FoundItem {
public:
    LibsecretItem(GObjectPtr<SecretItem> item, SecretValuePtr value)
        : m_item(std::move(item)), m_value(std::move(value))
    {
    }
    std::string_view data() const override
    {
        gsize length = 0;
        const gchar* bytes = secret_value_get(m_value.get(), &length);
        return {bytes, length};
    }
    SecretItem* item() const { return m_item.get(); }

private:
    GObjectPtr<SecretItem> m_item;
    SecretValuePtr m_value;
};

class LibsecretStore final : public SecretStore {
public:
    explicit LibsecretStore(std::string_view service_name) : m_service_name(service_name) {}

    std::expected<std::unique_ptr<OpenStore>, Status> open() override;

    std::optional<std::string> message_for(Status status) override
    {
        auto it = m_messages.find(status);
        if (it == m_messages.end())
            return std::nullopt;
        return it->second;
    }

    // Turns a GError into a status and keeps its message for message_for().
    Status record(GError* raw_error)
    {
        GErrorPtr error(raw_error);
        if (!error)
            return record(kFailed, "unknown error");
        return record(error->code != 0 ? error->code : kFailed, error->message);
    }
    Status record(Status status, std::string message)
    {
        m_messages.insert_or_assign(status, std::move(message));
        return status;
    }

    const std::string& service_name() const { return m_service_name; }

private:
    std::string m_service_name;
    std::map<Status, std::string> m_messages;
};

class LibsecretOpenStore final : public OpenStore {
public:
    LibsecretOpenStore(LibsecretStore& store, GObjectPtr<SecretService> service,
                       GObjectPtr<SecretCollection> collection)
        : m_store(store), m_service(std::move(service)), m_collection(std::move(collection))
    {
    }

    std::expected<std::unique_ptr<FoundItem>, Status> find(std::string_view account) override
    {
        std::string account_text(account);
        HashTablePtr attributes = item_attributes(account_text);
        GError* error = nullptr;
        // No schema: an item is ours by its two attributes, whoever wrote it.
        ObjectListPtr found(secret_collection_search_sync(m_collection.get(), nullptr, attributes.get(),
                                                          SECRET_SEARCH_LOAD_SECRETS, nullptr, &error));
        if (error)
            return std::unexpected(m_store.record(error));
        if (!found)
            return std::unexpected(m_store.record(kNotFound, "No matching item in the default keyring"));

        GObjectPtr<SecretItem> item(SECRET_ITEM(g_object_ref(found->data)));
        SecretValuePtr value(secret_item_get_secret(item.get()));
        if (!value) {
            if (!secret_item_load_secret_sync(item.get(), nullptr, &error))
                return std::unexpected(m_store.record(error));
            value.reset(secret_item_get_secret(item.get()));
        }
        if (!value)
            return std::unexpected(m_store.record(kNoSecret, "The keyring returned no secret for the item"));
        return std::make_unique<LibsecretItem>(std::move(item), std::move(value));
    }

    Status add(std::string_view account, std::string_view data) override
    {
        std::string account_text(account);
        HashTablePtr attributes = item_attributes(account_text);
        SecretValuePtr value = make_value(data);
        GError* error = nullptr;
        // The service name doubles as the label, which is what a keychain
        // shows for a generic password added without one. Replacing (rather
        // than adding beside) an item with the same attributes keeps a single
        // token item even when the lookup before this failed for another reason.
        GObjectPtr<SecretItem> item(secret_item_create_sync(m_collection.get(), nullptr, attributes.get(),
                                                            m_store.service_name().c_str(), value.get(),
                                                            SECRET_ITEM_CREATE_REPLACE, nullptr, &error));
        if (!item)
            return m_store.record(error);
        return kStatusOk;
    }

    Status modify_data(FoundItem& item, std::string_view data) override
    {
        SecretValuePtr value = make_value(data);
        GError* error = nullptr;
        if (!secret_item_set_secret_sync(static_cast<LibsecretItem&>(item).item(), value.get(), nullptr, &error))
            return m_store.record(error);
        return kStatusOk;
    }

    Status remove(FoundItem& item) override
    {
        GError* error = nullptr;
        if (!secret_item_delete_sync(static_cast<LibsecretItem&>(item).item(), nullptr, &error))
            return m_store.record(error);
        return kStatusOk;
    }

private:
    // The table borrows `account` and the store's service name: both outlive it.
    HashTablePtr item_attributes(const std::string& account) const
    {
        HashTablePtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
        g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                            const_cast<char*>(m_store.service_name().c_str()));
        g_hash_table_insert(attributes.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
        return attributes;
    }

    // Always the binary form: the bytes are kept exactly, NULs and all.
    static SecretValuePtr make_value(std::string_view data)
    {
        return SecretValuePtr(secret_value_new(data.empty() ? "" : data.data(),
                                               static_cast<gssize>(data.size()), kContentType));
    }

    LibsecretStore& m_store;
    GObjectPtr<SecretService> m_service;
    GObjectPtr<SecretCollection> m_collection;
};

std::expected<std::unique_ptr<OpenStore>, Status> LibsecretStore::open()
{
    GError* error = nullptr;
    GObjectPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!service)
        return std::unexpected(record(error));

    GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
    if (error)
        return std::unexpected(record(error));
    if (!collection)
        return std::unexpected(record(kNoDefaultCollection, "There is no default keyring"));

    // A search in a locked collection quietly finds nothing, which would read
    // as "no token" and make a save add a second item; so a locked keyring is
    // unlocked first (the service may ask the user), or not used at all.
    if (secret_collection_get_locked(collection.get())) {
        GList* to_unlock = g_list_append(nullptr, collection.get());
        GList* unlocked = nullptr;
        secret_service_unlock_sync(service.get(), to_unlock, nullptr, &unlocked, &error);
        g_list_free(to_unlock);
        ObjectListPtr unlocked_owner(unlocked);
        GErrorPtr unlock_error(error);
        if (!unlocked) {  // the list names what the service did unlock
            std::string message = "The default keyring is locked";
            if (unlock_error)
                message += std::string(" (") + unlock_error->message + ")";
            return std::unexpected(record(kLocked, std::move(message)));
        }
    }
    return std::make_unique<LibsecretOpenStore>(*this, std::move(service), std::move(collection));
}

}  // namespace

std::unique_ptr<SecretStore> make_libsecret_store(std::string_view service_name)
{
    return std::make_unique<LibsecretStore>(service_name);
}

#if !defined(__APPLE__)
std::unique_ptr<SecretStore> make_default_store(std::string_view service_name)
{
    return make_libsecret_store(service_name);
}
#endif

}  // namespace tavrine::secrets
