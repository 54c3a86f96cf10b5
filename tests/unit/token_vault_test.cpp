// The token vault over every way its store can answer. The same table runs
// against each store backend that can be built here: the in-memory store, and
// (in the keychain stand-in build) the macOS keychain store, whose stand-in
// also proves that every reference and buffer went back on every path.
#include "app/token_vault.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "secrets/memory_store.h"

#if defined(TAVRINE_KEYCHAIN_STANDIN)
#include "keychain_standin.h"
#include "secrets/keychain_store.h"
#endif

namespace tavrine {
namespace {

using secrets::Status;
using namespace std::string_literals;

// kService names the service only for the keychain store; kAccount is the token item's key in both
// backends.
constexpr const char* kService = "app.tavrine.desktop";
constexpr const char* kAccount = "bridge_token";

// Picks which store operation `fail` breaks; None leaves every operation working.
enum class Step { None, Open, Find, Add, Modify, Remove };

// What a test needs from a store backend besides the store itself.
class Backend {
public:
    virtual ~Backend() = default;
    virtual secrets::SecretStore& store() = 0;
    // Makes `step` answer with `status` from then on; Step::None changes nothing, so success cases
    // go through the same call.
    virtual void fail(Step step, Status status) = 0;
    // The store's message for `status`; nullopt: it has none.
    virtual void set_message(Status status, std::optional<std::string> message) = 0;
    // Writes raw bytes straight into the store, past the vault, so cases can start from any
    // content, including bytes that are not UTF-8.
    virtual void put_token_item(const std::string& bytes) = 0;
    // Reads the raw bytes back so a case can check exactly what the vault left behind.
    virtual std::optional<std::string> token_item() = 0;
    virtual std::size_t item_count() = 0;
    // Everything the store handed out has been given back.
    virtual void expect_all_given_back() = 0;
};

class MemoryBackend final : public Backend {
public:
    secrets::SecretStore& store() override { return m_store; }
    void fail(Step step, Status status) override
    {
        switch (step) {
        case Step::None: break;
        // Open and Find need a flag as well as a status to fail; Add, Modify and Remove are set by
        // their status alone.
        case Step::Open: m_store.fail_open = true; m_store.open_status = status; break;
        case Step::Find: m_store.fail_find = true; m_store.find_status = status; break;
        case Step::Add: m_store.add_status = status; break;
        case Step::Modify: m_store.modify_status = status; break;
        case Step::Remove: m_store.remove_status = status; break;
        }
    }
    void set_message(Status status, std::optional<std::string> message) override
    {
        if (message)
            m_store.messages[status] = *message;
        else
            m_store.messages.erase(status);
    }
    void put_token_item(const std::string& bytes) override { m_store.put_raw(kAccount, bytes); }
    std::optional<std::string> token_item() override { return m_store.raw(kAccount); }
    std::size_t item_count() override { return m_store.item_count(); }
    // Zero live handles is this backend's whole check that everything was given back.
    void expect_all_given_back() override { EXPECT_EQ(m_store.live_handles(), 0); }

private:
    secrets::MemorySecretStore m_store;
};

#if defined(TAVRINE_KEYCHAIN_STANDIN)
class KeychainBackend final : public Backend {
public:
    // The keychain_standin state is reached through free functions and so is shared by every
    // KeychainBackend; reset() runs in the body, after m_store has already been made, since
    // members are initialized first.
    KeychainBackend() : m_store(secrets::make_keychain_store(kService)) { keychain_standin::reset(); }
    secrets::SecretStore& store() override { return *m_store; }
    void fail(Step step, Status status) override
    {
        auto& f = keychain_standin::failures();
        switch (step) {
        case Step::None: break;
        // Failing the open step is done by making copy_default answer with the status.
        case Step::Open: f.copy_default = status; break;
        case Step::Find: f.find = status; break;
        case Step::Add: f.add = status; break;
        case Step::Modify: f.modify = status; break;
        case Step::Remove: f.remove = status; break;
        }
    }
    void set_message(Status status, std::optional<std::string> message) override
    {
        if (message)
            keychain_standin::messages()[status] = *message;
        else
            keychain_standin::messages().erase(status);
    }
    void put_token_item(const std::string& bytes) override { keychain_standin::put_item(kService, kAccount, bytes); }
    std::optional<std::string> token_item() override
    {
        const std::string* data = keychain_standin::item_data(kService, kAccount);
        // Copies the bytes out so the result does not point into keychain_standin's storage.
        return data ? std::optional<std::string>(*data) : std::nullopt;
    }
    std::size_t item_count() override { return keychain_standin::item_count(); }
    void expect_all_given_back() override
    {
        EXPECT_EQ(keychain_standin::live_references(), 0) << "a keychain reference was not released";
        EXPECT_EQ(keychain_standin::unfreed_buffers(), 0) << "looked-up data was not freed";
        // gtest streams the message only when the check fails, so front() is reached only when
        // misuses is not empty.
        EXPECT_TRUE(keychain_standin::misuses().empty()) << keychain_standin::misuses().front();
    }

private:
    std::unique_ptr<secrets::SecretStore> m_store;
};
#endif

struct BackendParam {
    const char* name;
    std::function<std::unique_ptr<Backend>()> make;
    // Lets gtest print the parameter by its name instead of its bytes.
    friend void PrintTo(const BackendParam& p, std::ostream* os) { *os << p.name; }
};

class TokenVaultTest : public testing::TestWithParam<BackendParam> {
protected:
    // Each test gets one backend from the parameter; the table-driven tests make a fresh one per
    // case instead and leave this one untouched.
    void SetUp() override { m_backend = GetParam().make(); }
    // Runs after every test, so even tests that fail part way are checked for handles left open.
    void TearDown() override { m_backend->expect_all_given_back(); }
    Backend& backend() { return *m_backend; }
    secrets::SecretStore& store() { return m_backend->store(); }

private:
    std::unique_ptr<Backend> m_backend;
};

// Failure statuses used below, with the store's messages where it has one.
constexpr Status kNoKeychain = -25307;    // message: "A default keychain could not be found."
constexpr Status kInteraction = -25308;   // given a message by the cases that need one
constexpr Status kUnknown = -34018;       // never has a message
constexpr Status kPositive = 7;           // never has a message

const std::string kNonAscii = "Tök€n-日本-😀";
// The `s` suffix keeps the embedded NUL: this string has 5 bytes, where the plain literal would
// stop after "ab" at 2.
const std::string kWithNul = "ab\0cd"s;

struct Failure {
    Step step = Step::None;
    Status status = 0;
    // nullptr leaves the store's own message for `status`, if it has one, in place.
    const char* message = nullptr;  // set on the store for `status` when given
};

struct SaveCase {
    const char* name;
    std::optional<std::string> existing;  // token item before the call
    Failure failure;
    std::string token;
    std::optional<std::string> error;  // nullopt: success
    // nullopt: no token item is expected after the call.
    std::optional<std::string> item_after;
};

TEST_P(TokenVaultTest, SaveToken)
{
    // With a message the error reads "prefix: message", without one "error code N" in decimal,
    // down to INT32_MIN. A failed lookup makes save add: with no item the add succeeds, over an
    // item it fails with the store's own duplicate message and "old" stays.
    const std::vector<SaveCase> cases = {
        {"adds when there is no item", {}, {}, "tok-1", {}, "tok-1"},
        {"replaces in place", "old", {}, "new", {}, "new"},
        {"stores the empty token", {}, {}, "", {}, ""},
        {"replaces with the empty token", "old", {}, "", {}, ""},
        {"stores non-ASCII as UTF-8 bytes", {}, {}, kNonAscii, {}, kNonAscii},
        {"keeps a NUL byte", {}, {}, kWithNul, {}, kWithNul},
        {"open fails, with a message", "old", {Step::Open, kNoKeychain, nullptr}, "new",
         "Could not open macOS keychain: A default keychain could not be found.", "old"},
        {"open fails, no message", {}, {Step::Open, kUnknown, nullptr}, "new",
         "Could not open macOS keychain: error code -34018", {}},
        {"add fails, with a message", {}, {Step::Add, kInteraction, "User interaction is not allowed."}, "new",
         "Could not save token to macOS keychain: User interaction is not allowed.", {}},
        {"add fails, no message", {}, {Step::Add, kUnknown, nullptr}, "new",
         "Could not save token to macOS keychain: error code -34018", {}},
        {"add fails, positive status", {}, {Step::Add, kPositive, nullptr}, "new",
         "Could not save token to macOS keychain: error code 7", {}},
        {"add fails, most negative status", {}, {Step::Add, INT32_MIN, nullptr}, "new",
         "Could not save token to macOS keychain: error code -2147483648", {}},
        {"modify fails and leaves the old item", "old", {Step::Modify, kInteraction, "User interaction is not allowed."},
         "new", "Could not save token to macOS keychain: User interaction is not allowed.", "old"},
        {"modify fails, no message", "old", {Step::Modify, kUnknown, nullptr}, "new",
         "Could not save token to macOS keychain: error code -34018", "old"},
        {"failed lookup with no item adds", {}, {Step::Find, kInteraction, nullptr}, "new", {}, "new"},
        {"failed lookup over an item: the add's status decides", "old", {Step::Find, kInteraction, nullptr}, "new",
         "Could not save token to macOS keychain: The specified item already exists in the keychain.", "old"},
    };
    // A fresh backend per case keeps items and failures from leaking into the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = GetParam().make();
        Backend& b = *fresh;
        if (c.existing)
            b.put_token_item(*c.existing);
        b.fail(c.failure.step, c.failure.status);
        // kNoKeychain cases pass nullptr yet expect text, so that message must come from the store
        // itself.
        if (c.failure.message)
            b.set_message(c.failure.status, c.failure.message);

        auto result = save_token(b.store(), c.token);
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.error);
        } else {
            // error() is streamed only on failure, when the result holds an error.
            EXPECT_TRUE(result.has_value()) << result.error();
        }
        EXPECT_EQ(b.token_item(), c.item_after);
        // Exactly one item when one is expected shows that replacing never leaves a second item
        // beside the old one.
        EXPECT_EQ(b.item_count(), c.item_after ? 1u : 0u);
        // Checked per case, since TearDown only sees the fixture's own backend.
        b.expect_all_given_back();
    }
}

