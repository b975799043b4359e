/*
 * Waits for one socket with poll and shuts sockets down, treating a negative handle as no socket.
 */
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/socket.h"

namespace quenra::platform {

SocketWait waitSocket(SocketHandle socket, bool forWrite, int timeoutMs) {
  if (socket < 0) return SocketWait::Failed;
  pollfd p{static_cast<int>(socket), short(forWrite ? POLLOUT : POLLIN), 0};
  int r;
  do {
    r = ::poll(&p, 1, timeoutMs);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return SocketWait::Failed;
  // An error or hang-up also makes poll return 1, so Ready can precede a failing read.
  return r == 0 ? SocketWait::Timeout : SocketWait::Ready;
}

void shutdownSocket(SocketHandle socket) {
  if (socket >= 0) ::shutdown(static_cast<int>(socket), SHUT_RDWR);
}

}  // namespace quenra::platform
