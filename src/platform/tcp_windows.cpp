/*
 * Dials TCP servers and moves bytes over non-blocking Winsock sockets, and builds a connected
 * loopback pair that serves as a wake-up signal. connectTcp resolves the host, tries the addresses
 * in the order given and returns the first socket that connects. That socket is already
 * non-blocking, so sendSome and receiveSome answer WouldBlock instead of sleeping, and the caller
 * waits for readiness between calls. connectTcp and makeWakePair start Winsock themselves; the
 * other functions work on handles that exist already.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>
#include <mutex>

#include "platform/tcp.h"
#include "platform/wide_windows.h"

namespace quenra::platform {

namespace {

// Winsock must be started once per process before any socket call; it stays up until exit.
void startWinsock() {
  static std::once_flag once;
  // Threads that arrive during the first call block here until the startup has finished, so none
  // reaches a socket call too early.
  std::call_once(once, [] {
    WSADATA data;
    (void)WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::string socketReason(int code) {
  std::string text = systemErrorText(static_cast<DWORD>(code));
  // The text follows a colon inside a longer message, so "No such host" becomes "no such host".
  // Only A to Z is changed; a first letter outside ASCII keeps its bytes.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// Gives the outcome of a connect that finished in the background: 0 when connected, else the error
// code. If the query itself fails, its own code is returned, so the caller still sees a failure.
int connectError(SOCKET s) {
  int err = 0;
  int len = sizeof err;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return WSAGetLastError();
  return err;
}

}  // namespace

Result<SocketHandle> connectTcp(const std::string& host, int port, const Context& ctx) {
  startWinsock();
  const std::string address = joinHostPort(host, port);
  // c_str() ends at the first NUL, so the lookup would otherwise be for a shorter name than the
  // one given.
  if (host.find('\0') != std::string::npos) return fail(Error::plain("dial tcp " + address + ": invalid host"));
  // getaddrinfo blocks and knows nothing of ctx, so a context that has already ended is caught
  // before it.
  if (auto err = ctx.err()) return fail(*err);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return fail(Error::plain("dial tcp " + address + ": lookup " + host + ": " + socketReason(rc)));
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);

  // Each failed address overwrites this: if the first times out and the second refuses, only the
  // refusal is reported.
  std::string reason = "no address";
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    SOCKET s = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      reason = "socket: " + socketReason(WSAGetLastError());
      continue;
    }
    // Must come before connect, which would otherwise sleep in the call where ctx cannot end it.
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    const auto fd = static_cast<SocketHandle>(s);
    int err = 0;
    if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      err = WSAGetLastError();
      if (err == WSAEWOULDBLOCK) {
        if (auto waitErr = waitSocketReady(fd, true, ctx)) {
          closesocket(s);
          // A cancellation ends the whole dial; any other wait error gives up this address alone.
          if (waitErr->isCancellation()) return fail(*waitErr);
          reason = "connect: " + waitErr->text();
          continue;
        }
        // Readiness says only that the attempt is over, not that it succeeded.
        err = connectError(s);
      }
    }
    if (err != 0) {
      closesocket(s);
      reason = "connect: " + socketReason(err);
      continue;
    }
    // Small writes go out at once instead of being held back until earlier data is acknowledged.
    BOOL one = TRUE;
    (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return fd;
  }
  return fail(Error::plain("dial tcp " + address + ": " + reason));
}

SocketIo sendSome(SocketHandle socket, const char* data, size_t size) {
  // Winsock takes an int length, so one call offers at most 1 GiB. A 3 GiB buffer needs at least
  // three calls, the caller moving on by the returned count.
  const int chunk = size > 1u << 30 ? 1 << 30 : static_cast<int>(size);
  int n = ::send(static_cast<SOCKET>(socket), data, chunk, 0);
  if (n > 0) return {SocketIo::State::Done, static_cast<size_t>(n), {}};
  if (n == 0) return {SocketIo::State::WouldBlock, 0, {}};
  int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return {SocketIo::State::WouldBlock, 0, {}};
  return {SocketIo::State::Failed, 0, "write: " + socketReason(err)};
}

SocketIo receiveSome(SocketHandle socket, char* data, size_t size) {
  const int chunk = size > 1u << 30 ? 1 << 30 : static_cast<int>(size);
  int n = ::recv(static_cast<SOCKET>(socket), data, chunk, 0);
  if (n > 0) return {SocketIo::State::Done, static_cast<size_t>(n), {}};
  // Zero bytes means the peer has finished sending, unlike in sendSome, where zero is reported as
  // WouldBlock.
  if (n == 0) return {SocketIo::State::Closed, 0, {}};
  int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return {SocketIo::State::WouldBlock, 0, {}};
  return {SocketIo::State::Failed, 0, "read: " + socketReason(err)};
}

void closeSocket(SocketHandle socket) {
  if (socket >= 0) closesocket(static_cast<SOCKET>(socket));
}

// Windows has no socketpair: a loopback listener accepts the pair's second end.
Result<WakePair> makeWakePair() {
  startWinsock();
  // Not inherited by child processes; the accepted end takes that from the listener.
  SOCKET listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (listener == INVALID_SOCKET) return fail(Error::plain("wake socket pair: " + socketReason(WSAGetLastError())));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  SOCKET writer = INVALID_SOCKET;
  SOCKET reader = INVALID_SOCKET;
  // The port in addr is still 0, so bind picks a free one; getsockname writes it back into addr
  // for the writer to connect to.
  bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (ok) {
    writer = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    // The listen queue completes this connection before accept is called, so one thread can make
    // both ends.
    ok = writer != INVALID_SOCKET && ::connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  if (ok) {
    reader = ::accept(listener, nullptr, nullptr);
    ok = reader != INVALID_SOCKET;
  }
  // Read before closesocket, which may replace the last error.
  const int code = WSAGetLastError();
  closesocket(listener);
  if (!ok) {
    if (writer != INVALID_SOCKET) closesocket(writer);
    return fail(Error::plain("wake socket pair: " + socketReason(code)));
  }
  // Set only now, because connect and accept above rely on blocking. drainWake needs it on the
  // reader: its last recv would otherwise sleep.
  u_long nonBlocking = 1;
  ioctlsocket(reader, FIONBIO, &nonBlocking);
  ioctlsocket(writer, FIONBIO, &nonBlocking);
  return WakePair{static_cast<SocketHandle>(reader), static_cast<SocketHandle>(writer)};
}

void signalWake(SocketHandle writer) {
  // A full send buffer drops this byte without harm, since the unread bytes already keep the
  // reader readable.
  const char byte = 1;
  (void)::send(static_cast<SOCKET>(writer), &byte, 1, 0);
}

void drainWake(SocketHandle reader) {
  char buf[256];
  // Takes all pending bytes, so many signals collapse into one wake-up; an empty buffer makes recv
  // return -1 and ends the loop.
  while (::recv(static_cast<SOCKET>(reader), buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace quenra::platform
