/*
 * Does the socket wait through WSAPoll and the shutdown through Winsock, with negative handles
 * filtered out before the cast to the unsigned SOCKET.
 */
#include <winsock2.h>

#include "platform/socket.h"

namespace quenra::platform {

SocketWait waitSocket(SocketHandle socket, bool forWrite, int timeoutMs) {
  if (socket < 0) return SocketWait::Failed;
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(socket);
  p.events = forWrite ? POLLWRNORM : POLLRDNORM;
  int r = WSAPoll(&p, 1, timeoutMs);
  if (r == SOCKET_ERROR) return SocketWait::Failed;
  // A hang-up or socket error also counts as Ready.
  return r == 0 ? SocketWait::Timeout : SocketWait::Ready;
}

void shutdownSocket(SocketHandle socket) {
  if (socket >= 0) ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

}  // namespace quenra::platform
