/*
 * Implements the secret store over Keychain Services generic passwords. KeychainStore::open copies
 * the default keychain into a KeychainOpenStore, which finds, adds, rewrites and deletes items
 * keyed by the store's service name and an account; find hands back a KeychainItem that holds the
 * item reference and its data. Failures travel as raw OSStatus codes, which message_for turns into
 * UTF-8 text, and every byte count is checked against 32 bits before it is passed on.
 */
#include "secrets/keychain_store.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "secrets/keychain_api.h"

namespace tavrine::secrets {
namespace {

// Every reference the keychain hands out is released exactly once, on every
// path, by owning it from the moment it arrives.
struct CfRelease {
    void operator()(const void* ref) const { CFRelease(ref); }
};
// CfPtr<SecKeychainRef> owns the object that the Ref pointer type points to, and releases it with
// CFRelease when it goes out of scope.
template <class Ref>
using CfPtr = std::unique_ptr<std::remove_pointer_t<Ref>, CfRelease>;

// errSecParam: what the keychain itself says of an argument it cannot take.
constexpr OSStatus kParamError = -50;

// Byte counts cross into the keychain as 32-bit unsigned numbers.
bool fits_u32(std::string_view bytes)
{
    // On 64-bit builds a length above 4294967295 is refused here rather than cut short by the
    // casts below.
    return bytes.size() <= std::numeric_limits<UInt32>::max();
}

class KeychainItem final : public FoundItem {
public:
    // Takes ownership of both the item reference and the data buffer that the lookup returned.
    KeychainItem(SecKeychainItemRef item, void* data, UInt32 length) : m_item(item), m_data(data), m_length(length) {}
    ~KeychainItem() override
    {
        // The looked-up data belongs to the keychain and goes back to it.
        if (m_data)
            SecKeychainItemFreeContent(nullptr, m_data);
    }
    // A copy would free the same data twice.
    KeychainItem(const KeychainItem&) = delete;
    KeychainItem& operator=(const KeychainItem&) = delete;

    std::string_view data() const override
    {
        // A zero length yields an empty view without reading the data pointer at all.
        return m_length == 0 ? std::string_view() : std::string_view(static_cast<const char*>(m_data), m_length);
    }
    // Borrowed: the reference stays owned by m_item.
    SecKeychainItemRef ref() const { return m_item.get(); }

private:
    CfPtr<SecKeychainItemRef> m_item;
    void* m_data;
    UInt32 m_length;
};

class KeychainOpenStore final : public OpenStore {
public:
    KeychainOpenStore(SecKeychainRef keychain, const std::string& service_name)
        : m_keychain(keychain), m_service_name(service_name)
    {
    }

    std::expected<std::unique_ptr<FoundItem>, Status> find(std::string_view account) override
    {
        // Too-long names are refused with errSecParam before the keychain is called.
        if (!fits_u32(m_service_name) || !fits_u32(account))
            return std::unexpected(kParamError);
        UInt32 length = 0;
        void* data = nullptr;
        SecKeychainItemRef item = nullptr;
        // The default keychain alone is the search list: the item is looked
        // for nowhere else.
        const OSStatus status = SecKeychainFindGenericPassword(
            m_keychain.get(), static_cast<UInt32>(m_service_name.size()), m_service_name.data(),
            static_cast<UInt32>(account.size()), account.data(), &length, &data, &item);
        // Any nonzero status goes back to the caller as is; token_vault's look_up treats every
        // such code as "no item".
        if (status != 0)
            return std::unexpected(status);
        return std::make_unique<KeychainItem>(item, data, length);
    }

    Status add(std::string_view account, std::string_view data) override
    {
        if (!fits_u32(m_service_name) || !fits_u32(account) || !fits_u32(data))
            return kParamError;
        // The final null asks for no item reference back, so nothing has to be released
        // afterwards.
        return SecKeychainAddGenericPassword(m_keychain.get(), static_cast<UInt32>(m_service_name.size()),
                                             m_service_name.data(), static_cast<UInt32>(account.size()),
                                             account.data(), static_cast<UInt32>(data.size()), data.data(),
                                             nullptr);
    }

    Status modify_data(FoundItem& item, std::string_view data) override
    {
        if (!fits_u32(data))
            return kParamError;
        // The null attribute list leaves the attributes alone and replaces only the data; item
        // must be one that this store's find returned.
        return SecKeychainItemModifyAttributesAndData(static_cast<KeychainItem&>(item).ref(), nullptr,
                                                      static_cast<UInt32>(data.size()), data.data());
    }

    Status remove(FoundItem& item) override
    {
        // After deletion, the item's reference is still released by its destructor.
        return SecKeychainItemDelete(static_cast<KeychainItem&>(item).ref());
    }

private:
    CfPtr<SecKeychainRef> m_keychain;
    // A reference to the KeychainStore's own name, so this object must not outlive the store that
    // opened it.
    const std::string& m_service_name;
};

// A CFString's text as UTF-8.
std::optional<std::string> to_utf8(CFStringRef text)
{
    // The maximum UTF-8 size plus one byte for the terminator; on overflow the size function
    // returns kCFNotFound (-1), which makes capacity 0 and ends with nullopt.
    const CFIndex capacity = CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8) + 1;
    if (capacity <= 0)
        return std::nullopt;
    std::string buffer(static_cast<std::size_t>(capacity), '\0');
    if (!CFStringGetCString(text, buffer.data(), capacity, kCFStringEncodingUTF8))
        return std::nullopt;
    // Shrinks the buffer to the text actually written, dropping the unused zero bytes.
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
}

class KeychainStore final : public SecretStore {
public:
    explicit KeychainStore(std::string_view service_name) : m_service_name(service_name) {}

    std::expected<std::unique_ptr<OpenStore>, Status> open() override
    {
        SecKeychainRef keychain = nullptr;
        // On success the copied reference belongs to the caller and is handed straight to
        // KeychainOpenStore; on failure there is nothing to release.
        const OSStatus status = SecKeychainCopyDefault(&keychain);
        if (status != 0)
            return std::unexpected(status);
        return std::make_unique<KeychainOpenStore>(keychain, m_service_name);
    }

    std::optional<std::string> message_for(Status status) override
    {
        // A Copy call, so the string is owned here and released when message leaves scope.
        CfPtr<CFStringRef> message(SecCopyErrorMessageString(status, nullptr));
        if (!message)
            return std::nullopt;
        return to_utf8(message.get());
    }

private:
    std::string m_service_name;
};

}  // namespace

std::unique_ptr<SecretStore> make_keychain_store(std::string_view service_name)
{
    return std::make_unique<KeychainStore>(service_name);
}

#if defined(__APPLE__) && !defined(TAVRINE_KEYCHAIN_STANDIN)
// Compiled only for Apple targets built without TAVRINE_KEYCHAIN_STANDIN.
std::unique_ptr<SecretStore> make_default_store(std::string_view service_name)
{
    return make_keychain_store(service_name);
}
#endif

}  // namespace tavrine::secrets
