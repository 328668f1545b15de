/*
 * Builds the texts of failed file operations from errno values and reads whole files through POSIX
 * open and read, refusing any file longer than a byte limit.
 */
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace moonquill {

std::string PathErrorText(std::string_view op, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  // The platform's texts start with a capital; messages quote them inside a
  // sentence. An acronym ("EOF") keeps its case.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    // For example, "Permission denied" becomes "permission denied".
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return fmt::format("{} {}: {}", op, path, reason);
}

Result<std::string> ReadFileAtMost(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(PathErrorText("open", path, errno));
  std::string out;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return Error(PathErrorText("read", path, e));
    }
    if (n == 0) break;
    // Checked before appending, so out never exceeds limit: holding 8 bytes under limit 10, a
    // 4-byte read fails (12 > 10), while a file of exactly 10 bytes succeeds.
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return Error(fmt::format("{} is larger than {} bytes", path, limit));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace moonquill
