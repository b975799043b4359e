/*
 * Moves raw bytes through the C runtime's descriptors 0 and 1, once both are in binary mode.
 */
#include "platform/stdio.h"

#include <cstdio>
#include <string_view>

#include <fcntl.h>
#include <io.h>
#include <limits.h>

namespace quenra::platform {

void prepareStdio() {
  // Text mode would turn "\n" into "\r\n" and stop at Ctrl-Z.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

long readStdin(char* buf, size_t n) {
  // The result is an int, so larger requests are cut to INT_MAX.
  unsigned int want = n > INT_MAX ? INT_MAX : static_cast<unsigned int>(n);
  int got = _read(0, buf, want);
  return got < 0 ? -1 : static_cast<long>(got);
}

bool writeStdout(std::string_view data) {
  while (!data.empty()) {
    unsigned int chunk = data.size() > INT_MAX ? INT_MAX : static_cast<unsigned int>(data.size());
    int put = _write(1, data.data(), chunk);
    // Zero counts as failure too, since retrying without progress could loop forever.
    if (put <= 0) return false;
    data.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

}  // namespace quenra::platform
