/*
 * Keeps named key-value stores for pages, each a JSON object held in memory and backed by a file
 * under the application's data folder. A page command reaches KvStores::call through the plug-in
 * with its operation and arguments. call parses and normalises the store path, reads the file on
 * first use, and answers from the in-memory object. Changes stay in memory until "save", which
 * writes a flushed temporary file and renames it over the store's file through the file system's
 * write_temp, commit and discard steps. DiskStoreFileSystem opens each folder below the data
 * folder with O_NOFOLLOW and refuses links and non-regular files.
 */
#include "shell/kv_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config.h"
#include "shell/json_depth.h"

namespace tavrine::shell {
namespace {

using nlohmann::json;

// Owns one file descriptor, −1 when empty, and closes it on destruction. Moving transfers
// ownership; release() gives it up, leaving closing to the caller.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  UniqueFd(UniqueFd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
  // Closes the descriptor held now before taking the other's. The self-check stops a self-move
  // from closing the descriptor it keeps.
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      if (m_fd >= 0) ::close(m_fd);
      m_fd = std::exchange(o.m_fd, -1);
    }
    return *this;
  }
  int get() const { return m_fd; }
  int release() { return std::exchange(m_fd, -1); }

 private:
  int m_fd = -1;
};

std::string errno_text(int err) { return std::strerror(err); }

// Quotes the text as a JSON string for error messages, escaping quotes and control characters and
// writing non-ASCII as escapes. Invalid UTF-8 is replaced instead of throwing.
std::string shown(std::string_view s) { return json(std::string(s)).dump(-1, ' ', true, json::error_handler_t::replace); }

// Inspects the entry itself, not a link's target. It fails for a link, or for the wrong kind of
// entry. If the entry cannot be inspected at all (e.g. it is missing), it returns success and the
// caller reports its own error.
Result<> refuse_link_or_other(int dir, const std::string& name, const StorePath& path, bool want_dir) {
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode))
      return std::unexpected("store " + shown(path.text()) + " is refused: " + shown(name) +
                             " is a symbolic link, and a store must stay inside the application's data folder");
    if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
      return std::unexpected("store " + shown(path.text()) + ": " + shown(name) + " is not a " +
                             (want_dir ? "folder" : "regular file"));
  }
  return {};
}

// Opens `name` in `dir` as a folder without following a link.
Result<std::optional<UniqueFd>> open_subdir(int dir, const std::string& name, const StorePath& path, bool create) {
  // At most two tries. If the folder is missing and create is set, it is made and opened once
  // more. EEXIST is accepted because another process may create it in between. If the folder
  // vanishes again, the loop ends with "keeps changing".
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return std::optional<UniqueFd>(UniqueFd(fd));
    const int err = errno;
    if (err == ENOENT) {
      if (!create) return std::optional<UniqueFd>();
      if (mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected("store " + shown(path.text()) + ": cannot create folder " + shown(name) + ": " +
                               errno_text(errno));
      continue;
    }
    // errno is saved in err first, because fstatat inside the check may overwrite it. A link or a
    // non-folder gets the clearer message; anything else reports the original open error.
    if (auto r = refuse_link_or_other(dir, name, path, true); !r) return std::unexpected(r.error());
    return std::unexpected("store " + shown(path.text()) + ": cannot open folder " + shown(name) + ": " +
                           errno_text(err));
  }
  return std::unexpected("store " + shown(path.text()) + ": folder " + shown(name) + " keeps changing");
}

