#pragma once

// Shared by the Redis tests: the test server's settings, unique key names (the server is shared by
// parallel test runs), and small local TCP servers that stand in for misbehaving Redis servers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/dsn.h"
#include "redis/options.h"
#include "support/services.h"

namespace quenra::test {

// A key prefix no other test process uses.
inline std::string uniqueKey(const std::string& what) {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}();
  return "app:qtest:" + std::to_string(::getpid()) + ":" + std::to_string(salt) + ":" + std::to_string(counter++) +
         ":" + what;
}

// The Redis entry of a test service URL, as QUENRA_REDIS would give it.
inline config::RedisConfig redisConfigFrom(const std::string& url, const std::string& name) {
  auto parsed = config::parseRedisDSN(url + (url.find('?') == std::string::npos ? "?" : "&") + "name=" + name);
  EXPECT_TRUE(parsed.has_value()) << url;
  return parsed.value_or(config::RedisConfig{});
}

inline redis::RedisClientOptions clientOptionsFrom(const config::RedisConfig& cfg) {
  redis::RedisClientOptions o;
  o.host = cfg.host;
  o.port = static_cast<int>(cfg.port);
  o.user = cfg.user;
  o.password = cfg.password;
  o.database = cfg.database;
  o.tls = cfg.tls;
  return o;
}

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A TCP server on a loopback address and a free port that runs a handler for each connection on a
// thread of its own. The destructor stops accepting, shuts the open connections and waits.
class LocalServer {
 public:
  using Handler = std::function<void(int socket, const std::atomic<bool>& stopping)>;

  explicit LocalServer(Handler handler, const char* address = "127.0.0.1") : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 64) != 0) {
      ADD_FAILURE() << "cannot listen on " << address;
      return;
    }
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~LocalServer() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (int s : sockets_) ::shutdown(s, SHUT_RDWR);
    for (auto& t : workers_) t.join();
    for (int s : sockets_) ::close(s);
    ::close(listener_);
  }

  int port() const { return port_; }

  // Reads what the peer sends until a pause of the given length; empty when it closed.
  static std::string readSome(int socket, int quietMs = 50) {
    std::string got;
    char buf[4096];
    for (;;) {
      pollfd p{socket, POLLIN, 0};
      if (::poll(&p, 1, got.empty() ? 5000 : quietMs) <= 0) return got;
      ssize_t n = ::recv(socket, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  static void writeAll(int socket, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int s = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (s < 0) continue;
      sockets_.push_back(s);
      workers_.emplace_back([this, s] { handler_(s, stopping_); });
    }
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<int> sockets_;  // touched by the acceptor only, until it has been joined
  std::vector<std::thread> workers_;
};

// A port nothing listens on: bound once by us, then given back.
inline int closedPort() {
  LocalServer probe([](int, const std::atomic<bool>&) {});
  return probe.port();
}

// Passes every connection on to a target port on 127.0.0.1, both ways, byte for byte.
inline LocalServer::Handler forwardTo(int targetPort) {
  return [targetPort](int client, const std::atomic<bool>& stopping) {
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(targetPort));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(upstream);
      return;
    }
    char buf[16384];
    while (!stopping) {
      pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          closed = true;
          break;
        }
        LocalServer::writeAll(i == 0 ? upstream : client, std::string(buf, static_cast<size_t>(n)));
      }
      if (closed) break;
    }
    ::close(upstream);
  };
}

}  // namespace quenra::test
