/*
 * Maps the results of the platform's non-blocking socket calls onto the states a connection waits
 * on. The plain stream adds no buffering, and the base class holds the socket, so that plain and
 * TLS streams close it in one place, after the derived part is gone.
 */
#include "redis/stream.h"

#include "platform/socket.h"
#include "platform/tcp.h"

namespace quenra::redis {

namespace {

// The socket only says that it would block, so the caller names the direction to wait for. Failed
// leaves the switch for the last return, which carries the reason.
StreamIo fromSocketIo(const platform::SocketIo& io, StreamIo::State wouldBlock) {
  switch (io.state) {
    case platform::SocketIo::State::Done: return {StreamIo::State::Done, io.bytes, {}};
    case platform::SocketIo::State::WouldBlock: return {wouldBlock, 0, {}};
    case platform::SocketIo::State::Closed: return {StreamIo::State::Closed, 0, {}};
    case platform::SocketIo::State::Failed: break;
  }
  return {StreamIo::State::Failed, 0, io.reason};
}

class PlainStream final : public ByteStream {
 public:
  using ByteStream::ByteStream;

  StreamIo read(char* data, size_t size) override {
    return fromSocketIo(platform::receiveSome(socket(), data, size), StreamIo::State::WantRead);
  }
  StreamIo write(const char* data, size_t size) override {
    return fromSocketIo(platform::sendSome(socket(), data, size), StreamIo::State::WantWrite);
  }
  // Readable while idle means closed by the peer or out of step with it: either way unusable.
  bool idleHealthy() override { return platform::waitSocket(socket(), false, 0) == platform::SocketWait::Timeout; }
};

}  // namespace

ByteStream::~ByteStream() { platform::closeSocket(socket_); }

std::unique_ptr<ByteStream> plainStream(platform::SocketHandle socket) { return std::make_unique<PlainStream>(socket); }

}  // namespace quenra::redis
