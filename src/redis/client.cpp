/*
 * Runs Redis commands over a bounded pool of connections that several threads can share. command
 * gets a connection from acquire, does one round trip on it and passes it to release, which puts
 * it back in idle_ or gives up its slot. open_ counts slots: idle connections, those in use and
 * those still being opened, so connecting can happen outside mu_ without exceeding maxConnections.
 */
#include "redis/client.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace quenra::redis {

namespace {

// A connection idle for longer is not trusted any more: firewalls and servers drop quiet ones.
constexpr auto kMaxIdleTime = std::chrono::minutes(5);
// How often a command waiting for a free connection looks at its context.
constexpr auto kSlotWaitSlice = std::chrono::milliseconds(50);

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

bool changesSessionState(const std::vector<std::string>& args) {
  static constexpr std::array<std::string_view, 18> kSessionCommands = {
      "SELECT",  "AUTH",  "HELLO",    "MULTI",     "WATCH", "CLIENT", "SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE",
      "MONITOR", "RESET", "READONLY", "READWRITE", "QUIT",  "SYNC",   "PSYNC",     "REPLCONF",   "ASKING"};
  if (args.empty()) return false;
  // Names are compared in upper case, so "select" is caught like "SELECT".
  const std::string name = upper(args[0]);
  return std::find(kSessionCommands.begin(), kSessionCommands.end(), name) != kSessionCommands.end();
}

// Goes by the wording alone, so a change to the start of that message must be made here too.
bool isReplyTooLarge(const Error& err) { return err.text().rfind("reply larger than", 0) == 0; }

Result<std::shared_ptr<RedisClient>> RedisClient::create(RedisClientOptions options) {
  std::shared_ptr<TlsContext> tls;
  if (options.tls) {
    auto made = TlsContext::create(options.caFile);
    if (!made) return fail(made.error());
    tls = std::move(*made);
  }
  // The constructor is private, which std::make_shared cannot reach.
  return std::shared_ptr<RedisClient>(new RedisClient(std::move(options), std::move(tls)));
}

Result<RespValue> RedisClient::command(const Context& ctx, const std::vector<std::string>& args) {
  auto conn = acquire(ctx);
  if (!conn) return fail(conn.error());
  auto reply = (*conn)->roundTrip(encodeCommand(args), ctx);
  // An error reply is still a complete reply, so it does not cost the connection. A session
  // command does, even when the server refused it.
  const bool keep = reply && (*conn)->reusable() && !changesSessionState(args);
  release(std::move(*conn), keep);
  if (!reply) return fail(reply.error());
  if (reply->type == RespValue::Type::Error) return fail(Error::plain(reply->text));
  return reply;
}

Result<std::unique_ptr<RedisConnection>> RedisClient::acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return fail(Error::plain("redis: client is closed"));
    while (!idle_.empty()) {
      // Takes the connection released last, the one most likely to be fresh. It keeps its slot in
      // open_ while it is checked without the lock.
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      const bool fresh = std::chrono::steady_clock::now() - idle.since < kMaxIdleTime;
      if (fresh && idle.conn->idleHealthy()) return std::move(idle.conn);
      idle.conn.reset();  // closed by the server, or quiet for too long
      lock.lock();
      --open_;
    }
    if (open_ < options_.maxConnections) {
      // Reserves the slot before unlocking: with one slot left and two threads here, the second
      // finds open_ at the limit and waits.
      ++open_;
      lock.unlock();
      auto conn = RedisConnection::open(options_, tls_.get(), ctx);
      if (conn) return conn;
      lock.lock();
      --open_;
      // The slot of a failed connect is free again, so one waiting command may try.
      slotFreed_.notify_one();
      return fail(conn.error());
    }
    if (auto err = ctx.err()) return fail(*err);
    // The end of ctx does not signal slotFreed_, hence the short slices. Every wake-up goes round
    // and checks closed_, idle_ and open_ afresh.
    slotFreed_.wait_for(lock, kSlotWaitSlice);
  }
}

void RedisClient::release(std::unique_ptr<RedisConnection> conn, bool keep) {
  {
    std::lock_guard lock(mu_);
    if (keep && !closed_ && idle_.size() < options_.maxIdleConnections) {
      // The slot stays counted, as the connection is still open.
      idle_.push_back(Idle{std::move(conn), std::chrono::steady_clock::now()});
    } else {
      --open_;
    }
  }
  slotFreed_.notify_one();
  conn.reset();  // a dropped connection closes outside the lock
}

void RedisClient::close() {
  // Declared outside the locked block, so the connections are destroyed after mu_ is released.
  std::vector<Idle> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Connections in use stay counted until release, which sees closed_ and drops them.
    open_ -= idle_.size();
    dropped.swap(idle_);
  }
  // Every waiter has to wake, since each must see closed_ and fail.
  slotFreed_.notify_all();
}

size_t RedisClient::openConnections() const {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace quenra::redis
