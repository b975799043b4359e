#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests: keep-alive, optional TLS, every request recorded,
// and replies that can misbehave on purpose (stall, drop the connection mid-body, send a body of any
// size without holding it in memory, send chunks with pauses between them).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenra::fakes {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: "/search", "/api/v2/context?x=1", or an absolute URL through a proxy
  HeaderList headers;
  std::string body;
  int connection = 0;  // which connection carried it, counted from 1

  // The first value of the header, compared without regard to letter case; empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  std::string path() const;   // the target up to "?"
  std::string query() const;  // the raw text after "?"
  nlohmann::json toJson() const;
};

struct Reply {
  int status = 200;
  HeaderList headers;
  std::string body;
  std::size_t padTo = 0;               // the body is padded with blanks to this many bytes
  bool stallBeforeHead = false;        // send nothing; hold the connection until the client leaves
  std::optional<std::size_t> stallAfter;  // send the head and this many body bytes, then hold
  std::optional<std::size_t> dropAfter;   // send the head and this many body bytes, then close
  std::vector<std::string> chunks;     // chunked transfer encoding, one write per chunk (body unused)
  std::chrono::milliseconds chunkDelay{0};
  bool closeAfter = false;

  static Reply json(int status, const nlohmann::json& body);
  static Reply text(int status, std::string body, std::string contentType = "text/plain; charset=utf-8");
  // Reads the scripting form used by the fake services' control port:
  // {"status", "headers": {..}, "body": text, "json": value, "pad_to", "stall_before_head",
  //  "stall_after", "drop_after", "chunks": [..], "chunk_delay_ms", "close"}.
  static Reply fromJson(const nlohmann::json& spec);
};

// A certificate chain for a TLS server, in PEM.
struct TlsIdentity {
  std::string certPem;
  std::string keyPem;
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeHttpServer {
 public:
  struct Options {
    std::optional<TlsIdentity> tls;
  };

  explicit FakeHttpServer(Handler handler, Options options = {});
  // Closes the listener and every connection, and waits for their threads.
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string baseUrl() const;

  std::vector<RecordedRequest> requests() const;
  void clearRequests();
  int connectionsAccepted() const { return accepted_.load(); }
  int connectionsClosed() const { return closed_.load(); }
  // Waits until at least n connections have ended; false when the time ran out first.
  bool waitForClosedConnections(int n, std::chrono::milliseconds timeout) const;
  // Waits until at least n requests have been recorded.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Connection;
  void acceptLoop();
  void serve(int fd, int number);
  void record(RecordedRequest request);
  void connectionEnded();

  Handler handler_;
  void* sslContext_ = nullptr;  // SSL_CTX, when serving TLS
  int listenFd_ = -1;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};

  // Guards every member below.
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> openFds_;
  int activeThreads_ = 0;  // connection threads (detached) still running
  std::thread acceptThread_;
};

// A test certificate authority and a server certificate it signed, made with OpenSSL in memory.
struct TestCertificates {
  std::string caPem;
  TlsIdentity server;
};
// subjectAltName of the server certificate, e.g. "IP:127.0.0.1,DNS:localhost".
TestCertificates makeTestCertificates(const std::string& serverAltNames = "IP:127.0.0.1,DNS:localhost");

}  // namespace quenra::fakes