struct LoadCase {
    const char* name;
    std::optional<std::string> existing;
    Failure failure;
    std::optional<std::string> expected;
};

TEST_P(TokenVaultTest, LoadBridgeToken)
{
    // Loading never reports an error: a missing item, a failed open or lookup, and data that is
    // not valid UTF-8 all read as absent, while empty data reads as the empty token. Each byte
    // case's name gives its defect.
    const std::vector<LoadCase> cases = {
        {"no item is absent", {}, {}, {}},
        {"reads the token", "tok-1", {}, "tok-1"},
        {"empty data is the empty token, not absent", "", {}, ""},
        {"non-ASCII reads back unchanged", kNonAscii, {}, kNonAscii},
        {"a NUL byte is kept", kWithNul, {}, kWithNul},
        {"invalid byte is absent", "tok\xff", {}, {}},
        {"lone continuation byte is absent", "\x80tok", {}, {}},
        {"truncated sequence is absent", "tok\xe2\x82", {}, {}},
        {"overlong encoding is absent", "\xc0\xaf", {}, {}},
        {"encoded surrogate is absent", "\xed\xa0\x80", {}, {}},
        {"beyond U+10FFFF is absent", "\xf4\x90\x80\x80", {}, {}},
        {"largest code point reads", "\xf4\x8f\xbf\xbf", {}, "\xf4\x8f\xbf\xbf"},
        {"open fails: absent", "tok-1", {Step::Open, kNoKeychain, nullptr}, {}},
        {"lookup fails over an item: absent", "tok-1", {Step::Find, kInteraction, nullptr}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = GetParam().make();
        Backend& b = *fresh;
        if (c.existing)
            b.put_token_item(*c.existing);
        b.fail(c.failure.step, c.failure.status);
        EXPECT_EQ(load_bridge_token(b.store()), c.expected);
        // Even rejected data must be left in place by a read.
        EXPECT_EQ(b.token_item(), c.existing) << "reading changed the item";
        b.expect_all_given_back();
    }
}

struct ClearCase {
    const char* name;
    std::optional<std::string> existing;
    Failure failure;
    std::optional<std::string> error;
    std::optional<std::string> item_after;
};

TEST_P(TokenVaultTest, ClearBridgeToken)
{
    // Clearing reports only a failed open; a missing item, a failed lookup and a failed delete all
    // count as success, the last two leaving the item behind.
    const std::vector<ClearCase> cases = {
        {"removes the item", "tok-1", {}, {}, {}},
        {"no item succeeds", {}, {}, {}, {}},
        {"removes data that is not UTF-8", "\xff\xfe", {}, {}, {}},
        {"removes the empty token", "", {}, {}, {}},
        {"open fails, with a message", "tok-1", {Step::Open, kNoKeychain, nullptr},
         "Could not open macOS keychain: A default keychain could not be found.", "tok-1"},
        {"open fails, negative status without message", "tok-1", {Step::Open, kUnknown, nullptr},
         "Could not open macOS keychain: error code -34018", "tok-1"},
        {"lookup fails: success, item stays", "tok-1", {Step::Find, kInteraction, nullptr}, {}, "tok-1"},
        {"delete fails: still success", "tok-1", {Step::Remove, kInteraction, nullptr}, {}, "tok-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = GetParam().make();
        Backend& b = *fresh;
        if (c.existing)
            b.put_token_item(*c.existing);
        b.fail(c.failure.step, c.failure.status);
        auto result = clear_bridge_token(b.store());
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_TRUE(result.has_value()) << result.error();
        }
        EXPECT_EQ(b.token_item(), c.item_after);
        b.expect_all_given_back();
    }
}

TEST_P(TokenVaultTest, StoringTwiceKeepsOneItemWithTheSecondToken)
{
    // The second save must replace the first in place rather than add a second item.
    ASSERT_TRUE(save_token(store(), "first").has_value());
    ASSERT_TRUE(save_token(store(), "second-ü").has_value());
    EXPECT_EQ(backend().item_count(), 1u);
    EXPECT_EQ(backend().token_item(), "second-ü");
    EXPECT_EQ(load_bridge_token(store()), "second-ü");
}

TEST_P(TokenVaultTest, ClearingTwiceSucceedsBothTimesAndReadsAbsent)
{
    ASSERT_TRUE(save_token(store(), "tok").has_value());
    // Clearing twice must succeed both times, the second with nothing to remove.
    EXPECT_TRUE(clear_bridge_token(store()).has_value());
    EXPECT_EQ(load_bridge_token(store()), std::nullopt);
    EXPECT_TRUE(clear_bridge_token(store()).has_value());
    EXPECT_EQ(backend().item_count(), 0u);
}

TEST_P(TokenVaultTest, UnopenableStoreReadsAbsentButSaveAndClearReportIt)
{
    backend().put_token_item("tok");
    backend().fail(Step::Open, kNoKeychain);
    // The same failed open reads as absent, but save and clear both surface it with identical
    // text, and the stored item is left as it was.
    EXPECT_EQ(load_bridge_token(store()), std::nullopt);
    const std::string expected = "Could not open macOS keychain: A default keychain could not be found.";
    EXPECT_EQ(save_token(store(), "new").error(), expected);
    EXPECT_EQ(clear_bridge_token(store()).error(), expected);
    EXPECT_EQ(backend().token_item(), "tok");
}

TEST_P(TokenVaultTest, WritesNothingToStderr)
{
    const std::string token = "secret-token-do-not-print";
    // Everything from here to GetCapturedStderr is captured, covering successful and failing calls
    // alike.
    testing::internal::CaptureStderr();
    (void)save_token(store(), token);
    (void)load_bridge_token(store());
    (void)clear_bridge_token(store());
    // Set after the clear, so the last save goes down the failing add path with the token in hand.
    backend().fail(Step::Add, kUnknown);
    (void)save_token(store(), token);
    // Any output at all fails the test, not only output containing the token.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The in-memory store runs in the unit test build, the keychain store in the
// build that has its stand-in.
const BackendParam kBackends[] = {
#if defined(TAVRINE_KEYCHAIN_STANDIN)
    {"KeychainStandin", [] { return std::unique_ptr<Backend>(std::make_unique<KeychainBackend>()); }},
#else
    {"Memory", [] { return std::unique_ptr<Backend>(std::make_unique<MemoryBackend>()); }},
#endif
};

// The naming lambda makes gtest suffix each test with the backend's name, such as
// Stores/TokenVaultTest.SaveToken/Memory.
INSTANTIATE_TEST_SUITE_P(Stores, TokenVaultTest, testing::ValuesIn(kBackends),
                         [](const testing::TestParamInfo<BackendParam>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrine
