/*
 * Tests KvStores, named JSON key-value stores kept as files under one data folder through
 * DiskStoreFileSystem. Each call takes an operation name and an argument object holding the
 * store's relative path. Changes stay in memory until "save" writes them. The StoreTest fixture
 * gives every test a fresh temporary directory whose "data" subfolder is the store root, so a
 * listing of the parent shows anything written outside it. The cases cover file format and mode,
 * every operation, argument and path errors, symbolic links, corrupt files and a save that fails
 * before its new file replaces the old one.
 */
#include "shell/kv_store.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config.h"

namespace tavrine::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// mkdtemp replaces the trailing XXXXXX with a unique name and creates that directory. The
// destructor removes it and everything below it.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kv-store-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Reads in binary so comparisons see the exact bytes, including a trailing newline.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates parent folders first, so a test can plant files in folders the store has not made yet.
void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Paths are relative to dir and sorted, so results do not depend on directory order. A folder
// appears as its own entry before its contents, as in "data" then "data/settings.json".
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

// The data folder lives one level down, so a test can see what lands beside it.
struct StoreTest : ::testing::Test {
  TempDir tmp;
  fs::path data = tmp.path / "data";
  // Members initialise in declaration order, so tmp and data exist before the store is built on
  // data's path.
  KvStores stores{std::make_unique<DiskStoreFileSystem>(data.string())};

  // On failure ok returns null JSON, so a step list keeps running and reports its own mismatch.
  json ok(std::string_view op, json args) {
    auto r = stores.call(op, args);
    EXPECT_TRUE(r.has_value()) << op << " " << args.dump() << ": " << (r ? "" : r.error());
    return r ? *r : json();
  }
  // Returns the error text, or an empty string when the call unexpectedly succeeded.
  std::string err(std::string_view op, json args) {
    auto r = stores.call(op, args);
    EXPECT_FALSE(r.has_value()) << op << " " << args.dump() << " gave " << (r ? r->dump() : "");
    return r ? "" : r.error();
  }
};

