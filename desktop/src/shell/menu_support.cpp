/*
 * Turns the keyboard shortcuts pages write into the toolkit's accelerator strings, and checks
 * status-bar icon ids and icon folders before any image file is written. Every function returns a
 * Result: the converted or resolved value, or an error message that quotes the rejected input, cut
 * to 64 or 256 characters so a huge argument cannot flood the message. check_icon_folder returns
 * the resolved directory, and write_new_file creates a file inside a given folder only by
 * exclusive creation.
 */
#include "shell/menu_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace tavrine::shell {
namespace {

// ASCII lowercasing for case-insensitive matching of modifier and key names; going through
// unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

Result<std::string> accelerator_to_gtk(std::string_view accelerator) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kModifiers{{
      {"ctrl", "<Control>"},
      {"control", "<Control>"},
      {"cmdorctrl", "<Primary>"},
      {"commandorcontrol", "<Primary>"},
      {"shift", "<Shift>"},
      {"alt", "<Alt>"},
      {"super", "<Super>"},
      {"meta", "<Super>"},
  }};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kKeys{{
      {"enter", "Return"},     {"return", "Return"},     {"tab", "Tab"},     {"space", "space"},
      {"backspace", "BackSpace"}, {"delete", "Delete"},  {"insert", "Insert"}, {"home", "Home"},
      {"end", "End"},          {"pageup", "Page_Up"},    {"pagedown", "Page_Down"}, {"up", "Up"},
      {"down", "Down"},        {"left", "Left"},         {"right", "Right"}, {"escape", "Escape"},
      {"esc", "Escape"},       {"plus", "plus"},         {"minus", "minus"},
  }};
  const std::string bad = "the accelerator \"" + std::string(accelerator.substr(0, 64)) + "\" ";
  std::vector<std::string_view> parts;
  // Every '+' ends a part, so "Ctrl+Shift+N" splits into "Ctrl", "Shift", "N", while "Ctrl++"
  // gives "Ctrl", "", "" and is refused below; this is why '+' itself can only be written as
  // "plus".
  for (size_t start = 0;;) {
    size_t plus = accelerator.find('+', start);
    parts.push_back(accelerator.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // An empty accelerator still yields one empty part, so it is refused by either test.
  if (accelerator.empty() || accelerator.size() > 64 || std::ranges::any_of(parts, &std::string_view::empty))
    return std::unexpected(bad + "must be modifiers and a key joined by +, like Ctrl+Shift+N");
  std::string out;
  // Every part but the last must be a modifier, and modifiers come out in the order written.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string m = lower(parts[i]);
    auto it = std::ranges::find(kModifiers, std::string_view(m), &std::pair<std::string_view, std::string_view>::first);
    if (it == kModifiers.end())
      return std::unexpected(bad + "has an unknown modifier; use Ctrl, CmdOrCtrl, Shift, Alt or Super");
    // Duplicates are found by searching the output built so far, so "Ctrl+Control+X" is refused
    // because both names map to <Control>.
    if (out.find(it->second) != std::string::npos) return std::unexpected(bad + "names a modifier twice");
    out += it->second;
  }
  const std::string key = lower(parts.back());
  // A single letter or digit is returned lowercased: "Ctrl+Shift+N" becomes "<Control><Shift>n". A
  // lone "f" ends here as well.
  if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) return out + key;
  // Function keys are 'f' plus one or two digits with no leading zero. "F25" or "F07" pass no
  // branch here, fall through to the named-key lookup, and are refused there.
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f' &&
      std::ranges::all_of(key.substr(1), [](char c) { return c >= '0' && c <= '9'; }) && key[1] != '0') {
    const int n = std::atoi(key.c_str() + 1);
    if (n >= 1 && n <= 24) return out + "F" + std::to_string(n);
  }
  auto it = std::ranges::find(kKeys, std::string_view(key), &std::pair<std::string_view, std::string_view>::first);
  if (it == kKeys.end())
    return std::unexpected(bad + "ends in an unknown key; use a letter, a digit, F1-F24 or a named key");
  return out + std::string(it->second);
}

Result<> check_icon_id(std::string_view id) {
  if (id.empty() || id.size() > 64 ||
      !std::ranges::all_of(id, [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; }))
    return std::unexpected("a status-bar icon id must have 1 to 64 of A-Z a-z 0-9 _ -");
  return {};
}

Result<std::string> check_icon_folder(std::string_view path) {
  const std::string shown = "the folder \"" + std::string(path.substr(0, 256)) + "\" ";
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
    return std::unexpected(shown + "is refused: it must be an absolute path");
  // realpath follows every link and removes "." and "..", and it fails if the path does not exist.
  char resolved[PATH_MAX];
  if (!realpath(std::string(path).c_str(), resolved))
    return std::unexpected(shown + "is refused: " + std::strerror(errno));
  // Checked on the resolved path, and again on what is there now: the files
  // go into exactly the directory that passed.
  struct stat st {};
  // The resolved path contains no links, so lstat examines the directory itself.
  if (lstat(resolved, &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(shown + "is refused: it is not a directory");
  if (st.st_uid != getuid()) return std::unexpected(shown + "is refused: it belongs to another user");
  // Any group or other write bit refuses the folder, even if that group has no other members.
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return std::unexpected(shown + "is refused: other users may write to it");
  return std::string(resolved);
}

Result<std::string> write_new_file(const std::string& folder, std::string_view name, std::string_view bytes) {
  // The name must be one path component, so the file can only be created directly inside `folder`.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return std::unexpected("the file name \"" + std::string(name) + "\" is refused");
  const std::string path = folder + "/" + std::string(name);
  // O_EXCL fails if anything already has this name, even a dangling link, and O_NOFOLLOW refuses a
  // link as well; this way an existing file is never overwritten.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot create " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // On any write failure the partly written file is removed, so a failed call leaves nothing
    // behind.
    if (n <= 0) {
      const std::string why = std::strerror(errno);
      close(fd);
      unlink(path.c_str());
      return std::unexpected("cannot write " + path + ": " + why);
    }
    done += static_cast<size_t>(n);
  }
  // Errors from close are reported as write failures and also remove the file.
  if (close(fd) != 0) {
    unlink(path.c_str());
    return std::unexpected("cannot write " + path + ": " + std::strerror(errno));
  }
  return path;
}

}  // namespace tavrine::shell
