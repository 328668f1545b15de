// Preloaded into a program under test (LD_PRELOAD): the program may have
// one listening socket at a time; a listen() while another of its sockets
// still listens fails with EADDRINUSE. A test sees that way how a program
// that needs a second listener (the run command's proxy beside its agent)
// gets on without it.
//
// Thread safety: the list of listening sockets is behind a mutex.
#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace {

using ListenFn = int (*)(int, int);

bool StillListening(int fd) {
  int on = 0;
  socklen_t size = sizeof on;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &size) == 0 && on != 0;
}

}  // namespace

extern "C" int listen(int fd, int backlog) {
  static const auto real = reinterpret_cast<ListenFn>(::dlsym(RTLD_NEXT, "listen"));
  static std::mutex mu;
  static std::vector<int> listening;
  std::lock_guard<std::mutex> lock(mu);
  std::erase_if(listening, [](int l) { return !StillListening(l); });
  if (!listening.empty() && std::find(listening.begin(), listening.end(), fd) == listening.end()) {
    errno = EADDRINUSE;
    return -1;
  }
  int rc = real(fd, backlog);
  if (rc == 0 && std::find(listening.begin(), listening.end(), fd) == listening.end()) listening.push_back(fd);
  return rc;
}