// The saved bytes must equal a two-space dump plus a newline, with mode 0600. A second KvStores on
// the same folder reads the values back. "./settings.json" names the same store.
TEST_F(StoreTest, SavedStoreIsPrettyPrintedAndRoundTrips) {
  const json value = {{"nested", {{"list", {1, 2.5, "three", nullptr, true}}}}, {"unicode", "grüße ✓"}};
  ok("set", {{"path", "settings.json"}, {"key", "theme"}, {"value", "dark"}});
  ok("set", {{"path", "settings.json"}, {"key", "complex"}, {"value", value}});
  ok("save", {{"path", "settings.json"}});

  // nlohmann::json keeps object keys sorted, so "complex" is written before "theme".
  EXPECT_EQ(slurp(data / "settings.json"), json({{"theme", "dark"}, {"complex", value}}).dump(2) + "\n");
  EXPECT_NE(slurp(data / "settings.json").find("\n  \"complex\": {\n    \"nested\""), std::string::npos);
  // Masking with perms::all compares only the permission bits, which must be owner read and write.
  EXPECT_EQ(fs::status(data / "settings.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  KvStores again{std::make_unique<DiskStoreFileSystem>(data.string())};
  EXPECT_EQ(*again.call("get", {{"path", "settings.json"}, {"key", "complex"}}), value);
  EXPECT_EQ(*again.call("get", {{"path", "./settings.json"}, {"key", "theme"}}), "dark");
  // Nothing else lands beside the file, so no temporary file is left after a successful save.
  EXPECT_EQ(listing(tmp.path), (std::vector<std::string>{"data", "data/settings.json"}));
}

// Each step relies on the state left by the steps before it. get_store gives null until load, then
// the normalised name, even for "dir/./ops.json". The defaults passed to load become the content,
// so length is 1. keys, values and entries come in key order. reload drops unsaved changes, and
// reset returns to the load defaults.
TEST_F(StoreTest, EveryOperation) {
  const json p = {{"path", "dir/ops.json"}};
  // Copies the path arguments and merges in the step's extra keys.
  auto with = [&](json extra) {
    json a = p;
    a.update(extra);
    return a;
  };
  struct Step {
    std::string op;
    json args;
    json want;
  };
  const Step steps[] = {
      {"get_store", p, nullptr},
      {"load", with({{"options", {{"defaults", {{"volume", 5}}}}}}), "dir/ops.json"},
      {"get_store", p, "dir/ops.json"},
      {"get_store", {{"path", "dir/./ops.json"}}, "dir/ops.json"},
      {"length", p, 1},
      {"get", with({{"key", "volume"}}), 5},
      {"get", with({{"key", "missing"}}), nullptr},
      {"set", with({{"key", "a"}, {"value", {1, 2}}}), nullptr},
      {"set", with({{"key", "b"}}), nullptr},  // no value: stored as null
      {"has", with({{"key", "a"}}), true},
      {"has", with({{"key", "b"}}), true},
      {"has", with({{"key", "zz"}}), false},
      {"keys", p, {"a", "b", "volume"}},
      {"values", p, {{1, 2}, nullptr, 5}},
      {"entries", p, json::array({json::array({"a", {1, 2}}), json::array({"b", nullptr}), json::array({"volume", 5})})},
      {"delete", with({{"key", "b"}}), true},
      {"delete", with({{"key", "b"}}), false},
      {"length", p, 2},
      {"save", p, nullptr},
      {"set", with({{"key", "unsaved"}, {"value", 1}}), nullptr},
      {"reload", p, nullptr},  // back to what the file holds
      {"has", with({{"key", "unsaved"}}), false},
      {"get", with({{"key", "a"}}), {1, 2}},
      {"clear", p, nullptr},
      {"length", p, 0},
      {"reset", p, nullptr},  // back to the defaults given at load
      {"entries", p, json::array({json::array({"volume", 5})})},
  };
  for (const Step& s : steps) EXPECT_EQ(ok(s.op, s.args), s.want) << s.op << " " << s.args.dump();
  // The file still holds what "save" wrote, because the later clear and reset were never saved.
  EXPECT_EQ(json::parse(slurp(data / "dir" / "ops.json")), json({{"a", {1, 2}}, {"volume", 5}}));
}

// Each message names the command as store.<op> and the first field that is wrong. An unknown
// operation only has to give some error.
TEST_F(StoreTest, BadArgumentsAreRejected) {
  EXPECT_EQ(err("get", json::object()), "invalid args for command store.get: path must be a string");
  EXPECT_EQ(err("get", {{"path", "s.json"}}), "invalid args for command store.get: key must be a string");
  EXPECT_EQ(err("set", {{"path", "s.json"}, {"key", 3}}), "invalid args for command store.set: key must be a string");
  EXPECT_EQ(err("load", {{"path", "s.json"}, {"options", {{"defaults", 1}}}}),
            "invalid args for command store.load: options.defaults must be an object");
  EXPECT_NE(err("frobnicate", {{"path", "s.json"}}), "");
}

// Accepted names have their "." segments removed. Refused names include absolute paths, "..",
// empty segments, a trailing slash, backslashes, control or NUL bytes, the byte 0xff, and 1025
// characters. Every refusal reads "store path … is refused: …".
TEST(StorePath, Names) {
  struct Case {
    std::string name;
    std::optional<std::string> accepted;  // the store's name, or refused
  };
  const Case cases[] = {
      {"settings.json", "settings.json"},
      {"a/b/c.json", "a/b/c.json"},
      {"./a/./b.json", "a/b.json"},
      {".hidden", ".hidden"},
      {"..json", "..json"},
      {"", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"//x", std::nullopt},
      {"..", std::nullopt},
      {"../x.json", std::nullopt},
      {"a/../x.json", std::nullopt},
      {"a/../../x.json", std::nullopt},
      {"a/..", std::nullopt},
      {"a//b.json", std::nullopt},
      {"a/", std::nullopt},
      {".", std::nullopt},
      {"a\\..\\x", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"a\nb", std::nullopt},
      {"\xff.json", std::nullopt},
      {std::string(1025, 'a'), std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = parse_store_path(c.name);
    if (c.accepted) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(r->text(), *c.accepted);
    } else {
      ASSERT_FALSE(r.has_value()) << c.name << " accepted as " << r->text();
      EXPECT_TRUE(r.error().starts_with("store path ")) << r.error();
      EXPECT_NE(r.error().find(" is refused: "), std::string::npos) << r.error();
    }
  }
}

// Both set and save fail for these names, and afterwards the temporary directory is still empty,
// with not even the data folder created.
TEST_F(StoreTest, RefusedNamesTouchNothing) {
  for (const char* name : {"../outside.json", "/tmp/outside.json", "a/../../outside.json"}) {
    auto e = err("set", {{"path", name}, {"key", "k"}, {"value", 1}});
    EXPECT_NE(e.find("is refused"), std::string::npos) << e;
    e = err("save", {{"path", name}});
    EXPECT_NE(e.find("is refused"), std::string::npos) << e;
  }
  EXPECT_EQ(listing(tmp.path), std::vector<std::string>{});
}

// Three kinds of link are planted: a folder link, a file link and a dangling link, all leading
// outside. Load and save both refuse every path through them. The outside folder keeps only its
// original file with its original bytes, and no new.json appears.
TEST_F(StoreTest, SymbolicLinksOutOfTheFolderAreRefused) {
  const fs::path outside = tmp.path / "outside";
  fs::create_directories(outside);
  fs::create_directories(data);
  spit(outside / "secret.json", "{\"secret\": 1}");
  fs::create_directory_symlink(outside, data / "linkdir");
  fs::create_symlink(outside / "secret.json", data / "linkfile.json");
  fs::create_symlink(outside / "new.json", data / "dangling.json");

  for (const char* name : {"linkdir/secret.json", "linkdir/new.json", "linkfile.json", "dangling.json"}) {
    auto e = err("load", {{"path", name}});
    EXPECT_NE(e.find("symbolic link"), std::string::npos) << name << ": " << e;
    // A store that never loaded cannot be saved through the link either.
    e = err("save", {{"path", name}});
    EXPECT_NE(e.find("symbolic link"), std::string::npos) << name << ": " << e;
  }
  EXPECT_EQ(listing(outside), std::vector<std::string>{"secret.json"});
  EXPECT_EQ(slurp(outside / "secret.json"), "{\"secret\": 1}");
}

// The texts are a truncated object, an array, an empty file and a bare string. A fresh KvStores
// per text keeps earlier attempts out of memory. Every operation reports the same error, and the
// file's bytes stay unchanged.
TEST_F(StoreTest, CorruptFileGivesAClearErrorAndIsKept) {
  for (const char* text : {"{\"a\": 1,", "[1, 2]", "", "\"text\""}) {
    KvStores fresh{std::make_unique<DiskStoreFileSystem>(data.string())};
    spit(data / "bad.json", text);
    for (const char* op : {"load", "get", "set", "save", "reload"}) {
      auto r = fresh.call(op, {{"path", "bad.json"}, {"key", "a"}, {"value", 2}});
      ASSERT_FALSE(r.has_value()) << text << " " << op;
      EXPECT_NE(r.error().find("is not a valid JSON object"), std::string::npos) << r.error();
    }
    EXPECT_EQ(slurp(data / "bad.json"), text);
  }
}

// A failed reload leaves the in-memory copy as it was, so "a" still reads 1.
TEST_F(StoreTest, ReloadKeepsMemoryWhenTheFileTurnedCorrupt) {
  ok("set", {{"path", "s.json"}, {"key", "a"}, {"value", 1}});
  ok("save", {{"path", "s.json"}});
  spit(data / "s.json", "{broken");
  EXPECT_NE(err("reload", {{"path", "s.json"}}), "");
  EXPECT_EQ(ok("get", {{"path", "s.json"}, {"key", "a"}}), 1);
}

// Fails (or "crashes") after the new content is on the disk but before it
// replaces the old file.
class FailingBeforeRename : public DiskStoreFileSystem {
 public:
  using DiskStoreFileSystem::DiskStoreFileSystem;
  // When set, discard does nothing, so the temporary file stays behind as it would after a crash.
  bool crash = false;  // a crash also skips the clean-up
  std::vector<std::string> temps;
  // Records each temporary file name so the test can look for it afterwards.
  Result<std::string> write_temp(const StorePath& p, std::string_view d) override {
    auto t = DiskStoreFileSystem::write_temp(p, d);
    if (t) temps.push_back(*t);
    return t;
  }
  // Fails every commit, after the temporary file is fully written but before it replaces the
  // target.
  Result<> commit(const StorePath&, const std::string&) override { return std::unexpected("injected failure"); }
  void discard(const StorePath& p, const std::string& t) override {
    if (!crash) DiskStoreFileSystem::discard(p, t);
  }
};

// Runs twice, without and then with a crash. Each time save fails with the injected message after
// exactly one temporary file. Without a crash that file is removed; with one it remains holding
// "new". Either way the target's bytes stay unchanged, and a fresh store still reads "old".
TEST_F(StoreTest, AFailedSaveLeavesTheOldContent) {
  ok("set", {{"path", "cfg/s.json"}, {"key", "v"}, {"value", "old"}});
  ok("save", {{"path", "cfg/s.json"}});
  const std::string before = slurp(data / "cfg" / "s.json");

  for (bool crash : {false, true}) {
    // The raw pointer is taken before ownership moves into KvStores. It stays usable for as long
    // as "failing" lives, which covers the whole loop body.
    auto disk = std::make_unique<FailingBeforeRename>(data.string());
    auto* probe = disk.get();
    probe->crash = crash;
    KvStores failing{std::move(disk)};
    ASSERT_TRUE(failing.call("set", {{"path", "cfg/s.json"}, {"key", "v"}, {"value", "new"}}));
    auto r = failing.call("save", {{"path", "cfg/s.json"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("injected failure"), std::string::npos);
    ASSERT_EQ(probe->temps.size(), 1u);
    // The new content was written in full beside the old file...
    if (crash) EXPECT_EQ(json::parse(slurp(data / "cfg" / probe->temps[0]))["v"], "new");
    else EXPECT_FALSE(fs::exists(data / "cfg" / probe->temps[0]));
    // ...and the store's own file is untouched.
    EXPECT_EQ(slurp(data / "cfg" / "s.json"), before);
    KvStores after{std::make_unique<DiskStoreFileSystem>(data.string())};
    EXPECT_EQ(*after.call("get", {{"path", "cfg/s.json"}, {"key", "v"}}), "old");
  }
}

// Stores with different paths keep separate contents, and saving one never writes the other.
TEST_F(StoreTest, StoresAreIndependent) {
  ok("set", {{"path", "one.json"}, {"key", "k"}, {"value", 1}});
  ok("set", {{"path", "two.json"}, {"key", "k"}, {"value", 2}});
  EXPECT_EQ(ok("get", {{"path", "one.json"}, {"key", "k"}}), 1);
  EXPECT_EQ(ok("get", {{"path", "two.json"}, {"key", "k"}}), 2);
  ok("save", {{"path", "two.json"}});
  EXPECT_FALSE(fs::exists(data / "one.json"));
}

// app_data_dir is GLib's user data folder joined with the configured identifier.
TEST(StorePlugin, AnswersUnderItsPrefixFromTheDataFolder) {
  EXPECT_EQ(store_plugin().prefix, "store.");
  EXPECT_EQ(app_data_dir(), std::string(g_get_user_data_dir()) + "/" + std::string(config::kIdentifier));
}

}  // namespace
}  // namespace tavrine::shell
