/*
 * Provides POSIX-style path text operations and the standard-folder table behind the "path.*" page
 * commands. normalize, join and resolve all pass through collapse, which drops "." and applies
 * "..". standard_directories collects base and special folders from GLib. It hands them to
 * directories_from, which keeps only absolute values and normalizes them. call validates the JSON
 * arguments of a named operation and returns nullopt for a name it does not know.
 */
#include "shell/paths.h"

#include <glib.h>

#include "config.h"

namespace tavrine::shell::paths {
namespace {

using nlohmann::json;

// Empty segments are dropped, so "/a//b/" gives {"a","b"}. The `<=` lets the segment after the
// last slash be taken; `start` then passes the end.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The segments of `path` with "." dropped and ".." applied; ".." above the
// root of an absolute path stays at the root.
std::string collapse(std::string_view path, bool absolute) {
  // A ".." cancels the previous segment unless that segment is itself "..". For example, relative
  // "a/../../b" gives "../b" and absolute "/../b" gives "b". The result never starts with "/", so
  // callers add it.
  std::vector<std::string_view> kept;
  for (std::string_view seg : split(path)) {
    if (seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty() && kept.back() != "..") kept.pop_back();
      else if (!absolute) kept.push_back(seg);
      continue;
    }
    kept.push_back(seg);
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  return out;
}

// A lone "/" survives, so "///" becomes "/".
std::string_view strip_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

Result<std::string> string_arg(const json& args, const char* name, std::string_view op) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string())
    return std::unexpected("invalid args for command path." + std::string(op) + ": " + name + " must be a string");
  return it->get<std::string>();
}

// One non-string element rejects the whole list.
Result<std::vector<std::string>> list_arg(const json& args, std::string_view op) {
  auto it = args.find("paths");
  auto bad = [&] {
    return std::unexpected("invalid args for command path." + std::string(op) + ": paths must be an array of strings");
  };
  if (it == args.end() || !it->is_array()) return bad();
  std::vector<std::string> out;
  for (const json& p : *it) {
    if (!p.is_string()) return bad();
    out.push_back(p.get<std::string>());
  }
  return out;
}

}  // namespace

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Some results: "" gives ".", "a/.." gives ".", "/a/../" gives "/", and "a/b/" gives "a/b/". A
// trailing slash is kept only when something precedes it.
std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = is_absolute(path);
  std::string body = collapse(path, absolute);
  if (body.empty() && !absolute) body = ".";
  if (!body.empty() && path.back() == '/') body += '/';
  return (absolute ? "/" : "") + body;
}

// Empty parts are skipped; if all are empty the result is "." without normalizing. For example,
// {"a","","../b"} becomes "a/../b", then "b".
std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return joined.empty() ? "." : normalize(joined);
}

// The parts are walked from the right, and the walk stops after the first absolute one. So
// {"/x","y","/z","w"} gives "/z/w". The result always starts with "/" and has no trailing slash,
// and ".." can never climb above the root.
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd) {
  std::string joined;
  bool absolute = false;
  for (auto it = parts.rbegin(); it != parts.rend() && !absolute; ++it) {
    if (it->empty()) continue;
    joined = joined.empty() ? *it : *it + "/" + joined;
    absolute = is_absolute(*it);
  }
  if (!absolute) joined = std::string(cwd) + (joined.empty() ? "" : "/" + joined);
  return "/" + collapse(joined, true);
}

// The suffix is removed only from a longer name: ("a.txt", ".txt") gives "a", but (".txt", ".txt")
// stays ".txt". "/" gives "".
std::string basename(std::string_view path, std::string_view ext) {
  std::string_view p = strip_trailing_slashes(path);
  if (p == "/") return "";
  if (size_t slash = p.rfind('/'); slash != std::string_view::npos) p = p.substr(slash + 1);
  if (!ext.empty() && p.size() > ext.size() && p.ends_with(ext)) p.remove_suffix(ext.size());
  return std::string(p);
}

// Some results: "a" gives ".", "/a" gives "/", "/a/b/" gives "/a", and "a//b" gives "a", since the
// slashes before the last segment are stripped too.
std::string dirname(std::string_view path) {
  if (path.empty()) return ".";
  std::string_view p = strip_trailing_slashes(path);
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(strip_trailing_slashes(p.substr(0, slash)));
}

std::string extname(std::string_view path) {
  const std::string base = basename(path);
  size_t dot = base.rfind('.');
  // A leading dot names a hidden file, not an extension (".profile", "..").
  if (dot == std::string::npos || dot == 0 || base == "..") return "";
  // The last dot counts: "a.tar.gz" gives ".gz" and "a." gives ".".
  return base.substr(dot);
}

