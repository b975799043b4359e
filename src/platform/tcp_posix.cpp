/*
 * Opens non-blocking client sockets, moves bytes through them and provides the wake-up pair.
 * connectTcp resolves the host, then starts a connect to each address in turn and leaves the
 * waiting to waitSocketReady. The send and receive functions make one successful system call at
 * most, retry when a signal interrupts it, and translate the result into a SocketIo state, so
 * waiting stays with the caller.
 */
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/errno_posix.h"
#include "platform/tcp.h"

namespace quenra::platform {

namespace {

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// The socket's pending error after a non-blocking connect: 0 when it connected.
int connectError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  // Fetching SO_ERROR also clears it, so the value has to be kept from this one call.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

}  // namespace

Result<SocketHandle> connectTcp(const std::string& host, int port, const Context& ctx) {
  const std::string address = joinHostPort(host, port);
  // c_str() would end at an embedded NUL, and a different, shorter name would be looked up.
  if (host.find('\0') != std::string::npos) return fail(Error::plain("dial tcp " + address + ": invalid host"));
  if (auto err = ctx.err()) return fail(*err);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    // With EAI_SYSTEM the real cause is in errno; other codes have their own text.
    std::string reason = rc == EAI_SYSTEM ? errnoReason(errno) : gai_strerror(rc);
    return fail(Error::plain("dial tcp " + address + ": lookup " + host + ": " + reason));
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);

  // Each failed address overwrites this, so the final error names the last failure; the initial
  // text remains only if the list is empty.
  std::string reason = "no address";
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      reason = "socket: " + errnoReason(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        // All addresses share the one ctx, so a slow first address uses up time for the later
        // ones. A cancellation ends the whole dial, while another wait failure only moves on to
        // the next address.
        if (auto waitErr = waitSocketReady(fd, true, ctx)) {
          ::close(fd);
          if (waitErr->isCancellation()) return fail(*waitErr);
          reason = "connect: " + waitErr->text();
          continue;
        }
        // A refused connect makes the socket writable as well, so only the pending error tells
        // success from failure.
        err = connectError(fd);
      }
    }
    if (err != 0) {
      ::close(fd);
      reason = "connect: " + errnoReason(err);
      continue;
    }
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return static_cast<SocketHandle>(fd);
  }
  return fail(Error::plain("dial tcp " + address + ": " + reason));
}

SocketIo sendSome(SocketHandle socket, const char* data, size_t size) {
  for (;;) {
    ssize_t n = ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
    if (n > 0) return {SocketIo::State::Done, static_cast<size_t>(n), {}};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {SocketIo::State::WouldBlock, 0, {}};
    if (n == 0) return {SocketIo::State::WouldBlock, 0, {}};
    return {SocketIo::State::Failed, 0, "write: " + errnoReason(errno)};
  }
}

SocketIo receiveSome(SocketHandle socket, char* data, size_t size) {
  for (;;) {
    ssize_t n = ::recv(static_cast<int>(socket), data, size, 0);
    if (n > 0) return {SocketIo::State::Done, static_cast<size_t>(n), {}};
    // A zero size would also make recv return 0 and look like a closed peer, so callers need to
    // pass a non-empty buffer.
    if (n == 0) return {SocketIo::State::Closed, 0, {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {SocketIo::State::WouldBlock, 0, {}};
    return {SocketIo::State::Failed, 0, "read: " + errnoReason(errno)};
  }
}

void closeSocket(SocketHandle socket) {
  if (socket >= 0) ::close(static_cast<int>(socket));
}

Result<WakePair> makeWakePair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
    return fail(Error::plain("socketpair: " + errnoReason(errno)));
  }
  return WakePair{fds[0], fds[1]};
}

// The result is dropped: when the buffer is full, the unread bytes already keep the reader
// readable.
void signalWake(SocketHandle writer) {
  const char byte = 1;
  ssize_t n;
  do {
    n = ::send(static_cast<int>(writer), &byte, 1, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
}

// Reads until recv would block, so many signals sent before this call collapse into a single
// wake-up.
void drainWake(SocketHandle reader) {
  char buf[256];
  for (;;) {
    ssize_t n = ::recv(static_cast<int>(reader), buf, sizeof buf, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace quenra::platform
