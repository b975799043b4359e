#include "redis/connection.h"

#include <chrono>
#include <vector>

#include "platform/socket.h"
#include "platform/tcp.h"

namespace quenra::redis {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// A server nearby answers within tens of microseconds, sooner than a thread put to sleep takes to
// wake up again. So a reply is first looked for without sleeping, for up to this long after the
// command went out, as long as the server's last reply came within that time.
constexpr auto kReplySpin = std::chrono::microseconds(100);

bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// Sends a session command during set-up; an error reply fails it with the server's text.
Result<RespValue> setupCommand(RedisConnection& conn, const std::vector<std::string>& args, const Context& ctx) {
  auto reply = conn.roundTrip(encodeCommand(args), ctx);
  if (!reply) return reply;
  if (reply->type == RespValue::Type::Error) return fail(Error::plain(reply->text));
  return reply;
}

}  // namespace

Result<std::unique_ptr<RedisConnection>> RedisConnection::open(const RedisClientOptions& options, const TlsContext* tls,
                                                               const Context& ctx) {
  auto socket = platform::connectTcp(options.host, options.port, ctx);
  if (!socket) return fail(socket.error());
  std::unique_ptr<ByteStream> stream;
  if (tls != nullptr) {
    auto secured = startTls(*tls, *socket, options.host, ctx);
    if (!secured) return fail(secured.error());
    stream = std::move(*secured);
  } else {
    stream = plainStream(*socket);
  }
  auto conn = std::make_unique<RedisConnection>(std::move(stream), options.maxReplyBytes);

  std::vector<std::string> hello = {"HELLO", "3"};
  if (!options.password.empty()) {
    hello.insert(hello.end(), {"AUTH", options.user.empty() ? "default" : options.user, options.password});
  }
  auto greeted = conn->roundTrip(encodeCommand(hello), ctx);
  if (!greeted) return fail(greeted.error());
  if (greeted->type != RespValue::Type::Error) {
    conn->protocol_ = 3;
  } else {
    // A wrong password stays wrong in RESP2; any other refusal (a server before 6.0 has no
    // HELLO) falls back to RESP2 and AUTH.
    if (startsWith(greeted->text, "WRONGPASS")) return fail(Error::plain(greeted->text));
    if (!options.password.empty()) {
      std::vector<std::string> auth = {"AUTH"};
      if (!options.user.empty()) auth.push_back(options.user);
      auth.push_back(options.password);
      if (auto r = setupCommand(*conn, auth, ctx); !r) return fail(r.error());
    }
  }
  if (options.database != 0) {
    if (auto r = setupCommand(*conn, {"SELECT", std::to_string(options.database)}, ctx); !r) return fail(r.error());
  }
  return conn;
}

Result<RespValue> RedisConnection::roundTrip(const std::string& request, const Context& ctx) {
  if (broken_) return fail(Error::plain("redis: connection is closed"));
  Result<RespValue> reply = fail(Error::canceled());
  {
    // Closing the socket from the cancelling thread wakes a wait at once; the registration's
    // release waits for a callback that is running, so the socket outlives it.
    CancelRegistration onEnd = ctx.onCancel([this] {
      cancelled_ = true;
      platform::shutdownSocket(stream_->socket());
    });
    reply = exchange(request, ctx);
  }
  if (!reply || cancelled_) broken_ = true;
  if (!reply && cancelled_) {
    if (auto err = ctx.err()) return fail(*err);
  }
  return reply;
}

Result<RespValue> RedisConnection::exchange(const std::string& request, const Context& ctx) {
  size_t sent = 0;
  while (sent < request.size()) {
    StreamIo io = stream_->write(request.data() + sent, request.size() - sent);
    switch (io.state) {
      case StreamIo::State::Done: sent += io.bytes; break;
      case StreamIo::State::WantRead:
      case StreamIo::State::WantWrite:
        if (auto err = waitFor(io.state, ctx)) return fail(*err);
        break;
      case StreamIo::State::Closed: return fail(Error::plain("redis: connection closed by the server"));
      case StreamIo::State::Failed: return fail(Error::plain(io.reason));
    }
  }
  const auto sentAt = std::chrono::steady_clock::now();
  bool spin = answersQuickly_;
  for (;;) {
    RespValue reply;
    switch (parser_.next(reply)) {
      case RespParser::Status::Ready:
        answersQuickly_ = std::chrono::steady_clock::now() - sentAt < kReplySpin;
        return reply;
      case RespParser::Status::ProtocolError:
      case RespParser::Status::TooLarge: return fail(Error::plain(parser_.error()));
      case RespParser::Status::NeedMore: break;
    }
    StreamIo io = stream_->read(parser_.prepare(kReadChunk), kReadChunk);
    parser_.commit(io.state == StreamIo::State::Done ? io.bytes : 0);
    switch (io.state) {
      case StreamIo::State::Done: break;
      case StreamIo::State::WantRead:
        spin = spin && std::chrono::steady_clock::now() - sentAt < kReplySpin;
        if (spin) break;  // look again at once
        [[fallthrough]];
      case StreamIo::State::WantWrite:
        if (auto err = waitFor(io.state, ctx)) return fail(*err);
        break;
      case StreamIo::State::Closed: return fail(Error::plain("redis: connection closed by the server"));
      case StreamIo::State::Failed: return fail(Error::plain(io.reason));
    }
  }
}

std::optional<Error> RedisConnection::waitFor(StreamIo::State want, const Context& ctx) {
  return platform::waitSocketReady(stream_->socket(), want == StreamIo::State::WantWrite, ctx);
}

}  // namespace quenra::redis
