/*
 * Implements the Keychain Services and Core Foundation functions over one process-wide State:
 * items keyed by service and account, failure statuses to inject, call counters, known messages
 * and a record of misuse. Every object handed out is owned by the live map under its address, and
 * the functions look up their reference arguments there with a type check, so released or foreign
 * references are caught instead of dereferenced. Looked-up password buffers are tracked until
 * SecKeychainItemFreeContent. Within a call, argument checks come before injected failures, which
 * come before the item map; reset() empties everything between tests.
 */
#include "keychain_standin.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>

namespace {

// Base of every handed-out object: the virtual destructor lets live own objects through the base
// pointer, and it lets dynamic_cast in live_as check their kind. refs starts at 1 and nothing here
// raises it, so a single CFRelease frees an object.
struct StandinObject {
    virtual ~StandinObject() = default;
    int refs = 1;
};

}  // namespace

// These are defined outside the anonymous namespace because the header names them in its reference
// types.
struct StandinSecKeychain : StandinObject {};
struct StandinSecKeychainItem : StandinObject {
    std::string service, account;
};
struct StandinCFString : StandinObject {
    std::string utf8;
};

namespace {

using Key = std::pair<std::string, std::string>;

struct State {
    keychain_standin::Failures failures;
    keychain_standin::Calls calls;
    std::map<OSStatus, std::string> messages;
    // Keys are the exact bytes of service and account, so a prefix or a longer name is a different
    // item.
    std::map<Key, std::string> items;
    std::map<const void*, std::unique_ptr<StandinObject>> live;  // handed-out references
    std::set<void*> buffers;                                      // looked-up data not yet freed
    std::vector<std::string> misuses;
};

State& state()
{
    // Constructed on first use and shared by every call until reset assigns a fresh State.
    static State s;
    return s;
}

void misuse(std::string what)
{
    state().misuses.push_back(std::move(what));
}

template <class T>
T* hand_out(std::unique_ptr<T> object)
{
    // The address taken before the move is both the map key and the reference returned to the
    // caller.
    T* raw = object.get();
    state().live.emplace(static_cast<const void*>(raw), std::move(object));
    return raw;
}

template <class T>
T* live_as(const void* ref)
{
    auto it = state().live.find(ref);
    if (it == state().live.end())
        return nullptr;
    // Null results both for unknown addresses and for live objects of another kind, such as a
    // keychain passed where an item is expected.
    return dynamic_cast<T*>(it->second.get());
}

std::string bytes(const char* data, UInt32 length)
{
    // A zero length gives an empty string without reading data, so a null pointer with length 0 is
    // accepted.
    return length == 0 ? std::string() : std::string(data, length);
}

// The number of UTF-16 code units a UTF-8 text takes, as CFStringGetLength counts.
CFIndex utf16_length(const std::string& utf8)
{
    // Counts one unit for each byte that is not a continuation byte (10xxxxxx), plus one more for
    // each lead byte of a four-byte sequence, which needs a surrogate pair. Example: "é😀" is C3 A9
    // F0 9F 98 80; C3 and F0 count one each and F0 adds one more, giving 3.
    CFIndex units = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80)
            ++units;
        if (c >= 0xF0)
            ++units;
    }
    return units;
}

}  // namespace

