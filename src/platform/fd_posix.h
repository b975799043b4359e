#pragma once

// Descriptor helpers shared by the POSIX process code.

#include <unistd.h>

namespace quenra::platform {

// Closes fd if it is open and marks it closed.
inline void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace quenra::platform
