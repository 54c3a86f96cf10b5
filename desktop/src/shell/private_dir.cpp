/*
 * Makes or reuses this process's private runtime folder and checks it. An existing folder (EEXIST)
 * is accepted. lstat is used so that a link is seen as such, not followed. The folder must be a
 * directory owned by the calling user, and chmod then tightens a folder that already existed with
 * a looser mode.
 */
#include "shell/private_dir.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config.h"

namespace tavrine::shell {

Result<std::string> private_runtime_dir(std::string_view suffix) {
  const char* base = g_get_user_runtime_dir();
  const std::string dir = std::string(base) + "/" + std::string(config::kIdentifier) + "-" +
                          std::to_string(getpid()) + std::string(suffix);
  if (g_mkdir_with_parents(base, 0700) != 0 || (g_mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST))
    return std::unexpected("cannot create the status-bar icon folder " + dir + ": " + g_strerror(errno));
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
    return std::unexpected("the status-bar icon folder " + dir + " is not a directory of this user");
  if (g_chmod(dir.c_str(), 0700) != 0) return std::unexpected("cannot protect " + dir + ": " + g_strerror(errno));
  return dir;
}

}  // namespace tavrine::shell