extern "C" {

OSStatus SecKeychainCopyDefault(SecKeychainRef* keychain)
{
    auto& s = state();
    // Each counter goes up before any check, so rejected and failing calls are counted too.
    ++s.calls.copy_default;
    if (!keychain) {
        misuse("SecKeychainCopyDefault without an out parameter");
        return keychain_standin::kParam;
    }
    // An injected failure hands out no keychain, so there is nothing left to release.
    if (s.failures.copy_default != 0)
        return s.failures.copy_default;
    *keychain = hand_out(std::make_unique<StandinSecKeychain>());
    return 0;
}

OSStatus SecKeychainFindGenericPassword(CFTypeRef keychainOrArray, UInt32 serviceNameLength, const char* serviceName,
                                        UInt32 accountNameLength, const char* accountName, UInt32* passwordLength,
                                        void** passwordData, SecKeychainItemRef* itemRef)
{
    auto& s = state();
    ++s.calls.find;
    // The store must search the default keychain it opened, and nothing else.
    if (!live_as<StandinSecKeychain>(keychainOrArray)) {
        misuse("SecKeychainFindGenericPassword without the opened default keychain as search list");
        return keychain_standin::kParam;
    }
    if (!passwordLength || !passwordData || !itemRef) {
        misuse("SecKeychainFindGenericPassword without asking for length, data and item");
        return keychain_standin::kParam;
    }
    // The injected failure comes after the argument checks, so a call that is also malformed is
    // still recorded as misuse.
    if (s.failures.find != 0)
        return s.failures.find;
    auto it = s.items.find({bytes(serviceName, serviceNameLength), bytes(accountName, accountNameLength)});
    if (it == s.items.end())
        return keychain_standin::kItemNotFound;

    void* data = std::malloc(it->second.size() + 1);  // never a null pointer, even for empty data
    std::memcpy(data, it->second.data(), it->second.size());
    // Recorded so that FreeContent can refuse buffers it never handed out and reset can free any a
    // test leaves behind.
    s.buffers.insert(data);
    // The item keeps its own copies of service and account; modify and delete find the entry by
    // them and report an invalid item reference once that entry is gone.
    auto item = std::make_unique<StandinSecKeychainItem>();
    item->service = it->first.first;
    item->account = it->first.second;
    *passwordLength = static_cast<UInt32>(it->second.size());
    *passwordData = data;
    *itemRef = hand_out(std::move(item));
    return 0;
}

OSStatus SecKeychainAddGenericPassword(SecKeychainRef keychain, UInt32 serviceNameLength, const char* serviceName,
                                       UInt32 accountNameLength, const char* accountName, UInt32 passwordLength,
                                       const void* passwordData, SecKeychainItemRef* itemRef)
{
    auto& s = state();
    ++s.calls.add;
    if (!live_as<StandinSecKeychain>(keychain)) {
        misuse("SecKeychainAddGenericPassword on a keychain that is not the opened default one");
        return keychain_standin::kParam;
    }
    // The store must pass null here; an item reference would be one more object to release.
    if (itemRef) {
        misuse("SecKeychainAddGenericPassword asked for an item reference");
        return keychain_standin::kParam;
    }
    if (passwordLength > 0 && !passwordData) {
        misuse("SecKeychainAddGenericPassword with a length but no data");
        return keychain_standin::kParam;
    }
    if (s.failures.add != 0)
        return s.failures.add;
    Key key{bytes(serviceName, serviceNameLength), bytes(accountName, accountNameLength)};
    // An existing pair is left untouched and reported as a duplicate, whereas put_item overwrites.
    if (s.items.contains(key))
        return keychain_standin::kDuplicateItem;
    s.items.emplace(std::move(key), bytes(static_cast<const char*>(passwordData), passwordLength));
    return 0;
}

OSStatus SecKeychainItemModifyAttributesAndData(SecKeychainItemRef itemRef, const SecKeychainAttributeList* attrList,
                                                UInt32 length, const void* data)
{
    auto& s = state();
    ++s.calls.modify;
    auto* item = live_as<StandinSecKeychainItem>(itemRef);
    if (!item) {
        misuse("SecKeychainItemModifyAttributesAndData on a dead or foreign item reference");
        return keychain_standin::kInvalidItemRef;
    }
    // Only the data may change; any attribute list counts as misuse.
    if (attrList) {
        misuse("SecKeychainItemModifyAttributesAndData changed attributes");
        return keychain_standin::kParam;
    }
    if (length > 0 && !data) {
        misuse("SecKeychainItemModifyAttributesAndData with a length but no data");
        return keychain_standin::kParam;
    }
    if (s.failures.modify != 0)
        return s.failures.modify;
    auto it = s.items.find({item->service, item->account});
    if (it == s.items.end())
        return keychain_standin::kInvalidItemRef;
    it->second = bytes(static_cast<const char*>(data), length);
    return 0;
}

OSStatus SecKeychainItemDelete(SecKeychainItemRef itemRef)
{
    auto& s = state();
    ++s.calls.remove;
    auto* item = live_as<StandinSecKeychainItem>(itemRef);
    if (!item) {
        misuse("SecKeychainItemDelete on a dead or foreign item reference");
        return keychain_standin::kInvalidItemRef;
    }
    if (s.failures.remove != 0)
        return s.failures.remove;
    // The entry is removed but the reference stays live and must still be released; a second
    // delete through it finds no entry and returns kInvalidItemRef.
    return s.items.erase({item->service, item->account}) ? 0 : keychain_standin::kInvalidItemRef;
}

OSStatus SecKeychainItemFreeContent(SecKeychainAttributeList* attrList, void* data)
{
    auto& s = state();
    ++s.calls.free_content;
    // Recorded as misuse but not refused; the data buffer is still freed below.
    if (attrList)
        misuse("SecKeychainItemFreeContent with an attribute list that was never looked up");
    // A null data pointer is accepted and frees nothing.
    if (data) {
        // erase gives 0 for a pointer never handed out and for a buffer already freed, and the
        // call is refused before std::free could run on it.
        if (s.buffers.erase(data) == 0) {
            misuse("SecKeychainItemFreeContent of a buffer not handed out or already freed");
            return keychain_standin::kParam;
        }
        std::free(data);
    }
    return 0;
}

CFStringRef SecCopyErrorMessageString(OSStatus status, void* reserved)
{
    auto& s = state();
    ++s.calls.error_message;
    if (reserved)
        misuse("SecCopyErrorMessageString with a non-null reserved argument");
    auto it = s.messages.find(status);
    // Statuses without a message give null, and the caller then has nothing to release.
    if (it == s.messages.end())
        return nullptr;
    auto text = std::make_unique<StandinCFString>();
    text->utf8 = it->second;
    // The returned string is a live reference that the caller must pass to CFRelease.
    return hand_out(std::move(text));
}

void CFRelease(CFTypeRef cf)
{
    auto& s = state();
    ++s.calls.release;
    auto it = s.live.find(cf);
    if (it == s.live.end()) {
        // The real CFRelease crashes on null and on dead references.
        misuse(cf ? "CFRelease of a reference not handed out or already released" : "CFRelease(NULL)");
        return;
    }
    // With refs at 1, the first release erases the entry, and the unique_ptr then destroys the
    // object.
    if (--it->second->refs == 0)
        s.live.erase(it);
}

CFIndex CFStringGetLength(CFStringRef theString)
{
    auto* text = live_as<StandinCFString>(theString);
    if (!text) {
        misuse("CFStringGetLength on a dead string");
        return 0;
    }
    return utf16_length(text->utf8);
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding)
{
    if (encoding != kCFStringEncodingUTF8)
        misuse("CFStringGetMaximumSizeForEncoding in an encoding other than UTF-8");
    return length * 3;  // a UTF-16 unit never takes more than three UTF-8 bytes
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding)
{
    auto* text = live_as<StandinCFString>(theString);
    if (!text) {
        misuse("CFStringGetCString on a dead string");
        return 0;
    }
    if (encoding != kCFStringEncodingUTF8)
        misuse("CFStringGetCString in an encoding other than UTF-8");
    // The buffer must hold the text plus its terminating NUL, so "plain" needs 6 bytes; a smaller
    // one gets 0 and is left unwritten.
    if (!buffer || bufferSize < static_cast<CFIndex>(text->utf8.size() + 1))
        return 0;
    // The copy includes the terminator.
    std::memcpy(buffer, text->utf8.c_str(), text->utf8.size() + 1);
    return 1;
}

}  // extern "C"

