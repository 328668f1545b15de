#include "agent/app/config_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/file.h"

namespace moonquill::agent::app {

namespace {

WriteFileError Fail(WriteStage stage, std::string_view op, const std::string& path, int errnum) {
  return WriteFileError{stage, Error(PathErrorText(op, path, errnum))};
}

// mkdir -p: every missing folder gets `mode`; existing ones are kept as
// they are.
WriteFileError MakeFolders(const std::string& dir, unsigned mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(WriteStage::kFolder, "mkdir", dir, ENOTDIR);
  }
  std::vector<std::string> missing;
  std::string cur = dir;
  while (!cur.empty() && cur != "/" && cur != "." && ::stat(cur.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(WriteStage::kFolder, "stat", cur, errno);
    missing.push_back(cur);
    cur = DirName(cur);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return Fail(WriteStage::kFolder, "mkdir", *it, errno);
  }
  return {};
}

}  // namespace

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return "/";
  return path.substr(0, end);
}

WriteFileError WriteFileAtomically(const std::string& link_path, std::string_view content, unsigned dir_mode,
                                   unsigned file_mode) {
  // Replacing a symbolic link would cut the user's link; the file it names
  // is the one to update.
  std::string path = link_path;
  struct stat link {};
  if (::lstat(link_path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    if (char* real = ::realpath(link_path.c_str(), nullptr)) {
      path = real;
      ::free(real);
    }
  }
  std::string dir = DirName(path);
  if (auto e = MakeFolders(dir, dir_mode)) return e;

  unsigned mode = file_mode;
  struct stat old {};
  bool have_old = ::stat(path.c_str(), &old) == 0;
  // A device or a pipe is never swapped for a file ("/dev/null" given as
  // the file must stay the device it is); a folder fails at the rename.
  if (have_old && !S_ISREG(old.st_mode) && !S_ISDIR(old.st_mode)) {
    return WriteFileError{WriteStage::kOpen, Error("open " + link_path + ": not a regular file")};
  }
  if (have_old) mode &= (old.st_mode & 07777);

  size_t slash = path.find_last_of('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmpl = (dir == "/" ? "" : dir) + "/." + base + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkostemp makes the file with mode 0600, so the content is never
  // readable by more than the owner before the final mode is set.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail(WriteStage::kOpen, "open", path, errno);
  std::string tmp(name.data());
  auto abandon = [&](WriteStage stage, std::string_view op, int errnum) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(stage, op, path, errnum);
  };
  if (::fchmod(fd, mode) != 0) return abandon(WriteStage::kOpen, "chmod", errno);
  if (have_old) {
    // Keep who may read it; a process that may not give the file away keeps
    // the group at least when it can, else the defaults.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  }

  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(WriteStage::kWrite, "write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(WriteStage::kWrite, "sync", errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(WriteStage::kWrite, "close", path, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(WriteStage::kWrite, "rename", path, e);
  }
  // Make the rename itself durable; the new file is in place either way.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace moonquill::agent::app
