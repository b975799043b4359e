#pragma once

// Client TCP connections for the protocol clients that speak to their servers themselves, or that
// hand a connected socket to a protocol library. Sockets are non-blocking: callers wait for
// readiness with waitSocketReady under the call's context. And a wake-up pair, with which another
// thread interrupts an event loop's poll.

#include <cstddef>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "platform/socket.h"

namespace quenra::platform {

// "host:port", with a host that contains ":" (IPv6) in square brackets.
std::string joinHostPort(const std::string& host, int port);

// Resolves the host and connects to its addresses in turn until one accepts. The socket comes back
// non-blocking, close-on-exec and without Nagle's delay. A failure reads
// "dial tcp HOST:PORT: <reason>"; when ctx ends first, its own error is the result (a connect
// timeout is a ctx with a deadline). Resolving a name that is not an address blocks for as long as
// the system resolver takes.
Result<SocketHandle> connectTcp(const std::string& host, int port, const Context& ctx);

// Waits until the socket can be written (forWrite) or read, in short slices so that an end of ctx
// is seen promptly even where a shutdown() from another thread does not wake the wait. Returns ctx's
// error when it ends first ("context deadline exceeded" once its deadline has passed).
std::optional<Error> waitSocketReady(SocketHandle socket, bool forWrite, const Context& ctx);

// The outcome of one non-blocking send or receive.
struct SocketIo {
  enum class State { Done, WouldBlock, Closed, Failed };
  State state = State::Done;
  size_t bytes = 0;    // with Done: how many were moved (at least one)
  std::string reason;  // with Failed: the system's reason ("connection reset by peer")
};

// Sends what the socket takes now; never raises SIGPIPE.
SocketIo sendSome(SocketHandle socket, const char* data, size_t size);
// Receives what has arrived; a peer that closed its end gives Closed.
SocketIo receiveSome(SocketHandle socket, char* data, size_t size);

// Closes the socket; a negative value (kNoSocket) is ignored.
void closeSocket(SocketHandle socket);

// A connected pair: a byte written to `writer` makes `reader` readable.
struct WakePair {
  SocketHandle reader = kNoSocket;
  SocketHandle writer = kNoSocket;
};
Result<WakePair> makeWakePair();
// Writes one byte; never blocks (a full pair is already awake).
void signalWake(SocketHandle writer);
// Reads every pending byte; never blocks.
void drainWake(SocketHandle reader);

}  // namespace quenra::platform