// Relative or empty values are dropped. Map emplace keeps the first value for a name, so a later
// user_dirs entry with the same name is ignored.
Directories directories_from(const BaseDirs& b, std::string_view app_id) {
  Directories d;
  auto put = [&](const char* name, const std::string& value) {
    if (is_absolute(value)) d.emplace(name, normalize(value));
  };
  const std::string id(app_id);
  put("home", b.home);
  put("data", b.data);
  put("localData", b.data);
  put("config", b.config);
  put("cache", b.cache);
  put("runtime", b.runtime);
  put("temp", b.temp);
  // These checks matter: with an empty base, `b.data + "/fonts"` would be the absolute "/fonts"
  // and pass put's own test.
  if (is_absolute(b.data)) put("font", b.data + "/fonts");
  if (is_absolute(b.executable_dir)) put("executable", b.executable_dir);
  if (is_absolute(b.data)) {
    put("appData", b.data + "/" + id);
    put("appLocalData", b.data + "/" + id);
  }
  if (is_absolute(b.config)) put("appConfig", b.config + "/" + id);
  if (is_absolute(b.cache)) put("appCache", b.cache + "/" + id);
  if (is_absolute(b.state)) put("appLog", b.state + "/" + id + "/logs");
  for (const auto& [name, value] : b.user_dirs) put(name.c_str(), value);
  return d;
}

Directories standard_directories() {
  BaseDirs b;
  b.home = g_get_home_dir();
  b.data = g_get_user_data_dir();
  b.config = g_get_user_config_dir();
  b.cache = g_get_user_cache_dir();
  b.state = g_get_user_state_dir();
  b.runtime = g_get_user_runtime_dir();
  b.temp = g_get_tmp_dir();
  // If the link cannot be read, executable_dir stays empty and "executable" is absent.
  if (char* exe = g_file_read_link("/proc/self/exe", nullptr)) {
    char* dir = g_path_get_dirname(exe);
    b.executable_dir = dir;
    g_free(dir);
    g_free(exe);
  }
  const std::pair<const char*, GUserDirectory> special[] = {
      {"desktop", G_USER_DIRECTORY_DESKTOP},   {"document", G_USER_DIRECTORY_DOCUMENTS},
      {"download", G_USER_DIRECTORY_DOWNLOAD}, {"audio", G_USER_DIRECTORY_MUSIC},
      {"picture", G_USER_DIRECTORY_PICTURES},  {"public", G_USER_DIRECTORY_PUBLIC_SHARE},
      {"template", G_USER_DIRECTORY_TEMPLATES}, {"video", G_USER_DIRECTORY_VIDEOS},
  };
  for (auto [name, which] : special)
    if (const char* dir = g_get_user_special_dir(which)) b.user_dirs[name] = dir;
  return directories_from(b, config::kIdentifier);
}

std::optional<Result<json>> call(std::string_view op, const json& args, const Directories& dirs,
                                 std::string_view cwd) {
  if (op == "resolve_directory") {
    auto name = string_arg(args, "directory", op);
    if (!name) return std::unexpected(name.error());
    auto it = dirs.find(*name);
    if (it == dirs.end()) {
      std::string known;
      for (const auto& [k, _] : dirs) known += (known.empty() ? "" : ", ") + k;
      // The known names come in the map's sorted order, and the requested name is quoted through
      // JSON.
      return std::unexpected("there is no standard folder " + json(*name).dump() + " (known here: " + known + ")");
    }
    return json(it->second);
  }
  if (op == "resolve" || op == "join") {
    auto parts = list_arg(args, op);
    if (!parts) return std::unexpected(parts.error());
    return json(op == "join" ? join(*parts) : resolve(*parts, cwd));
  }
  if (op == "normalize" || op == "basename" || op == "dirname" || op == "extname" || op == "is_absolute") {
    auto path = string_arg(args, "path", op);
    if (!path) return std::unexpected(path.error());
    if (op == "normalize") return json(normalize(*path));
    if (op == "dirname") return json(dirname(*path));
    if (op == "extname") return json(extname(*path));
    if (op == "is_absolute") return json(is_absolute(*path));
    std::string ext;
    // A missing or null "ext" means no suffix is removed.
    if (auto e = args.find("ext"); e != args.end() && !e->is_null()) {
      if (!e->is_string()) return std::unexpected("invalid args for command path.basename: ext must be a string");
      ext = e->get<std::string>();
    }
    return json(basename(*path, ext));
  }
  return std::nullopt;
}

}  // namespace tavrine::shell::paths
