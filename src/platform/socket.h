#pragma once

// The little socket work the database clients leave to their callers.

namespace quenra::platform {

enum class SocketWait { Ready, Timeout, Failed };

// Waits until the client's socket can be read (or written), at most timeoutMs milliseconds.
SocketWait waitSocket(int socket, bool forWrite, int timeoutMs);

// Shuts both directions of a socket another thread is blocked on, so that its read returns.
void shutdownSocket(int socket);

}  // namespace quenra::platform
