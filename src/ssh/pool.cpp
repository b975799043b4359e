/*
 * Shares SSH connections by configured name and closes them once they are retired or have sat idle
 * too long. get reuses a live client from the map or dials a new one, counts the caller as a user
 * and starts the sweeper thread on first use; openSFTP builds on get and tries a second time on a
 * new connection. The map changes under mapMu_ while dialling and closing run outside it, so get
 * checks again after such a gap whether the client was retired or the pool closed.
 */
#include "ssh/pool.h"

#include <system_error>
#include <vector>

#include "core/log.h"
#include "core/validation.h"

namespace quenra::ssh {

namespace {

int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Error poolClosedError() { return Error::plain("SSH pool is closed; restart the server to reconnect"); }

}  // namespace

// ---- PooledClient ----------------------------------------------------------------------------------

PooledClient::PooledClient(std::shared_ptr<Connection> connection, std::chrono::milliseconds channelOpenTimeout)
    : connection_(std::move(connection)), channelOpenTimeout_(channelOpenTimeout) {
  // Without this a new client would show a last use of 0, and a sweep running before its first
  // acquire would take it for idle.
  touch();
}

void PooledClient::touch() { lastUsed_.store(unixMillis()); }

void PooledClient::acquire() {
  activeCount_.fetch_add(1);
  touch();
}

void PooledClient::release() {
  // The count drops before closed_ is read, while retire sets closed_ before it reads the count.
  // Whichever of the two runs second therefore sees the other's change, and the connection of a
  // retired client is closed by at least one of them.
  const int32_t left = activeCount_.fetch_sub(1) - 1;
  touch();
  if (left <= 0 && closed_.load()) connection_->close();
}

void PooledClient::retire() {
  closed_.store(true);
  if (activeCount_.load() < 1) connection_->close();
}

void PooledClient::shutDown() {
  closed_.store(true);
  connection_->close();
}

Result<std::shared_ptr<Channel>> PooledClient::newSession(ChannelEvents events, const Context* cancel) {
  using Out = Result<std::shared_ptr<Channel>>;
  return openChannelWithTimeout<std::shared_ptr<Channel>>(
      "an SSH session", [&](Clock::time_point deadline) -> std::optional<Out> {
        // The events are moved out here, so this callback can run only once;
        // openChannelWithTimeout calls it exactly once.
        auto opened = connection_->openChannel("", std::move(events));
        auto channel = opened->waitUntil(deadline, cancel);
        if (!channel) {
          // The open may still succeed after we stop waiting. Nobody would own that channel, so it
          // is closed on arrival.
          opened->abandon([](Out& late) {
            if (late) (*late)->close();
          });
          return std::nullopt;
        }
        return std::move(*channel);
      },
      cancel);
}

// ---- SSHPool ---------------------------------------------------------------------------------------

SSHPool::SSHPool(SSHPoolTimings timings) : timings_(timings) {}

SSHPool::~SSHPool() { close(); }

// Compares the pointer, not just the name, so a newer client that another thread stored under the
// same name stays in the map.
bool SSHPool::compareAndDelete(const std::string& name, const std::shared_ptr<PooledClient>& client) {
  std::lock_guard<std::mutex> lock(mapMu_);
  auto it = clients_.find(name);
  if (it == clients_.end() || it->second != client) return false;
  clients_.erase(it);
  return true;
}

Result<std::shared_ptr<PooledClient>> SSHPool::get(const config::Config& cfg, const std::string& name,
                                                   const Context* cancel) {
  std::call_once(cleanupOnce_, [this] { startCleanup(); });
  if (closedFlag_.load()) return fail(poolClosedError());
  auto configured = cfg.sshServers.find(name);
  if (configured == cfg.sshServers.end()) {
    std::vector<std::string> names;
    for (const auto& [key, server] : cfg.sshServers) names.push_back(key);
    return fail(connectionNotFoundError(name, names));
  }

  std::shared_ptr<PooledClient> existing;
  {
    std::lock_guard<std::mutex> lock(mapMu_);
    if (auto it = clients_.find(name); it != clients_.end()) existing = it->second;
  }
  if (existing) {
    // A connection that broke while idle is as good as retired.
    if (existing->connection().isClosed()) existing->retire();
    if (!existing->isRetired()) {
      // The use is counted before the second look at isRetired. If a sweep retires the client
      // after that look, retire already sees this user and leaves the closing to its release.
      existing->acquire();
      // Retired in between: give the use back and dial afresh.
      if (!existing->isRetired()) return existing;
      existing->release();
    }
    // The retired client must leave the map before the dial; by now another call may have replaced
    // it, and then nothing is removed.
    compareAndDelete(name, existing);
  }

  const config::SSHServerConfig& server = configured->second;
  auto connection = Connection::dial(server, timings_.dialTimeout, cancel);
  if (!connection) {
    return fail(Error::wrap(strprintf("failed to connect to '%s' (%s@%s:%lld): %s — check that the host is reachable "
                                      "and credentials are correct",
                                      name.c_str(), server.user.c_str(), server.host.c_str(),
                                      static_cast<long long>(server.port), connection.error().text().c_str()),
                            connection.error()));
  }
  auto fresh = std::make_shared<PooledClient>(std::move(*connection), timings_.channelOpenTimeout);
  std::shared_ptr<PooledClient> stored;
  {
    std::lock_guard<std::mutex> lock(mapMu_);
    auto [it, inserted] = clients_.try_emplace(name, fresh);
    // A live entry stored by another call during the dial wins over ours, but a retired one is
    // replaced, since it may take no new users.
    if (!inserted && it->second->isRetired()) it->second = fresh;
    stored = it->second;
  }
  if (stored != fresh) fresh->shutDown();  // another call dialled first: keep one connection
  // close sets closedFlag_ before it empties the map, and we store before reading the flag. So
  // either close finds our client in the map or we see the flag here.
  if (closedFlag_.load()) {
    // The pool closed while we dialled; Close may have missed what we stored.
    compareAndDelete(name, stored);
    stored->shutDown();
    return fail(poolClosedError());
  }
  stored->acquire();
  return stored;
}

Result<SftpLease> SSHPool::openSFTP(const config::Config& cfg, const std::string& name, const Context* cancel) {
  using Opened = Result<std::shared_ptr<SftpClient>>;
  auto open = [cancel](PooledClient& client) {
    return client.openChannelWithTimeout<std::shared_ptr<SftpClient>>(
        "the SFTP subsystem",
        [&client, cancel](PooledClient::Clock::time_point deadline) -> std::optional<Opened> {
          return SftpClient::open(client.connection(), deadline, cancel);
        },
        cancel);
  };
  auto client = get(cfg, name, cancel);
  if (!client) return fail(client.error());
  auto sftp = open(**client);
  // A cancelled caller says nothing about the connection's health, so the client stays pooled for
  // others.
  if (!sftp && cancel != nullptr && cancel->done()) {
    (*client)->release();
    return fail(sftp.error());
  }
  if (!sftp) {
    // A stale connection: the next one is dialled afresh.
    (*client)->release();
    // After a timeout the client is already retired, but after an error reply it is not, and get
    // would hand out the same connection again.
    invalidate(name);
    client = get(cfg, name, cancel);
    if (!client) return fail(client.error());
    sftp = open(**client);
    if (!sftp) {
      (*client)->release();
      return fail(Error::wrap("failed to open SFTP subsystem on '" + name + "': " + sftp.error().text(), sftp.error()));
    }
  }
  auto pooled = *client;
  // std::function must be copyable and std::once_flag is not, so the copies of the release
  // callback share one flag and the use is given back once.
  auto once = std::make_shared<std::once_flag>();
  return SftpLease{std::move(*sftp), [pooled, once] { std::call_once(*once, [&] { pooled->release(); }); }};
}

void SSHPool::invalidate(const std::string& name) {
  std::shared_ptr<PooledClient> removed;
  {
    std::lock_guard<std::mutex> lock(mapMu_);
    auto it = clients_.find(name);
    if (it == clients_.end()) return;
    removed = std::move(it->second);
    clients_.erase(it);
  }
  // The connection may close here, so mapMu_ has been let go first. Current users keep the
  // connection until their last release.
  removed->retire();
}

void SSHPool::close() {
  if (closedFlag_.exchange(true)) return;
  std::thread sweeper;
  {
    std::lock_guard<std::mutex> lock(stopMu_);
    stop_ = true;
    // The thread is moved out and joined without stopMu_, because cleanupLoop needs that mutex to
    // wake up and to return from a sweep.
    sweeper = std::move(cleanup_);
  }
  stopCv_.notify_all();
  if (sweeper.joinable()) sweeper.join();
  std::map<std::string, std::shared_ptr<PooledClient>> all;
  {
    std::lock_guard<std::mutex> lock(mapMu_);
    all.swap(clients_);
  }
  // Every connection is told to close before any of them is waited for.
  for (auto& [name, client] : all) client->shutDown();
}

void SSHPool::startCleanup() {
  std::lock_guard<std::mutex> lock(stopMu_);
  // A first get can overlap with close; checking stop_ under the same mutex keeps a thread from
  // starting after close has collected cleanup_.
  if (stop_) return;
  try {
    cleanup_ = std::thread([this] { cleanupLoop(); });
  } catch (const std::system_error& e) {
    // The pool goes on without a sweep. The exception ends here, so cleanupOnce_ counts as done
    // and no later get tries to start the thread again.
    logf("quenra: cannot start the SSH pool's idle sweep: %s", e.what());
  }
}

void SSHPool::cleanupLoop() {
  std::unique_lock<std::mutex> lock(stopMu_);
  while (!stop_) {
    // Returns true as soon as stop_ is set and false when the interval has passed. The mutex is
    // dropped during the sweep so that close need not wait for it to set stop_.
    if (stopCv_.wait_for(lock, timings_.cleanupInterval, [this] { return stop_; })) break;
    lock.unlock();
    sweep();
    lock.lock();
  }
}

void SSHPool::sweep() {
  std::vector<std::pair<std::string, std::shared_ptr<PooledClient>>> entries;
  {
    std::lock_guard<std::mutex> lock(mapMu_);
    entries.assign(clients_.begin(), clients_.end());
  }
  const int64_t now = unixMillis();
  for (auto& [name, client] : entries) {
    // With the default threshold of 300000 ms, a client last used 300000 ms ago stays and one at
    // 300001 ms goes, provided it has no users.
    const bool idle = client->activeCount() <= 0 && now - client->lastUsedMillis() > timings_.idleThreshold.count();
    // A get may take the client between the idle test and retire; retire then finds a user and
    // leaves the connection open until the release.
    if ((client->isRetired() || idle) && compareAndDelete(name, client)) client->retire();
  }
}

}  // namespace quenra::ssh
