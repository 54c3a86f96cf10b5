#pragma once
// An in-memory stand-in for the few Keychain Services and Core Foundation
// calls the keychain store makes, so that the store compiles and is tested on
// machines without them. The declarations are ours, written from the calls'
// documented behaviour; the stand-in also checks how they are used: every
// reference must be released once, every looked-up buffer freed once.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

using OSStatus = std::int32_t;
using UInt32 = std::uint32_t;
using CFIndex = long;
using Boolean = unsigned char;
using CFStringEncoding = UInt32;
using CFTypeRef = const void*;
using CFStringRef = const struct StandinCFString*;
using SecKeychainRef = struct StandinSecKeychain*;
using SecKeychainItemRef = struct StandinSecKeychainItem*;
struct SecKeychainAttributeList;

inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

extern "C" {
OSStatus SecKeychainCopyDefault(SecKeychainRef* keychain);
OSStatus SecKeychainFindGenericPassword(CFTypeRef keychainOrArray, UInt32 serviceNameLength, const char* serviceName,
                                        UInt32 accountNameLength, const char* accountName, UInt32* passwordLength,
                                        void** passwordData, SecKeychainItemRef* itemRef);
OSStatus SecKeychainAddGenericPassword(SecKeychainRef keychain, UInt32 serviceNameLength, const char* serviceName,
                                       UInt32 accountNameLength, const char* accountName, UInt32 passwordLength,
                                       const void* passwordData, SecKeychainItemRef* itemRef);
OSStatus SecKeychainItemModifyAttributesAndData(SecKeychainItemRef itemRef, const SecKeychainAttributeList* attrList,
                                                UInt32 length, const void* data);
OSStatus SecKeychainItemDelete(SecKeychainItemRef itemRef);
OSStatus SecKeychainItemFreeContent(SecKeychainAttributeList* attrList, void* data);
CFStringRef SecCopyErrorMessageString(OSStatus status, void* reserved);
void CFRelease(CFTypeRef cf);
CFIndex CFStringGetLength(CFStringRef theString);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
}

// Control and inspection of the stand-in, for tests.
namespace keychain_standin {

inline constexpr OSStatus kItemNotFound = -25300;
inline constexpr OSStatus kDuplicateItem = -25299;
inline constexpr OSStatus kNoDefaultKeychain = -25307;
inline constexpr OSStatus kInvalidItemRef = -25304;
inline constexpr OSStatus kParam = -50;

struct Failures {
    OSStatus copy_default = 0;
    OSStatus find = 0;  // returned even when the item exists
    OSStatus add = 0;
    OSStatus modify = 0;
    OSStatus remove = 0;
};

struct Calls {
    int copy_default = 0, find = 0, add = 0, modify = 0, remove = 0, free_content = 0, error_message = 0,
        release = 0;
};

// Back to an empty keychain with no failures, the usual messages, no
// references outstanding and no recorded misuse.
void reset();
Failures& failures();
// Messages SecCopyErrorMessageString knows; other statuses have none.
std::map<OSStatus, std::string>& messages();
const Calls& calls();

// Items of the default keychain, by service and account.
void put_item(const std::string& service, const std::string& account, const std::string& data);
const std::string* item_data(const std::string& service, const std::string& account);
std::size_t item_count();

// References handed out and not yet released, looked-up buffers not yet
// freed, and every misuse seen (release of a dead reference, wrong search
// list, a double free, a request the store should not make, …).
int live_references();
int unfreed_buffers();
const std::vector<std::string>& misuses();

}  // namespace keychain_standin