// Six bytes become twelve lowercase hex characters. A short or failed getrandom falls back to the
// first six bytes of the monotonic clock value.
std::string random_suffix() {
  unsigned char bytes[6] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // O_EXCL still keeps two writers apart; the suffix only makes clashes rare.
    const auto t = static_cast<unsigned long long>(g_get_monotonic_time());
    std::memcpy(bytes, &t, sizeof bytes);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    // High nibble first, then low, so byte 0xa7 becomes "a7".
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

// write may write only part of the buffer or be interrupted, so it loops until every byte is out
// or a real error occurs.
Result<> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A save killed before its rename leaves its temporary file behind. Stores
// are read once per run, before any save of this run, so whatever temporary
// files of the store are there then are leftovers; without this, each crash
// would add one for good.
void remove_stale_temps(int dir, const std::string& file) {
  // Same naming as write_temp: for file "settings.json" the prefix is ".settings.json.tmp-".
  const std::string prefix = "." + file + ".tmp-";
  // fdopendir takes over the descriptor it is given, and closedir closes it. Working on a
  // duplicate leaves the caller's folder descriptor open.
  int fd = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  DIR* listing = fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return;
  }
  while (const dirent* e = readdir(listing)) {
    // Removal failures are ignored; a leftover that cannot be removed stays.
    if (std::string_view(e->d_name).starts_with(prefix)) unlinkat(dir, e->d_name, 0);
  }
  closedir(listing);
}

// Error text names the command as store.<op>.
Result<std::string> arg_string(const json& args, const char* name, std::string_view op) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string())
    return std::unexpected("invalid args for command store." + std::string(op) + ": " + name + " must be a string");
  return it->get<std::string>();
}

}  // namespace

// --- names ------------------------------------------------------------------

std::string StorePath::text() const {
  // Folders joined with "/" and then the file, so {"a", "b"} with "c.json" gives "a/b/c.json".
  // This normalised text is the in-memory key, so "a/./c.json" and "a/c.json" are the same store.
  std::string s;
  for (const auto& d : dirs) s += d + "/";
  return s + file;
}

Result<StorePath> parse_store_path(std::string_view name) {
  auto refuse = [&](std::string_view why) -> Result<StorePath> {
    return std::unexpected("store path " + shown(name) + " is refused: " + std::string(why));
  };
  if (name.empty()) return refuse("it is empty");
  if (name.front() == '/') return refuse("it is absolute; name a file inside the application's data folder");
  if (name.size() > 1024) return refuse("it is longer than 1024 bytes");
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return refuse("it is not UTF-8");
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '\\') return refuse("it contains a control character or a backslash");
  StorePath out;
  std::vector<std::string> parts;
  size_t start = 0;
  // The <= bound makes the last segment get processed even when it is empty. "a//b" is refused for
  // its empty middle name, "./x" keeps only "x", and the empty tail of "a/" passes here but is
  // caught below.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") return refuse("\"..\" would leave the application's data folder");
    if (part.empty() && end != name.size()) return refuse("it has an empty folder name");
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  // Refuses names with no real segment, such as "." or "./.", and any name ending in "/".
  if (parts.empty() || name.back() == '/') return refuse("it names a folder, not a file");
  out.file = std::move(parts.back());
  parts.pop_back();
  out.dirs = std::move(parts);
  return out;
}

// --- disk -------------------------------------------------------------------

Result<int> DiskStoreFileSystem::open_parent(const StorePath& path, bool create) {
  // The data folder itself is ours, not the page's, so it may be a link.
  UniqueFd dir(open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno != ENOENT) return std::unexpected("cannot open the data folder " + m_root + ": " + errno_text(errno));
    if (!create) return -1;
    if (g_mkdir_with_parents(m_root.c_str(), 0700) != 0)
      return std::unexpected("cannot create the data folder " + m_root + ": " + errno_text(errno));
    dir = UniqueFd(open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected("cannot open the data folder " + m_root + ": " + errno_text(errno));
  }
  for (const std::string& name : path.dirs) {
    auto sub = open_subdir(dir.get(), name, path, create);
    if (!sub) return std::unexpected(sub.error());
    // A missing folder without create means the store has no file yet, not an error.
    if (!*sub) return -1;
    dir = std::move(**sub);
  }
  // Hands ownership to the caller, so dir's destructor does not close it.
  return dir.release();
}