namespace keychain_standin {

void reset()
{
    auto& s = state();
    // Buffers a test left unfreed are freed here, because the fresh State would lose their
    // addresses; live objects are destroyed through the map's unique_ptrs.
    for (void* buffer : s.buffers)
        std::free(buffer);
    // The assignment drops every item, counter, failure, reference and misuse record.
    s = State{};
    // The messages the keychain gives for the conditions tests meet most.
    s.messages = {
        {kItemNotFound, "The specified item could not be found in the keychain."},
        {kDuplicateItem, "The specified item already exists in the keychain."},
        {kNoDefaultKeychain, "A default keychain could not be found."},
        {kParam, "One or more parameters passed to a function were not valid."},
    };
}

Failures& failures() { return state().failures; }
std::map<OSStatus, std::string>& messages() { return state().messages; }
const Calls& calls() { return state().calls; }

// Unlike SecKeychainAddGenericPassword, this overwrites an existing entry and counts no call.
void put_item(const std::string& service, const std::string& account, const std::string& data)
{
    state().items.insert_or_assign({service, account}, data);
}

// The pointer stays valid only until that entry is changed or erased, or until reset.
const std::string* item_data(const std::string& service, const std::string& account)
{
    auto it = state().items.find({service, account});
    return it == state().items.end() ? nullptr : &it->second;
}

std::size_t item_count() { return state().items.size(); }
int live_references() { return static_cast<int>(state().live.size()); }
int unfreed_buffers() { return static_cast<int>(state().buffers.size()); }
const std::vector<std::string>& misuses() { return state().misuses; }

}  // namespace keychain_standin
