#include "libs/media.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace lintas {

using tessera::Error;

namespace {

Error SysError(const std::string& what, const std::string& path, int err) {
  return Error::Format("{} {}: {}", what, path, std::strerror(err));
}

// The names in an open directory, "." and ".." left out. Takes ownership of fd.
Error ReadNames(int fd, const std::string& path, std::vector<std::string>& names) {
  DIR* d = fdopendir(fd);
  if (!d) {
    int e = errno;
    close(fd);
    return SysError("open", path, e);
  }
  errno = 0;
  while (dirent* ent = readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  int readErr = errno;
  if (closedir(d) != 0 && !readErr) return SysError("close", path, errno);
  if (readErr) return SysError("readdir", path, readErr);
  return {};
}

// Removes name inside the directory parent (a tree if it is a directory),
// never following a symbolic link. path is only for error texts.
Error RemoveAt(int parent, const std::string& name, const std::string& path) {
  struct stat st;
  if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return SysError("stat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    // O_NOFOLLOW: if the entry was swapped for a link since the stat, the
    // open fails rather than descending into the link's target.
    int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return SysError("open", path, errno);
    int keep = dup(fd);  // ReadNames closes fd; the tree walk needs its own
    if (keep < 0) {
      int e = errno;
      close(fd);
      return SysError("open", path, e);
    }
    std::vector<std::string> names;
    Error err = ReadNames(fd, path, names);
    for (size_t i = 0; !err && i < names.size(); ++i) {
      err = RemoveAt(keep, names[i], path + "/" + names[i]);
    }
    close(keep);
    if (err) return err;
    if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return SysError("remove", path, errno);
    }
    return {};
  }
  if (unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return SysError("remove", path, errno);
  return {};
}

}  // namespace

Error CleanMediaFolder(const std::string& dir) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Error::Format("stat {}: {}", dir, ec.message());
  }
  if (std::filesystem::is_symlink(st)) return Error::Format("{} is a symbolic link, not emptying it", dir);
  if (!std::filesystem::exists(st)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error::Format("mkdir {}: {}", dir, ec.message());
    std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
    if (ec) return Error::Format("chmod {}: {}", dir, ec.message());
  }
  // Opened without following a link as well, in case "media" was swapped for
  // one since the check: a link must not make us empty another directory.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return SysError("open", dir, errno);
  }
  int keep = dup(fd);
  if (keep < 0) {
    int e = errno;
    close(fd);
    return SysError("open", dir, e);
  }
  std::vector<std::string> names;
  Error err = ReadNames(fd, dir, names);
  for (size_t i = 0; !err && i < names.size(); ++i) {
    err = RemoveAt(keep, names[i], dir + "/" + names[i]);
  }
  close(keep);
  return err;
}

}  // namespace lintas
