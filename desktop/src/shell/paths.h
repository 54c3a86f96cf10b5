// Path operations for pages: POSIX path text handling and the user's standard
// folders. Pure text work: nothing here touches the file system.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace tavrine::shell::paths {

std::string normalize(std::string_view path);
std::string join(const std::vector<std::string>& parts);
// Right to left until a part is absolute; relative results start at `cwd`.
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd);
std::string basename(std::string_view path, std::string_view ext = {});
std::string dirname(std::string_view path);
std::string extname(std::string_view path);
bool is_absolute(std::string_view path);

// The standard folders by the names pages use ("home", "appData", ...).
// Values are absolute paths; a folder the user has not set up is absent.
using Directories = std::map<std::string, std::string, std::less<>>;

// The folders of this user, from the XDG base and user-dirs settings.
Directories standard_directories();

// Builds the table from the base folders, so tests need no environment.
struct BaseDirs {
  std::string home, data, config, cache, state, runtime, temp, executable_dir;
  std::map<std::string, std::string> user_dirs;  // "desktop", "document", ... when set
};
Directories directories_from(const BaseDirs& base, std::string_view app_id);

// The "path.*" operations (name without the prefix); nullopt for an unknown one.
std::optional<Result<nlohmann::json>> call(std::string_view operation, const nlohmann::json& args,
                                           const Directories& dirs, std::string_view cwd);

}  // namespace tavrine::shell::paths
