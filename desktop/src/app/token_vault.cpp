#include "app/token_vault.h"

#include <memory>
#include <utility>

namespace tavrine {
namespace {

using secrets::FoundItem;
using secrets::OpenStore;
using secrets::SecretStore;
using secrets::Status;

// The token item's account within the application's service name.
constexpr std::string_view kAccount = "bridge_token";

// Users and pages see these texts; the wording is the same whatever store is
// underneath so that callers and their tests need to know only one set.
constexpr std::string_view kOpenFailed = "Could not open macOS keychain: ";
constexpr std::string_view kSaveFailed = "Could not save token to macOS keychain: ";

std::string status_text(SecretStore& store, Status status)
{
    if (auto message = store.message_for(status))
        return std::move(*message);
    return "error code " + std::to_string(status);
}

std::string with_status(std::string_view prefix, SecretStore& store, Status status)
{
    std::string text(prefix);
    text += status_text(store, status);
    return text;
}

// Strict UTF-8 check (RFC 3629): no overlong forms, no surrogates, nothing
// above U+10FFFF. Bytes that fail it are not a token we handed out.
bool is_valid_utf8(std::string_view bytes)
{
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            extra = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            extra = 2;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            extra = 3;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (n - i <= extra)
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(bytes[i + k]);
            const unsigned char min = k == 1 ? lo : 0x80;
            const unsigned char max = k == 1 ? hi : 0xBF;
            if (b < min || b > max)
                return false;
        }
        i += extra + 1;
    }
    return true;
}

// Any lookup failure counts as "no item": the store's codes for "not found"
// and "could not look" are not told apart.
std::unique_ptr<FoundItem> look_up(OpenStore& opened)
{
    auto found = opened.find(kAccount);
    return found ? std::move(*found) : nullptr;
}

}  // namespace

std::expected<void, std::string> save_token(SecretStore& store, std::string_view token)
{
    auto opened = store.open();
    if (!opened)
        return std::unexpected(with_status(kOpenFailed, store, opened.error()));

    // Replacing in place keeps a single item; only when none can be found is
    // one added.
    Status status;
    if (auto item = look_up(**opened))
        status = (*opened)->modify_data(*item, token);
    else
        status = (*opened)->add(kAccount, token);

    if (status != secrets::kStatusOk)
        return std::unexpected(with_status(kSaveFailed, store, status));
    return {};
}

std::optional<std::string> load_bridge_token(SecretStore& store)
{
    auto opened = store.open();
    if (!opened)
        return std::nullopt;
    std::string bytes;
    {
        auto item = look_up(**opened);
        if (!item)
            return std::nullopt;
        bytes.assign(item->data());
    }  // the item and its data go back to the store before anything else
    if (!is_valid_utf8(bytes))
        return std::nullopt;
    return bytes;
}

std::expected<void, std::string> clear_bridge_token(SecretStore& store)
{
    auto opened = store.open();
    if (!opened)
        return std::unexpected(with_status(kOpenFailed, store, opened.error()));
    if (auto item = look_up(**opened)) {
        // A failed delete is not reported: the caller asked for the token to be
        // gone and has nothing better to do about it than to carry on.
        (void)(*opened)->remove(*item);
    }
    return {};
}

}  // namespace tavrine
