#pragma once

// The socket type every client shares, and the little socket work the database clients leave to
// their callers.

#include <cstdint>

namespace quenra::platform {

// A socket: an int on POSIX, a SOCKET on Windows; both fit. Negative means none.
using SocketHandle = intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

enum class SocketWait { Ready, Timeout, Failed };

// Waits until the socket can be read (or written), at most timeoutMs milliseconds.
SocketWait waitSocket(SocketHandle socket, bool forWrite, int timeoutMs);

// Shuts both directions of a socket another thread is blocked on, so that its read returns.
void shutdownSocket(SocketHandle socket);

}  // namespace quenra::platform
