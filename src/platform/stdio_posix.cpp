#include "platform/stdio.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace quenra::platform {

void prepareStdio() {
  std::signal(SIGPIPE, SIG_IGN);
#ifdef F_SETPIPE_SZ
  // A larger pipe takes a large reply in fewer writes, each of which may wait for the client.
  (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
#endif
}

long readStdin(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, buf, n);
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) return -1;
  }
}

bool writeStdout(std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::write(STDOUT_FILENO, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

}  // namespace quenra::platform