// Answers an empty optional when the folder or the file does not exist. Contents come back only
// for a regular file within the size limit.
Result<std::optional<std::string>> DiskStoreFileSystem::read(const StorePath& path) {
  auto parent = open_parent(path, false);
  if (!parent) return std::unexpected(parent.error());
  if (*parent < 0) return std::optional<std::string>();
  UniqueFd dir(*parent);
  remove_stale_temps(dir.get(), path.file);
  // O_NONBLOCK: a FIFO planted under the store's name must not hang the app.
  UniqueFd fd(openat(dir.get(), path.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<std::string>();
    if (auto r = refuse_link_or_other(dir.get(), path.file, path, false); !r) return std::unexpected(r.error());
    return std::unexpected("store " + shown(path.text()) + ": cannot open its file: " + errno_text(err));
  }
  struct stat st {};
  // The open may have succeeded on something other than a regular file, e.g. the FIFO guarded
  // against above. Only regular files are read.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected("store " + shown(path.text()) + ": its file is not a regular file");
  // Checked here against the reported size and again while reading, because the file can grow
  // after fstat.
  if (static_cast<unsigned long long>(st.st_size) > kMaxStoreFileBytes)
    return std::unexpected("store " + shown(path.text()) + ": its file is larger than " +
                           std::to_string(kMaxStoreFileBytes) + " bytes");
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("store " + shown(path.text()) + ": cannot read its file: " + errno_text(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxStoreFileBytes)
      return std::unexpected("store " + shown(path.text()) + ": its file is too large");
  }
  return std::optional<std::string>(std::move(data));
}

// Creates missing folders and refuses a store name that is a link or not a regular file; a missing
// file is fine. The data goes into a new 0600 temporary file next to the target, and O_EXCL keeps
// an existing file from being reused. The temporary name is returned for commit or discard.
Result<std::string> DiskStoreFileSystem::write_temp(const StorePath& path, std::string_view data) {
  auto parent = open_parent(path, true);
  if (!parent) return std::unexpected(parent.error());
  UniqueFd dir(*parent);
  if (auto r = refuse_link_or_other(dir.get(), path.file, path, false); !r) return std::unexpected(r.error());
  std::string temp = "." + path.file + ".tmp-" + random_suffix();
  UniqueFd fd(openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0)
    return std::unexpected("store " + shown(path.text()) + ": cannot create a temporary file: " + errno_text(errno));
  // Any failure after creation removes the temporary file so it does not linger.
  auto fail = [&](const std::string& what) -> Result<std::string> {
    unlinkat(dir.get(), temp.c_str(), 0);
    return std::unexpected("store " + shown(path.text()) + ": " + what);
  };
  if (auto r = write_all(fd.get(), data); !r) return fail("cannot write: " + r.error());
  if (fsync(fd.get()) != 0) return fail("cannot flush to disk: " + errno_text(errno));
  // release() hands the descriptor to close so UniqueFd does not close it a second time. A close
  // error is reported as well, since a write error can surface there.
  if (::close(fd.release()) != 0) return fail("cannot close the temporary file: " + errno_text(errno));
  return temp;
}

// Reopens the parent without creating it; if the folder went away, that is an error. A rename
// within one folder replaces the store's file in one step. EINVAL from fsync on the folder is
// tolerated, since some file systems cannot flush folders.
Result<> DiskStoreFileSystem::commit(const StorePath& path, const std::string& temp) {
  auto parent = open_parent(path, false);
  if (!parent) return std::unexpected(parent.error());
  if (*parent < 0) return std::unexpected("store " + shown(path.text()) + ": its folder vanished while saving");
  UniqueFd dir(*parent);
  if (renameat(dir.get(), temp.c_str(), dir.get(), path.file.c_str()) != 0)
    return std::unexpected("store " + shown(path.text()) + ": cannot replace its file: " + errno_text(errno));
  // The rename is durable only once the folder's entry is on the disk too.
  if (fsync(dir.get()) != 0 && errno != EINVAL)
    return std::unexpected("store " + shown(path.text()) + ": cannot flush its folder: " + errno_text(errno));
  return {};
}

// Best effort: any failure to reach the folder or unlink is ignored.
void DiskStoreFileSystem::discard(const StorePath& path, const std::string& temp) {
  auto parent = open_parent(path, false);
  if (!parent || *parent < 0) return;
  UniqueFd dir(*parent);
  unlinkat(dir.get(), temp.c_str(), 0);
}

// --- stores -----------------------------------------------------------------

Result<json> KvStores::read_file(const StorePath& path) {
  // Null when no file exists. A file nested too deeply, or one that is not a JSON object, is an
  // error, and its file stays on disk as it is.
  auto text = m_files->read(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return json(nullptr);
  // Parsing is iterative, but handing a value to a page copies it level by
  // level; a file nested deeper than any page may send is refused like junk.
  if (json_nesting_depth(**text) > kMaxJsonDepth)
    return std::unexpected("store " + shown(path.text()) + ": its file nests deeper than " +
                           std::to_string(kMaxJsonDepth) + " levels; it was left unchanged");
  json data = json::parse(**text, nullptr, /*allow_exceptions=*/false);
  if (data.is_discarded() || !data.is_object())
    return std::unexpected("store " + shown(path.text()) +
                           ": its file is not a valid JSON object; it was left unchanged (fix or remove it, or "
                           "reset the store and save to replace it)");
  return data;
}

// Returns the cached store when present. Otherwise the file is read once and the store is cached;
// a missing file gives a Store with its data left as constructed and no defaults.
Result<KvStores::Store*> KvStores::loaded(const StorePath& path) {
  const std::string name = path.text();
  if (auto it = m_stores.find(name); it != m_stores.end()) return &it->second;
  auto data = read_file(path);
  if (!data) return std::unexpected(data.error());
  Store store;
  if (!data->is_null()) store.data = std::move(*data);
  return &m_stores.emplace(name, std::move(store)).first->second;
}

Result<> KvStores::save(const StorePath& path, const Store& store) {
  // Written with two-space indents and a trailing newline. The strict handler throws on invalid
  // UTF-8, which store_plugin turns into an error.
  const std::string text = store.data.dump(2, ' ', false, json::error_handler_t::strict) + "\n";
  auto temp = m_files->write_temp(path, text);
  if (!temp) return std::unexpected(temp.error());
  // After a failed commit the temporary file is discarded; the previous store file is left as it
  // was.
  if (auto r = m_files->commit(path, *temp); !r) {
    m_files->discard(path, *temp);
    return r;
  }
  return {};
}

// Every operation needs "path". The normalised text of the parsed path is the key into m_stores
// and the name handed back to the page.
Result<json> KvStores::call(std::string_view op, const json& args) {
  auto name = arg_string(args, "path", op);
  if (!name) return std::unexpected(name.error());
  auto path = parse_store_path(*name);
  if (!path) return std::unexpected(path.error());
  const std::string key_name = path->text();

  // Defaults are taken from options.defaults, with null treated as absent. They apply only when
  // the store is not yet in memory: a later load of an open store ignores new defaults and just
  // returns its name. A missing file starts the data as a copy of the defaults.
  if (op == "load") {
    json defaults = json::object();
    if (auto o = args.find("options"); o != args.end() && !o->is_null()) {
      if (!o->is_object()) return std::unexpected("invalid args for command store.load: options must be an object");
      if (auto d = o->find("defaults"); d != o->end() && !d->is_null()) {
        if (!d->is_object())
          return std::unexpected("invalid args for command store.load: options.defaults must be an object");
        defaults = *d;
      }
    }
    if (!m_stores.contains(key_name)) {
      auto data = read_file(*path);
      if (!data) return std::unexpected(data.error());
      Store store;
      store.defaults = defaults;
      store.data = data->is_null() ? defaults : std::move(*data);
      m_stores.emplace(key_name, std::move(store));
    }
    return key_name;
  }
  // Answers only for stores already in memory; it never reads the disk.
  if (op == "get_store") return m_stores.contains(key_name) ? json(key_name) : json(nullptr);
  // Rereads the file and replaces the in-memory data, falling back to the stored defaults when the
  // file is missing. m_stores[] creates an entry for a store not loaded yet. A read error leaves
  // memory untouched.
  if (op == "reload") {
    auto data = read_file(*path);
    if (!data) return std::unexpected(data.error());
    Store& store = m_stores[key_name];
    store.data = data->is_null() ? store.defaults : std::move(*data);
    return nullptr;
  }

  // Every other operation loads the store on demand, without defaults, if "load" was never called
  // for it.
  auto store = loaded(*path);
  if (!store) return std::unexpected(store.error());
  json& data = (*store)->data;
  auto key = [&]() { return arg_string(args, "key", op); };

  if (op == "get") {
    auto k = key();
    if (!k) return std::unexpected(k.error());
    auto it = data.find(*k);
    // A missing key answers null, the same as a stored null; "has" tells them apart.
    return it == data.end() ? json(nullptr) : *it;
  }
  if (op == "set") {
    auto k = key();
    if (!k) return std::unexpected(k.error());
    auto v = args.find("value");
    // A missing "value" stores null under the key.
    data[*k] = v == args.end() ? json(nullptr) : *v;
    return nullptr;
  }
  if (op == "has") {
    auto k = key();
    if (!k) return std::unexpected(k.error());
    return data.contains(*k);
  }
  if (op == "delete") {
    auto k = key();
    if (!k) return std::unexpected(k.error());
    // true only when the key existed and was removed.
    return data.erase(*k) > 0;
  }
  if (op == "clear") {
    data = json::object();
    return nullptr;
  }
  if (op == "reset") {
    // Back to the defaults recorded at load; like every change, it reaches the file only on save.
    data = (*store)->defaults;
    return nullptr;
  }
  if (op == "keys" || op == "values" || op == "entries") {
    json out = json::array();
    // nlohmann::json objects keep keys sorted, so all three lists come out in key order. "entries"
    // gives [key, value] pairs.
    for (auto& [k, v] : data.items()) {
      if (op == "keys") out.push_back(k);
      else if (op == "values") out.push_back(v);
      else out.push_back(json::array({k, v}));
    }
    return out;
  }
  // The data is always an object here, so size() is the number of keys.
  if (op == "length") return data.size();
  if (op == "save") {
    if (auto r = save(*path, **store); !r) return std::unexpected(r.error());
    return nullptr;
  }
  // Reached only after the store has been loaded, so an unknown operation can still read the
  // store's file.
  return std::unexpected("store." + std::string(op) + " is not a store operation");
}

// --- the plug-in ------------------------------------------------------------

std::string app_data_dir() { return std::string(g_get_user_data_dir()) + "/" + std::string(config::kIdentifier); }

// The lambda holds the KvStores through a shared_ptr, so every copy of the plug-in works on one
// set of stores. The window argument is ignored: all windows see the same stores.
Plugin store_plugin(std::unique_ptr<StoreFileSystem> files) {
  auto stores = std::make_shared<KvStores>(std::move(files));
  return Plugin{"store.", [stores](Window&, std::string_view operation, const json& args) -> Result<json> {
                  // Exceptions from call, such as the strict dump in save, become an error result
                  // here instead of leaving the handler.
                  try {
                    return stores->call(operation, args);
                  } catch (const std::exception& e) {
                    // A value JSON cannot write (invalid UTF-8) must not end the app.
                    return std::unexpected("store." + std::string(operation) + " failed: " + e.what());
                  }
                }};
}

// The default plug-in keeps its files on disk under app_data_dir().
Plugin store_plugin() { return store_plugin(std::make_unique<DiskStoreFileSystem>(app_data_dir())); }

}  // namespace tavrine::shell
