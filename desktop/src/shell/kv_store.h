// The key-value store plug-in: pages keep small JSON objects in files under
// the application's data folder. Each store is named by the file it lives in,
// a path relative to that folder; a name that could lead out of it is refused
// before anything touches the disk.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app_builder.h"
#include "shell/shell.h"

namespace tavrine::shell {

// A store's file name, checked: relative, no "..", no empty or control
// characters. `dirs` are the folders between the data folder and `file`.
struct StorePath {
  std::vector<std::string> dirs;
  std::string file;
  std::string text() const;  // "a/b/file.json": the key under which the store is known
  bool operator==(const StorePath&) const = default;
};

Result<StorePath> parse_store_path(std::string_view name);

// Where store files live. Every call takes an already checked path, and the
// disk implementation still refuses symbolic links at every step, so nothing
// the page names can reach outside the data folder.
class StoreFileSystem {
 public:
  virtual ~StoreFileSystem() = default;
  // The whole file; nullopt when it does not exist.
  virtual Result<std::optional<std::string>> read(const StorePath& path) = 0;
  // Writes `data` to a new temporary file beside `path` and flushes it to the
  // disk; returns the temporary file's name (in the same folder).
  virtual Result<std::string> write_temp(const StorePath& path, std::string_view data) = 0;
  // Renames the temporary file over `path` and flushes the folder.
  virtual Result<> commit(const StorePath& path, const std::string& temp) = 0;
  // Removes a temporary file that will not be committed.
  virtual void discard(const StorePath& path, const std::string& temp) = 0;
};

// The real disk, below `root` (created 0700 on the first save).
class DiskStoreFileSystem : public StoreFileSystem {
 public:
  explicit DiskStoreFileSystem(std::string root) : m_root(std::move(root)) {}
  Result<std::optional<std::string>> read(const StorePath& path) override;
  Result<std::string> write_temp(const StorePath& path, std::string_view data) override;
  Result<> commit(const StorePath& path, const std::string& temp) override;
  void discard(const StorePath& path, const std::string& temp) override;
  const std::string& root() const { return m_root; }

 private:
  // An open descriptor of the folder that holds `path`'s file.
  Result<int> open_parent(const StorePath& path, bool create);

  std::string m_root;
};

// Files bigger than this are not read: a store is for settings, not data.
inline constexpr size_t kMaxStoreFileBytes = 16u << 20;

// The stores a running application has loaded, by name. Changes stay in
// memory until the page saves.
class KvStores {
 public:
  explicit KvStores(std::unique_ptr<StoreFileSystem> files) : m_files(std::move(files)) {}

  // Runs one store operation ("load", "get", ...; without the "store." prefix).
  Result<nlohmann::json> call(std::string_view operation, const nlohmann::json& args);

 private:
  struct Store {
    nlohmann::json data = nlohmann::json::object();
    nlohmann::json defaults = nlohmann::json::object();
  };

  Result<Store*> loaded(const StorePath& path);  // loads from the file on first use
  Result<nlohmann::json> read_file(const StorePath& path);  // object, or nullopt-as-null when absent
  Result<> save(const StorePath& path, const Store& store);

  std::unique_ptr<StoreFileSystem> m_files;
  std::map<std::string, Store> m_stores;
};

// $XDG_DATA_HOME/<application identifier>
std::string app_data_dir();

// The plug-in as start-up registers it: prefix "store.", files under app_data_dir().
Plugin store_plugin();
Plugin store_plugin(std::unique_ptr<StoreFileSystem> files);

}  // namespace tavrine::shell
