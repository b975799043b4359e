/*
 * Serves HTTP/1.1 on a loopback port, plain or over TLS, with replies chosen by a handler,
 * including deliberately slow, stalled or cut-off ones. One thread accepts connections and starts
 * a detached thread for each, which reads a request, calls the handler, records the request and
 * then replies, until either side ends the connection. The mutex guards the request log, the open
 * descriptors and the thread count, and the condition variable announces changes to waiting tests
 * and to the destructor. The destructor returns only after the last connection thread has reported
 * its end. The final part creates a short-lived CA and a server certificate signed by it.
 */
#include "fakes/fake_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace quenra::fakes {

namespace {

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts matter because tolower is undefined for negative char values.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Clients act on the number, so a status not listed still gets a well-formed status line.
    default: return "Status";
  }
}

}  // namespace

// Returns the first match in arrival order. An absent header and an empty one both give an empty
// string; hasHeader tells them apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

// For "/a?x=1" this gives "/a" and query() gives "x=1". Without a '?', find returns npos and
// substr keeps the whole target.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::string RecordedRequest::query() const {
  size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

nlohmann::json RecordedRequest::toJson() const {
  // Headers become an array of pairs, not an object, so repeated names and their order survive.
  nlohmann::json h = nlohmann::json::array();
  for (const auto& [k, v] : headers) h.push_back({k, v});
  return {{"method", method}, {"target", target}, {"path", path()}, {"query", query()},
          {"headers", h},     {"body", body},     {"connection", connection}};
}

Reply Reply::json(int status, const nlohmann::json& body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body.dump();
  return r;
}

Reply Reply::text(int status, std::string body, std::string contentType) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(contentType)}};
  r.body = std::move(body);
  return r;
}

// Builds a reply from a JSON description; each key is optional, and an empty object gives status
// 200 with an empty body. A value of the wrong type throws from the JSON library.
Reply Reply::fromJson(const nlohmann::json& spec) {
  Reply r;
  r.status = spec.value("status", 200);
  if (spec.contains("json")) {
    r.body = spec["json"].dump();
    r.headers.emplace_back("Content-Type", "application/json");
  }
  // Comes after "json" on purpose of order: with both present this text replaces the body, while
  // the JSON content type stays.
  if (spec.contains("body")) r.body = spec["body"].get<std::string>();
  if (spec.contains("headers")) {
    for (const auto& [k, v] : spec["headers"].items()) r.headers.emplace_back(k, v.get<std::string>());
  }
  r.padTo = spec.value("pad_to", size_t{0});
  r.stallBeforeHead = spec.value("stall_before_head", false);
  // Kept optional because 0 is meaningful: it stalls right after the head, whereas an absent key
  // never stalls.
  if (spec.contains("stall_after")) r.stallAfter = spec["stall_after"].get<size_t>();
  if (spec.contains("drop_after")) r.dropAfter = spec["drop_after"].get<size_t>();
  if (spec.contains("chunks")) r.chunks = spec["chunks"].get<std::vector<std::string>>();
  r.chunkDelay = std::chrono::milliseconds(spec.value("chunk_delay_ms", 0));
  r.closeAfter = spec.value("close", false);
  return r;
}

