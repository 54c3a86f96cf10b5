// The token vault against a real Secret Service (gnome-keyring on a private
// bus), and against buses where there is none. Run through with_keyring.sh,
// which says in TAVRINE_TEST_BUS which of those worlds the process is in.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/token_vault.h"
#include "secrets/secret_store.h"

namespace tavrine {
namespace {

using namespace std::string_literals;

// The tests expect the vault to file its token under this service and account pair, so
// token_attributes, secret-tool and make_default_store(kService) all reach the same item.
constexpr const char* kService = "app.tavrine.desktop";
constexpr const char* kAccount = "bridge_token";
// Every failed save or clear in these tests must begin with this prefix, and the store's own
// message follows it.
constexpr const char* kOpenError = "Could not open macOS keychain: ";

// An unset variable becomes an empty string rather than a null pointer, so the environment checks
// fail with their hint instead of crashing.
std::string test_bus()
{
    const char* bus = std::getenv("TAVRINE_TEST_BUS");
    return bus ? bus : "";
}

// ---- Direct access to the keyring, beside the vault ------------------------

struct GErrorFree {
    // The GError deleter is never called for a null pointer, so wrapping a raw error that stayed
    // null costs nothing.
    void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
// token_attributes creates its table with no key or value destroy functions, so this unref frees
// the table but not the static strings in it.
struct HashUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
// It takes a gpointer, so one deleter fits any GObject, here the GSubprocess in secret_tool.
struct GObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct BytesUnref {
    void operator()(GBytes* b) const { g_bytes_unref(b); }
};
// Frees the list and drops one reference on each element, which are the SecretItem objects a
// search returns.
struct ListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ListPtr = std::unique_ptr<GList, ListFree>;

// Builds the match {service: kService, account: kAccount}. The keys and values point at string
// literals and are not copied, which is why the table can be returned and used anywhere.
HashPtr token_attributes()
{
    HashPtr attrs(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attrs.get(), const_cast<char*>("service"), const_cast<char*>(kService));
    g_hash_table_insert(attrs.get(), const_cast<char*>("account"), const_cast<char*>(kAccount));
    return attrs;
}

// Every item in the keyring with the token item's two attributes.
std::vector<std::string> token_items()
{
    GError* raw = nullptr;
    // The temporary table lives to the end of the full expression, so it outlasts the search.
    // SECRET_SEARCH_ALL returns every match rather than the first, UNLOCK unlocks locked items,
    // and LOAD_SECRETS fetches each secret so secret_item_get_secret has a value to give.
    ListPtr items(secret_service_search_sync(nullptr, nullptr, token_attributes().get(),
                                             static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                                            SECRET_SEARCH_LOAD_SECRETS),
                                             nullptr, &raw));
    GErrorPtr error(raw);
    // gtest evaluates the streamed message only when the expectation fails, which means only when
    // error is non-null.
    EXPECT_FALSE(error) << error->message;
    std::vector<std::string> secrets;
    for (GList* l = items.get(); l; l = l->next) {
        // secret_item_get_secret gives a new reference, or null if the secret was not loaded.
        ValuePtr value(secret_item_get_secret(SECRET_ITEM(l->data)));
        gsize length = 0;
        const gchar* bytes = value ? secret_value_get(value.get(), &length) : nullptr;
        // A missing secret still counts as an item, and "<no secret>" never equals an expected
        // token. The explicit length keeps embedded NULs, so "ab\0cd" stays five bytes.
        secrets.emplace_back(bytes ? std::string(bytes, length) : "<no secret>");
    }
    return secrets;
}

// Stores raw bytes under the token item's attributes as another program would,
// optionally tagged with that program's schema name.
void store_raw(std::string_view bytes, const char* schema_name = nullptr)
{
    HashPtr attrs = token_attributes();
    // Without a schema name the item carries only the two attributes, as secret-tool leaves it.
    // With one, xdg:schema marks it as belonging to another program.
    if (schema_name)
        g_hash_table_insert(attrs.get(), const_cast<char*>("xdg:schema"), const_cast<char*>(schema_name));
    // The explicit length means the bytes need not be NUL-terminated and may be invalid UTF-8,
    // such as "tok\xff\xfe".
    ValuePtr value(secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain"));
    GError* raw = nullptr;
    secret_service_store_sync(nullptr, nullptr, attrs.get(), SECRET_COLLECTION_DEFAULT, "stored by the test",
                              value.get(), nullptr, &raw);
    GErrorPtr error(raw);
    // A fatal assertion in a void helper returns only from the helper, so the calling test goes on
    // after this point.
    ASSERT_FALSE(error) << error->message;
}

// Removes every item that carries both attributes, whatever other attributes it has, xdg:schema
// included.
void clear_all()
{
    GError* raw = nullptr;
    secret_service_clear_sync(nullptr, nullptr, token_attributes().get(), nullptr, &raw);
    GErrorPtr error(raw);
    ASSERT_FALSE(error) << error->message;
}

// ---- secret-tool -------------------------------------------------------------

struct ToolResult {
    // -1 means the tool never ran or did not exit normally.
    int exit_status = -1;
    std::string out;
};

ToolResult secret_tool(const std::vector<std::string>& args, std::string_view input = {})
{
    // secret-tool reads a secret from a non-terminal stdin byte for byte and
    // prints one to stdout the same way, so both go through pipes.
    std::vector<const gchar*> argv{"secret-tool"};
    for (const auto& a : args)
        argv.push_back(a.c_str());
    // g_subprocess_newv needs a null-terminated argv. The c_str pointers stay valid because args
    // outlives the call.
    argv.push_back(nullptr);
    GError* raw = nullptr;
    // Only stdin and stdout are piped; stderr is inherited from the test process.
    std::unique_ptr<GSubprocess, GObjectUnref> process(g_subprocess_newv(
        argv.data(), static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE),
        &raw));
    GErrorPtr error(raw);
    EXPECT_TRUE(process) << error->message;
    ToolResult result;
    // If the spawn failed, the result keeps exit_status -1 and empty output.
    if (!process)
        return result;
    // An empty input gives an empty GBytes, so the child sees stdin close at once.
    std::unique_ptr<GBytes, BytesUnref> in(g_bytes_new(input.data(), input.size()));
    GBytes* out_raw = nullptr;
    // This writes all the input, closes stdin, reads stdout to the end and waits for exit. raw is
    // still null here because the spawn succeeded.
    const gboolean ok = g_subprocess_communicate(process.get(), in.get(), nullptr, &out_raw, nullptr, &raw);
    std::unique_ptr<GBytes, BytesUnref> out(out_raw);
    error.reset(raw);
    EXPECT_TRUE(ok) << error->message;
    if (out) {
        gsize length = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(out.get(), &length));
        // g_bytes_get_data may return null for zero length, and assign with length 0 then yields
        // an empty string.
        result.out.assign(data ? data : "", length);
    }
    // A child killed by a signal did not exit normally, so it reports -1.
    result.exit_status = g_subprocess_get_if_exited(process.get()) ? g_subprocess_get_exit_status(process.get()) : -1;
    return result;
}

ToolResult tool_lookup()
{
    return secret_tool({"lookup", "service", kService, "account", kAccount});
}

// ---- Tests against the real keyring -----------------------------------------

class KeyringTest : public testing::Test {
protected:
    // Items are cleared before the store is made and again in TearDown, so leftovers from earlier
    // tests never show up in token_items. A failed ASSERT here skips the test body.
    void SetUp() override
    {
        ASSERT_EQ(test_bus(), "keyring") << "run through tests/integration/with_keyring.sh --keyring";
        clear_all();
        m_store = secrets::make_default_store(kService);
    }
    void TearDown() override { clear_all(); }
    secrets::SecretStore& store() { return *m_store; }

private:
    std::unique_ptr<secrets::SecretStore> m_store;
};

// The token mixes ASCII with multibyte UTF-8. The vault, a direct search and secret-tool's stdout
// must all return exactly those bytes.
TEST_F(KeyringTest, RoundTripIsVisibleToSecretTool)
{
    const std::string token = "tvr_Tök€n-😀";
    ASSERT_TRUE(save_token(store(), token).has_value());
    EXPECT_EQ(load_bridge_token(store()), token);
    EXPECT_EQ(token_items(), std::vector<std::string>{token});
    const ToolResult looked_up = tool_lookup();
    EXPECT_EQ(looked_up.exit_status, 0);
    EXPECT_EQ(looked_up.out, token);
}

// The second save must overwrite the first; a second item would make token_items hold two entries.
TEST_F(KeyringTest, StoringTwiceReplacesTheOneItem)
{
    ASSERT_TRUE(save_token(store(), "first").has_value());
    ASSERT_TRUE(save_token(store(), "second").has_value());
    EXPECT_EQ(token_items(), std::vector<std::string>{"second"});
    EXPECT_EQ(load_bridge_token(store()), "second");
}

// Clearing an absent item must also succeed. secret-tool lookup exits non-zero when nothing
// matches.
TEST_F(KeyringTest, ClearRemovesTheItemAndTwiceStillSucceeds)
{
    ASSERT_TRUE(save_token(store(), "tok").has_value());
    EXPECT_TRUE(clear_bridge_token(store()).has_value());
    EXPECT_TRUE(token_items().empty());
    EXPECT_EQ(load_bridge_token(store()), std::nullopt);
    EXPECT_NE(tool_lookup().exit_status, 0);
    EXPECT_TRUE(clear_bridge_token(store()).has_value());
}

// secret-tool writes an item without the app's schema. The app must read it, and its save must
// replace that item rather than add one beside it.
TEST_F(KeyringTest, ReadsAndReplacesWhatSecretToolStored)
{
    const ToolResult stored = secret_tool(
        {"store", "--label=set by hand", "service", kService, "account", kAccount}, "from-secret-tool");
    ASSERT_EQ(stored.exit_status, 0);
    EXPECT_EQ(load_bridge_token(store()), "from-secret-tool");

    ASSERT_TRUE(save_token(store(), "from-app").has_value());
    EXPECT_EQ(token_items(), std::vector<std::string>{"from-app"}) << "stored beside instead of in place";
    EXPECT_EQ(tool_lookup().out, "from-app");
}

// An item tagged with another program's xdg:schema but the same two attributes is still replaced
// by the save.
TEST_F(KeyringTest, ReplacesAnItemWrittenUnderAnotherSchema)
{
    store_raw("old", "org.example.OtherTool");
    ASSERT_TRUE(save_token(store(), "new").has_value());
    EXPECT_EQ(token_items(), std::vector<std::string>{"new"});
}

TEST_F(KeyringTest, KeepsTheBytesExactly)
{
    struct Case {
        const char* name;
        std::string token;
    };
    // The s suffix makes a std::string that keeps all five bytes of "ab\0cd"; a plain literal
    // would stop at the NUL.
    const Case cases[] = {
        {"empty token is stored, and reads as empty", ""},
        {"NUL inside", "ab\0cd"s},
        {"spaces and newline kept", "  tok \n"},
    };
    // Each save replaces the last one, so token_items holds a single item on every pass.
    for (const auto& c : cases) {
        // Names the current case in any failure message.
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(save_token(store(), c.token).has_value());
        EXPECT_EQ(token_items(), std::vector<std::string>{c.token});
        EXPECT_EQ(load_bridge_token(store()), std::optional<std::string>(c.token));
    }
}

// Bytes that are not UTF-8 read as no token, but the clear must still remove the item.
TEST_F(KeyringTest, InvalidUtf8ReadsAbsentAndIsStillCleared)
{
    store_raw("tok\xff\xfe");
    EXPECT_EQ(load_bridge_token(store()), std::nullopt);
    EXPECT_TRUE(clear_bridge_token(store()).has_value());
    EXPECT_TRUE(token_items().empty());
}

TEST_F(KeyringTest, NothingOfTheTokenReachesStderr)
{
    const std::string token = "tvr_must-not-be-printed";
    // Only a distinctive part of the token is searched for, so a partial leak is caught too.
    testing::internal::CaptureStderr();
    (void)save_token(store(), token);
    (void)load_bridge_token(store());
    (void)clear_bridge_token(store());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("must-not-be-printed"), std::string::npos) << err;
}

