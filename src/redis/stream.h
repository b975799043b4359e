#pragma once

// The byte stream a connection speaks over: the TCP socket itself, or TLS on top of it. Calls never
// block; a stream that cannot go on says which readiness of the socket to wait for.

#include <cstddef>
#include <memory>
#include <string>

#include "platform/socket.h"

namespace quenra::redis {

struct StreamIo {
  enum class State { Done, WantRead, WantWrite, Closed, Failed };
  State state = State::Done;
  size_t bytes = 0;    // with Done
  std::string reason;  // with Failed
};

class ByteStream {
 public:
  explicit ByteStream(platform::SocketHandle socket) : socket_(socket) {}
  virtual ~ByteStream();
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  virtual StreamIo read(char* data, size_t size) = 0;
  virtual StreamIo write(const char* data, size_t size) = 0;
  // Whether an idle stream can carry the next command: the peer has neither closed it nor sent
  // anything unasked.
  virtual bool idleHealthy() = 0;

  platform::SocketHandle socket() const { return socket_; }

 private:
  platform::SocketHandle socket_;
};

// The socket as it is; the stream owns and closes it.
std::unique_ptr<ByteStream> plainStream(platform::SocketHandle socket);

}  // namespace quenra::redis