// One accepted connection, plain or TLS.
struct FakeHttpServer::Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string pending;  // bytes read past the last request

  ~Connection() {
    if (ssl != nullptr) SSL_free(ssl);
  }

  // Bytes read, 0 at the end of the stream, -1 on failure.
  long readSome(char* buf, size_t size) {
    if (ssl != nullptr) {
      int n = SSL_read(ssl, buf, static_cast<int>(size));
      // Only a proper TLS close counts as the end of the stream; any other failure gives -1.
      return n > 0 ? n : (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    for (;;) {
      ssize_t n = ::recv(fd, buf, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return static_cast<long>(n);
    }
  }

  // Loops because one call may accept only part of the data. Returns false as soon as the
  // connection fails, possibly with some bytes already sent.
  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      long n;
      if (ssl != nullptr) {
        // SSL_write takes an int length, so each call is limited to 1 MiB and the loop sends the
        // rest.
        n = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
        if (n <= 0) return false;
      } else {
        // MSG_NOSIGNAL turns a write to a departed client into an error return instead of SIGPIPE.
        n = static_cast<long>(::send(fd, data.data(), data.size(), MSG_NOSIGNAL));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one request; false when the client closed the connection or sent garbage.
  bool readRequest(RecordedRequest& out) {
    char buf[16384];
    size_t end;
    // Searches before reading, since the previous read may already have brought in the whole next
    // request.
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      long n = readSome(buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
    }
    // A view into pending, so pending must stay unchanged until the method, target and headers
    // have been copied out.
    std::string_view head(pending.data(), end);
    size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    size_t sp1 = requestLine.find(' ');
    size_t sp2 = requestLine.rfind(' ');
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
    // With a single space both searches find the same one, and the line is refused.
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    out.method = std::string(requestLine.substr(0, sp1));
    out.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    // A request without Content-Length is taken to have no body.
    size_t contentLength = 0;
    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    while (!rest.empty()) {
      size_t e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(trim(line.substr(0, colon)));
      std::string value(trim(line.substr(colon + 1)));
      if (equalsIgnoreCase(name, "Content-Length")) contentLength = std::stoul(value);
      out.headers.emplace_back(std::move(name), std::move(value));
    }
    // Drops the head and the 4 bytes of the blank line, so pending now starts with the body.
    pending.erase(0, end + 4);
    while (pending.size() < contentLength) {
      long n = readSome(buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
    }
    out.body = pending.substr(0, contentLength);
    // Anything beyond the body belongs to the next request and stays buffered for the next call.
    pending.erase(0, contentLength);
    return true;
  }

  // Waits without sending anything; false when the client left or the server is stopping first.
  bool pause(std::chrono::milliseconds duration, const std::atomic<bool>& stopping) {
    auto until = std::chrono::steady_clock::now() + duration;
    char buf[4096];
    while (!stopping.load()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      pollfd p{fd, POLLIN, 0};
      // Sleeps at most 50 ms at a time, so that a stop is noticed soon even during a long pause.
      int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
      if (r < 0 && errno != EINTR) return false;
      if (r > 0) {
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
        // Readable can mean data or the end of the stream, and only a read tells which. Bytes that
        // arrive during a pause are discarded.
        if (readSome(buf, sizeof buf) <= 0) return false;
      }
    }
    return false;
  }

  // Holds the connection without sending anything until the client leaves or the server stops.
  void holdUntilClosed(const std::atomic<bool>& stopping) {
    // True only means that an hour passed, so the wait starts again; false means the client left
    // or the server is stopping.
    while (pause(std::chrono::hours(1), stopping)) {
    }
  }
};

FakeHttpServer::FakeHttpServer(Handler handler, Options options) : handler_(std::move(handler)) {
  // TLS writes to a client that has gone away would otherwise end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  if (options.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* certBio = BIO_new_mem_buf(options.tls->certPem.data(), static_cast<int>(options.tls->certPem.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO_free(certBio);
    BIO* keyBio = BIO_new_mem_buf(options.tls->keyPem.data(), static_cast<int>(options.tls->keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    // A null from any of the earlier steps is caught here in one place, before the context is used
    // for a connection.
    if (ctx == nullptr || cert == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key) != 1) {
      throw std::runtime_error("fake server: bad TLS identity");
    }
    // The context took its own references to the certificate and key, so the local ones are
    // released.
    X509_free(cert);
    EVP_PKEY_free(key);
    sslContext_ = ctx;
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so several servers can run at once. getsockname then
  // reports the chosen one.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 128) != 0) {
    throw std::runtime_error("fake server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("fake server: no pipe");
  // Started last, because the loop uses the listening socket, the stop pipe and the TLS context as
  // soon as it runs.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The order matters: the accept thread is stopped first so that no connection can be added, then
// the open ones are shut down and waited for, and only then are the shared descriptors and TLS
// context released.
FakeHttpServer::~FakeHttpServer() {
  stopping_.store(true);
  char byte = 1;
  (void)!::write(stopPipe_[1], &byte, 1);
  acceptThread_.join();
  {
    std::unique_lock lock(mu_);
    // Shutdown wakes a thread blocked on its socket but leaves the descriptor open, since each
    // connection thread closes its own.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    // Waiting releases the lock, which the connection threads need in order to remove their
    // descriptors and lower the count.
    changed_.wait(lock, [&] { return activeThreads_ == 0; });
  }
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
  if (sslContext_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(sslContext_));
}

std::string FakeHttpServer::baseUrl() const {
  return std::string(sslContext_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeHttpServer::acceptLoop() {
  for (;;) {
    // The pipe is polled beside the socket so that the destructor can end a wait that has no
    // timeout.
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0 || stopping_.load()) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Disables the kernel's batching of small writes, so that short chunks leave when they are
    // written.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Connections are numbered from 1. Requests carry this number, so a test can tell whether a
    // connection was reused.
    int number = ++accepted_;
    std::lock_guard lock(mu_);
    openFds_.push_back(fd);
    // Raised before the thread exists. The thread is detached, so this count is what the
    // destructor waits on instead of a join.
    ++activeThreads_;
    std::thread([this, fd, number] { serve(fd, number); }).detach();
  }
}

void FakeHttpServer::record(RecordedRequest request) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
  }
  changed_.notify_all();
}

// Runs for each accepted connection, including one whose TLS handshake failed. It wakes both
// waitForClosedConnections and the destructor.
void FakeHttpServer::connectionEnded() {
  // Notified under the lock: once the count reaches zero the destructor may free everything.
  std::lock_guard lock(mu_);
  ++closed_;
  --activeThreads_;
  changed_.notify_all();
}

// Handles one connection from handshake to close. Leaving the loop, for whatever reason, leads to
// the same cleanup below, which must run once so that the thread count returns to zero.
void FakeHttpServer::serve(int fd, int number) {
  Connection conn;
  conn.fd = fd;
  bool ok = true;
  if (sslContext_ != nullptr) {
    conn.ssl = SSL_new(static_cast<SSL_CTX*>(sslContext_));
    SSL_set_fd(conn.ssl, fd);
    ok = SSL_accept(conn.ssl) == 1;
  }
  while (ok && !stopping_.load()) {
    RecordedRequest request;
    if (!conn.readRequest(request)) break;
    request.connection = number;
    // Called without the lock, so a handler can run on several connection threads at once and must
    // guard any state it shares.
    Reply reply = handler_(request);
    // Read now, because the request is moved into the log on the next line.
    bool clientCloses = equalsIgnoreCase(request.header("Connection"), "close");
    // Recorded before any byte of the reply is sent, so a client that has seen a response can rely
    // on finding its request in the log. The handler itself does not see the current request there
    // yet.
    record(std::move(request));

    if (reply.stallBeforeHead) {
      conn.holdUntilClosed(stopping_);
      break;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    // Chunks take precedence: when there are any, the body, padding, stallAfter and dropAfter are
    // not used.
    if (!reply.chunks.empty()) {
      head += "Transfer-Encoding: chunked\r\n\r\n";
      ok = conn.writeAll(head);
      for (const auto& chunk : reply.chunks) {
        if (!ok) break;
        // The delay also applies before the first chunk, after the head has been sent.
        if (reply.chunkDelay.count() > 0 && !conn.pause(reply.chunkDelay, stopping_)) {
          ok = false;
          break;
        }
        char size[32];
        // The size is written in hexadecimal, so 26 bytes give "1a". Chunks must not be empty,
        // since a size of 0 marks the end of the body.
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        ok = conn.writeAll(std::string(size) + chunk + "\r\n");
      }
      ok = ok && conn.writeAll("0\r\n\r\n");
    } else {
      // The announced length covers the padding, even when less will be sent. With a body of 5,
      // padTo 10 and dropAfter 7, the head says 10, then 5 body bytes and 2 blanks go out before
      // the close, and the client misses 3.
      size_t total = std::max(reply.body.size(), reply.padTo);
      head += "Content-Length: " + std::to_string(total) + "\r\n\r\n";
      size_t sendUpTo = total;
      if (reply.stallAfter) sendUpTo = std::min(sendUpTo, *reply.stallAfter);
      if (reply.dropAfter) sendUpTo = std::min(sendUpTo, *reply.dropAfter);
      ok = conn.writeAll(head);
      ok = ok && conn.writeAll(std::string_view(reply.body).substr(0, std::min(sendUpTo, reply.body.size())));
      // Padding is written in pieces, so that a huge body never sits in memory.
      const std::string blanks(64 * 1024, ' ');
      // Starts where the body ended, so it does nothing when the limit falls inside the body.
      for (size_t sent = reply.body.size(); ok && sent < sendUpTo;) {
        size_t n = std::min(blanks.size(), sendUpTo - sent);
        ok = conn.writeAll(std::string_view(blanks).substr(0, n));
        sent += n;
      }
      // A limit at or beyond the full length leaves an ordinary reply. When both limits are below
      // it, sending stops at the smaller one and the connection is held, since this test comes
      // first.
      if (ok && reply.stallAfter && *reply.stallAfter < total) {
        conn.holdUntilClosed(stopping_);
        break;
      }
      if (reply.dropAfter && *reply.dropAfter < total) break;
    }
    if (!ok || reply.closeAfter || clientCloses) break;
  }
  // The closing TLS message is skipped after a failed handshake or write.
  if (conn.ssl != nullptr && ok) SSL_shutdown(conn.ssl);
  {
    std::lock_guard lock(mu_);
    // Removed and closed under one lock. Otherwise the kernel could reuse the number, and the
    // destructor would shut down an unrelated descriptor.
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    ::close(fd);
  }
  connectionEnded();
}

// Returns a copy, so the caller can inspect it while connection threads keep recording.
std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Clears only the log; the connection numbers and the count of closed connections carry on.
void FakeHttpServer::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

bool FakeHttpServer::waitForClosedConnections(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts closures since the server was built. The condition is checked before waiting, so
  // closures that have already happened are not missed. Returns false on timeout.
  return changed_.wait_for(lock, timeout, [&] { return closed_.load() >= n; });
}

bool FakeHttpServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts the requests now in the log, so after clearRequests the count starts again from zero.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// ---- test certificates ------------------------------------------------------------------------

namespace {

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives the builder both certificates, because the key identifier extensions are computed from
  // them. The subject's public key must therefore be set before this is called.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("test certificate: bad extension");
  // Adds a copy, which is why the extension is still freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Creates a certificate for key. A null issuer makes it a self-signed CA and leaves altNames
// unused; otherwise it is a server certificate signed with issuerKey.
X509* makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial,
                      const std::string& altNames) {
  X509* cert = X509_new();
  // Versions are stored from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, which tolerates small clock differences, until two days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                             0);
  X509* signer = issuer != nullptr ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (issuer == nullptr) {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert, signer, NID_subject_key_identifier, "hash");
    // Copied from the issuer's subject key identifier, so the CA must already carry that
    // extension.
    addExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
    addExtension(cert, signer, NID_subject_alt_name, altNames.c_str());
  }
  // Signing comes last, because the signature covers every field and extension set above.
  X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256());
  return cert;
}

std::string certPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The data pointer refers to the BIO's own memory, so the text is copied before the BIO is
  // freed.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher or passphrase is given, so the key is written unencrypted and the server's
  // constructor can load it without a password.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace

// The alternative names use OpenSSL's extension syntax, such as "DNS:localhost"; text that it
// cannot parse makes addExtension throw.
TestCertificates makeTestCertificates(const std::string& serverAltNames) {
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  EVP_PKEY* serverKey = EVP_EC_gen("P-256");
  if (caKey == nullptr || serverKey == nullptr) throw std::runtime_error("test certificate: no key");
  // The CA comes first, because the server certificate takes its issuer name, key identifier and
  // signature from it.
  X509* ca = makeCertificate(caKey, "Quenra Test CA", nullptr, nullptr, 1, "");
  X509* server = makeCertificate(serverKey, "quenra-fake-service", ca, caKey, 2, serverAltNames);
  // The CA's private key is not returned, so no further certificates can be signed by this CA once
  // the function ends.
  TestCertificates out{certPem(ca), TlsIdentity{certPem(server), keyPem(serverKey)}};
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(serverKey);
  EVP_PKEY_free(caKey);
  return out;
}

}  // namespace quenra::fakes
