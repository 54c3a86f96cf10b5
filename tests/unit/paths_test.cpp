/*
 * Tests the path helpers: lexical normalisation, joining, resolving against a working folder, and
 * splitting a path into base name, folder and extension. It also covers building the
 * standard-folder table from base folders and the JSON dispatcher call. call maps an operation
 * name and argument object to a JSON result or an error text, and gives nothing at all for an
 * unknown operation.
 */
#include "shell/paths.h"

#include <gtest/gtest.h>

namespace tavrine::shell::paths {
namespace {

using nlohmann::json;

TEST(Paths, Normalize) {
  // Repeated slashes collapse, "." segments drop, and ".." removes the segment before it. A
  // leading ".." stays in a relative path but vanishes at the root, and a trailing slash is kept.
  // In "a/../../b", "a/.." cancels out and leaves "../b".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {".", "."},          {"./", "./"},        {"/", "/"},
      {"//", "/"},         {"a//b", "a/b"},     {"a/./b", "a/b"},    {"a/b/..", "a"},
      {"a/..", "."},       {"a/../", "./"},     {"../a", "../a"},    {"a/../../b", "../b"},
      {"/..", "/"},        {"/../a/", "/a/"},   {"/a/b/../c/./d", "/a/c/d"}, {"a/b/", "a/b/"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalize(in), want) << in;
}

TEST(Paths, JoinAndResolve) {
  struct Case {
    std::vector<std::string> parts;
    const char* join;
    const char* resolve;  // from the folder /work/cwd
  };
  // join skips empty parts and normalises the result. resolve starts from /work/cwd, restarts at
  // any absolute part and drops the trailing slash, so {"a","/b","c"} joins to "a/b/c" but
  // resolves to "/b/c".
  const Case cases[] = {
      {{}, ".", "/work/cwd"},
      {{""}, ".", "/work/cwd"},
      {{"a", "b"}, "a/b", "/work/cwd/a/b"},
      {{"a/", "/b/"}, "a/b/", "/b"},
      {{"/a", "b", "../c"}, "/a/c", "/a/c"},
      {{"a", "/b", "c"}, "a/b/c", "/b/c"},
      {{"..", ".."}, "../..", "/"},
      {{"/", ".."}, "/", "/"},
      {{"a", "", "b"}, "a/b", "/work/cwd/a/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join(c.parts), c.join) << json(c.parts).dump();
    EXPECT_EQ(resolve(c.parts, "/work/cwd"), c.resolve) << json(c.parts).dump();
  }
}

TEST(Paths, Parts) {
  struct Case {
    const char* path;
    const char* base;
    const char* dir;
    const char* ext;
    bool absolute;
  };
  // Trailing slashes are ignored when taking the base name. The extension starts at the base's
  // last dot unless that dot is the first character. So "a/..b" gives ".b", because its last dot
  // is at index 1, while ".profile" and ".." have none.
  const Case cases[] = {
      {"", "", ".", "", false},
      {"/", "", "/", "", true},
      {"file", "file", ".", "", false},
      {"/a/b/file.tar.gz", "file.tar.gz", "/a/b", ".gz", true},
      {"/a/b/", "b", "/a", "", true},
      {"a/b//", "b", "a", "", false},
      {"/a", "a", "/", "", true},
      {".profile", ".profile", ".", "", false},
      {"dir/.profile.bak", ".profile.bak", "dir", ".bak", false},
      {"x.", "x.", ".", ".", false},
      {"..", "..", ".", "", false},
      {"a/..b", "..b", "a", ".b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(basename(c.path), c.base) << c.path;
    EXPECT_EQ(dirname(c.path), c.dir) << c.path;
    EXPECT_EQ(extname(c.path), c.ext) << c.path;
    EXPECT_EQ(is_absolute(c.path), c.absolute) << c.path;
  }
  EXPECT_EQ(basename("/a/file.json", ".json"), "file");
  // The suffix is stripped only when some name is left before it.
  EXPECT_EQ(basename("/a/.json", ".json"), ".json");  // the whole name is not an extension
  EXPECT_EQ(basename("/a/file.json", ".txt"), "file.json");
}

TEST(Paths, StandardDirectoriesFollowTheBaseFolders) {
  BaseDirs base;
  base.home = "/home/u";
  base.data = "/home/u/.local/share/";
  base.config = "/home/u/.config";
  base.cache = "/home/u/.cache";
  base.state = "/home/u/.local/state";
  base.runtime = "/run/user/1000";
  base.temp = "/tmp";
  // Only absolute user folders are taken, so "desktop" is dropped.
  base.user_dirs = {{"download", "/home/u/Downloads"}, {"desktop", "relative/is/ignored"}};
  // App folders append the identifier to the base. appLog goes under state, then the identifier,
  // then "logs", and font goes under data/fonts. "data" keeps its trailing slash, yet appData has
  // no double slash.
  const Directories d = directories_from(base, "app.tavrine.desktop");
  const std::pair<const char*, const char*> want[] = {
      {"home", "/home/u"},
      {"data", "/home/u/.local/share/"},
      {"appData", "/home/u/.local/share/app.tavrine.desktop"},
      {"appLocalData", "/home/u/.local/share/app.tavrine.desktop"},
      {"appConfig", "/home/u/.config/app.tavrine.desktop"},
      {"appCache", "/home/u/.cache/app.tavrine.desktop"},
      {"appLog", "/home/u/.local/state/app.tavrine.desktop/logs"},
      {"font", "/home/u/.local/share/fonts"},
      {"runtime", "/run/user/1000"},
      {"temp", "/tmp"},
      {"download", "/home/u/Downloads"},
  };
  for (auto [name, path] : want) {
    ASSERT_TRUE(d.contains(name)) << name;
    EXPECT_EQ(d.at(name), path) << name;
  }
  EXPECT_FALSE(d.contains("desktop"));
  // No base folder gives an executable entry, so none is listed.
  EXPECT_FALSE(d.contains("executable"));
}

TEST(Paths, Operations) {
  const Directories dirs = {{"home", "/home/u"}, {"appData", "/home/u/.local/share/app"}};
  struct Case {
    const char* op;
    json args;
    json want;  // the result, or the error text when `fails`
    bool fails = false;
  };
  // Bad argument types and unknown folders come back as error texts inside a result. The known
  // folder names are listed alphabetically here even though dirs lists home first.
  const Case cases[] = {
      {"resolve_directory", {{"directory", "appData"}}, "/home/u/.local/share/app"},
      {"resolve_directory", {{"directory", "music"}}, "there is no standard folder \"music\" (known here: appData, home)", true},
      {"resolve", {{"paths", {"a", "../b"}}}, "/cwd/b"},
      {"join", {{"paths", {"/x", "y"}}}, "/x/y"},
      {"join", {{"paths", {"x", 1}}}, "invalid args for command path.join: paths must be an array of strings", true},
      {"normalize", {{"path", "/a/./b/../c"}}, "/a/c"},
      {"basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, "b"},
      {"basename", {{"path", "/a/b.txt"}}, "b.txt"},
      {"dirname", {{"path", "/a/b.txt"}}, "/a"},
      {"extname", {{"path", "/a/b.txt"}}, ".txt"},
      {"is_absolute", {{"path", "a"}}, false},
      {"is_absolute", json::object(), "invalid args for command path.is_absolute: path must be a string", true},
  };
  for (const Case& c : cases) {
    auto r = call(c.op, c.args, dirs, "/cwd");
    ASSERT_TRUE(r.has_value()) << c.op;
    if (c.fails) {
      ASSERT_FALSE(r->has_value()) << c.op << " gave " << (*r)->dump();
      EXPECT_EQ(r->error(), c.want.get<std::string>());
    } else {
      ASSERT_TRUE(r->has_value()) << c.op << ": " << r->error();
      EXPECT_EQ(**r, c.want) << c.op;
    }
  }
  // An unknown operation gives no result at all, which is different from an error text.
  EXPECT_FALSE(call("unknown", json::object(), dirs, "/").has_value());
}

}  // namespace
}  // namespace tavrine::shell::paths