// ---- A keyring that is locked and cannot be unlocked ----------------------------

// Counts the Unlock requests this process sends to the Secret Service.
std::atomic<int> g_unlock_requests{0};

// The filter sees every message on the connection. It counts outgoing method calls to Unlock on
// the Secret Service interface and returns each message unchanged, so it is still sent.
GDBusMessage* count_unlock_requests(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer)
{
    if (!incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.Secret.Service") == 0 &&
        g_strcmp0(g_dbus_message_get_member(message), "Unlock") == 0)
        ++g_unlock_requests;
    return message;
}

// The item is stored, the store is made, and then the default collection is locked. The item
// exists but cannot be reached without an unlock that no one can grant.
TEST(LockedKeyringTest, IsNeitherReadNorWrittenNorCleared)
{
    ASSERT_EQ(test_bus(), "keyring") << "run through tests/integration/with_keyring.sh --keyring";
    store_raw("tok-under-lock");
    auto store = secrets::make_default_store(kService);
    {
        GError* raw = nullptr;
        // SECRET_SERVICE_NONE opens no session and loads no collections; only the lock call is
        // needed.
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw);
        ASSERT_TRUE(service) << raw->message;
        SecretCollection* collection =
            secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw);
        ASSERT_TRUE(collection);
        GList* objects = g_list_append(nullptr, collection);
        // The return value is the number of objects locked, so 1 means the collection is now
        // locked.
        ASSERT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &raw), 1);
        g_list_free(objects);
        g_object_unref(collection);
        g_object_unref(service);
    }
    // g_bus_get_sync returns the shared session connection of the process. The expected count of 3
    // relies on libsecret sending its calls over that same connection.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
    const guint filter = g_dbus_connection_add_filter(bus, count_unlock_requests, nullptr, nullptr);

    // Each operation asks the service to unlock the keyring; no one can answer
    // its prompt here, so the keyring stays locked.
    EXPECT_EQ(load_bridge_token(*store), std::nullopt);
    const auto saved = save_token(*store, "tok-new");
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().starts_with(kOpenError)) << saved.error();
    const auto cleared = clear_bridge_token(*store);
    ASSERT_FALSE(cleared.has_value());
    EXPECT_TRUE(cleared.error().starts_with(kOpenError)) << cleared.error();
    // One Unlock for each of load, save and clear.
    EXPECT_EQ(g_unlock_requests.load(), 3);
    // The filter is removed before the reference is dropped, so it never runs after the test ends.
    g_dbus_connection_remove_filter(bus, filter);
    g_object_unref(bus);
}

// ---- No Secret Service at all -------------------------------------------------

TEST(NoSecretServiceTest, ReadsAbsentAndReportsTheStoreCannotBeOpened)
{
    // Both a bus with no Secret Service and no bus at all must behave the same.
    const std::string bus = test_bus();
    ASSERT_TRUE(bus == "empty" || bus == "none")
        << "run through tests/integration/with_keyring.sh --no-keyring or --no-bus";
    auto store = secrets::make_default_store(kService);
    EXPECT_EQ(load_bridge_token(*store), std::nullopt);
    // The initializer list runs save first and then clear, and each result is checked the same
    // way.
    for (const auto& result : {save_token(*store, "tok"), clear_bridge_token(*store)}) {
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with(kOpenError)) << result.error();
        // The store's own words follow, not a bare code.
        EXPECT_GT(result.error().size(), std::string_view(kOpenError).size());
        EXPECT_EQ(result.error().find("error code"), std::string::npos) << result.error();
    }
}

}  // namespace
}  // namespace tavrine
