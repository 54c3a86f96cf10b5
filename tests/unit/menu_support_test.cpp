/*
 * Tests the helpers behind menus and tray icons. It covers converting accelerator strings to GTK's
 * accelerator syntax, checking icon ids, vetting a folder for icons and writing a new file into
 * that folder. The IconFolder fixture makes a fresh private temporary directory for each test and
 * removes it afterwards. Ownership and permission checks therefore start from a known folder.
 */
#include "shell/menu_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace tavrine::shell;

// Modifiers are matched without regard to case. CmdOrCtrl and CommandOrControl become <Primary>,
// and Meta becomes <Super>. Single letters are lowercased. Named keys take GTK's names, as
// PageDown to Page_Down, Esc to Escape and Plus to plus.
TEST(Accelerator, BecomesTheToolkitForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"Ctrl+Shift+N", "<Control><Shift>n"}, {"cmdorctrl+q", "<Primary>q"},
      {"Alt+F4", "<Alt>F4"},                 {"Super+Space", "<Super>space"},
      {"F12", "F12"},                        {"Control+PageDown", "<Control>Page_Down"},
      {"Shift+Esc", "<Shift>Escape"},        {"CommandOrControl+Plus", "<Primary>plus"},
      {"Meta+7", "<Super>7"},
  };
  for (auto [in, want] : cases) {
    auto got = accelerator_to_gtk(in);
    ASSERT_TRUE(got) << in << ": " << got.error();
    EXPECT_EQ(*got, want) << in;
  }
}

// Refused inputs include an empty part around a "+", an unknown or repeated modifier, a key after
// the modifiers that is not recognised, and a key written before its modifier. Each error must
// contain the listed phrase.
TEST(Accelerator, RefusesWhatItCannotReadExactly) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "joined by +"},           {"Ctrl+", "joined by +"},        {"Ctrl++N", "joined by +"},
      {"Hyper+N", "unknown modifier"}, {"Ctrl+Ctrl+N", "twice"},      {"Ctrl+F0", "unknown key"},
      {"Ctrl+F25", "unknown key"},   {"Ctrl+<Alt>x", "unknown key"},  {"Ctrl+,", "unknown key"},
      {"N+Ctrl", "unknown modifier"},
  };
  for (auto [in, why] : cases) {
    auto got = accelerator_to_gtk(in);
    ASSERT_FALSE(got) << in << " gave " << *got;
    EXPECT_NE(got.error().find(why), std::string::npos) << in << ": " << got.error();
  }
}

// Only letters, digits, "-" and "_" are accepted. 64 characters pass and 65 fail.
TEST(IconId, LettersDigitsDashUnderscore) {
  EXPECT_TRUE(check_icon_id("tray-1_A"));
  for (const char* bad : {"", "a b", "a/b", "a.b", "é", "../x"}) EXPECT_FALSE(check_icon_id(bad)) << bad;
  EXPECT_TRUE(check_icon_id(std::string(64, 'a')));
  EXPECT_FALSE(check_icon_id(std::string(65, 'a')));
}

class IconFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/menu-support-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    // Sets the mode explicitly so the root folder never counts as writable by others.
    chmod(root.c_str(), 0700);
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

// A folder readable by others (0755) passes, but a world-writable one does not. A link resolves to
// its target's path. "/" fails as owned by another user, except when the test runs as root, where
// that case is skipped.
TEST_F(IconFolder, AcceptsOnlyAPrivateDirectoryOfThisUser) {
  fs::create_directory(root / "ok");
  chmod((root / "ok").c_str(), 0755);
  fs::create_directory(root / "shared");
  chmod((root / "shared").c_str(), 0777);
  std::ofstream(root / "file") << "x";
  fs::create_directory_symlink(root / "ok", root / "link");

  auto ok = check_icon_folder((root / "ok").string());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (root / "ok").string());
  // A link is followed, and the folder it leads to is what gets checked and used.
  auto linked = check_icon_folder((root / "link").string());
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(*linked, (root / "ok").string());

  const std::pair<std::string, const char*> refused[] = {
      {"relative/dir", "absolute"},
      {(root / "missing").string(), "No such file"},
      {(root / "file").string(), "not a directory"},
      {(root / "shared").string(), "other users may write"},
      {"/", getuid() == 0 ? "" : "another user"},
  };
  for (auto& [path, why] : refused) {
    if (path == "/" && getuid() == 0) continue;  // root owns / and it is not group-writable
    auto got = check_icon_folder(path);
    ASSERT_FALSE(got) << path;
    EXPECT_NE(got.error().find(why), std::string::npos) << path << ": " << got.error();
  }
}

// The new file gets mode 0600 and exactly the six bytes given, the NUL included. An existing name
// is never overwritten. A planted link is refused without creating its target. Empty names, "..",
// and names containing "/" fail.
TEST_F(IconFolder, WritesANewPrivateFileAndNeverThroughALink) {
  auto path = write_new_file(root.string(), "icon.png", std::string("\x89PNG\0x", 6));
  ASSERT_TRUE(path) << path.error();
  struct stat st {};
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 6);

  EXPECT_FALSE(write_new_file(root.string(), "icon.png", "again"));  // exists: not overwritten
  EXPECT_EQ(fs::file_size(*path), 6u);
  fs::create_symlink(root / "target", root / "planted.png");
  EXPECT_FALSE(write_new_file(root.string(), "planted.png", "x"));
  EXPECT_FALSE(fs::exists(root / "target"));
  for (const char* bad : {"", "../x.png", "a/b.png", ".."}) EXPECT_FALSE(write_new_file(root.string(), bad, "x")) << bad;
}
