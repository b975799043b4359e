#pragma once

// One network connection to a Redis server, carrying one command at a time.

#include <atomic>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "redis/options.h"
#include "redis/resp_parser.h"
#include "redis/resp_value.h"
#include "redis/stream.h"
#include "redis/tls.h"

namespace quenra::redis {

class RedisConnection {
 public:
  // Connects (through TLS when tls is given) and sets the session up: HELLO 3, with AUTH when a
  // password is set; a server that refuses HELLO gets AUTH alone and stays on RESP2. Then SELECT
  // when the database is not 0. Everything waits under ctx.
  static Result<std::unique_ptr<RedisConnection>> open(const RedisClientOptions& options, const TlsContext* tls,
                                                       const Context& ctx);

  RedisConnection(std::unique_ptr<ByteStream> stream, size_t maxReplyBytes)
      : stream_(std::move(stream)), parser_(maxReplyBytes) {}

  // Sends one encoded command and reads its reply, an error reply included. An end of ctx closes
  // the socket at once (from the cancelling thread) and gives ctx's error. After anything but a
  // reply, or when ctx ended meanwhile, the connection is no longer reusable.
  Result<RespValue> roundTrip(const std::string& request, const Context& ctx);

  bool reusable() const { return !broken_; }
  // Reusable, and the server has not closed it or sent anything unasked while it was idle.
  bool idleHealthy() { return !broken_ && parser_.buffered() == 0 && stream_->idleHealthy(); }
  // 3 after a successful HELLO 3, otherwise 2.
  int protocol() const { return protocol_; }

 private:
  Result<RespValue> exchange(const std::string& request, const Context& ctx);
  std::optional<Error> waitFor(StreamIo::State want, const Context& ctx);

  std::unique_ptr<ByteStream> stream_;
  RespParser parser_;
  bool broken_ = false;
  int protocol_ = 2;
  bool answersQuickly_ = true;  // the last reply came while it was still being looked for without sleeping
  std::atomic<bool> cancelled_{false};
};

}  // namespace quenra::redis
