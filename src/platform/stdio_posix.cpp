#include "platform/stdio.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace quenra::platform {

void prepareStdio() { std::signal(SIGPIPE, SIG_IGN); }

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
