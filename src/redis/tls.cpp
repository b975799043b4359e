/*
 * Runs a TLS client session over a connected, non-blocking socket. startTls ties an SSL object to
 * the socket through a custom BIO, sets the expected host and drives the handshake, waiting under
 * the context between attempts; the stream then turns SSL results into the states a plain one
 * gives. The BIO callbacks share a SocketBioState with the stream, so a close or error seen on the
 * socket is not lost behind OpenSSL's general codes. OpenSSL's error queue belongs to the thread
 * and is cleared before operations whose outcome is read from it.
 */
#include "redis/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdint>

#include "platform/socket.h"
#include "platform/tcp.h"

namespace quenra::redis {

namespace {

// OpenSSL's reason for the most recent failure on this thread, or the fallback.
std::string openSSLReason(const char* fallback) {
  unsigned long code = ERR_peek_last_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : fallback;
}

// The socket under OpenSSL goes through the platform's own send and receive (no SIGPIPE, the same
// code on every platform). The BIO keeps what the last call saw, for the error text.
struct SocketBioState {
  platform::SocketHandle socket = platform::kNoSocket;
  bool closed = false;
  std::string reason;
};

SocketBioState* stateOf(BIO* bio) { return static_cast<SocketBioState*>(BIO_get_data(bio)); }

int bioWrite(BIO* bio, const char* data, int size) {
  // A retry flag left from an earlier call would make SSL_get_error report a wait where this call
  // really failed.
  BIO_clear_retry_flags(bio);
  SocketBioState* state = stateOf(bio);
  platform::SocketIo io = platform::sendSome(state->socket, data, static_cast<size_t>(size));
  switch (io.state) {
    case platform::SocketIo::State::Done: return static_cast<int>(io.bytes);
    // With the retry flag, -1 surfaces as SSL_ERROR_WANT_WRITE; without it, the same -1 is a
    // failure.
    case platform::SocketIo::State::WouldBlock: BIO_set_retry_write(bio); return -1;
    case platform::SocketIo::State::Closed: state->closed = true; return -1;
    case platform::SocketIo::State::Failed: state->reason = io.reason; return -1;
  }
  return -1;
}

int bioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  SocketBioState* state = stateOf(bio);
  platform::SocketIo io = platform::receiveSome(state->socket, data, static_cast<size_t>(size));
  switch (io.state) {
    case platform::SocketIo::State::Done: return static_cast<int>(io.bytes);
    case platform::SocketIo::State::WouldBlock: BIO_set_retry_read(bio); return -1;
    // The peer may close the socket without a TLS close message; the flag lets failure() still
    // report that as Closed.
    case platform::SocketIo::State::Closed: state->closed = true; return 0;
    case platform::SocketIo::State::Failed: state->reason = io.reason; return -1;
  }
  return -1;
}

// The handshake flushes its BIO and fails if that does not succeed. Nothing is buffered here, so a
// flush is done at once.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  // OpenSSL refuses to read or write a BIO that is not marked initialised; startTls attaches the
  // socket state afterwards.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quenra socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

// Owns the SSL object, which owns the BIO, which points at state_. The destructor body frees the
// SSL before the members go, so the BIO never outlives its state.
class TlsStream final : public ByteStream {
 public:
  TlsStream(platform::SocketHandle socket, SSL* ssl, std::unique_ptr<SocketBioState> state)
      : ByteStream(socket), ssl_(ssl), state_(std::move(state)) {}
  ~TlsStream() override { SSL_free(ssl_); }  // the socket closes after, in ~ByteStream

  StreamIo read(char* data, size_t size) override {
    ERR_clear_error();
    int n = SSL_read(ssl_, data, static_cast<int>(size > INT_MAX ? INT_MAX : size));
    if (n > 0) return {StreamIo::State::Done, static_cast<size_t>(n), {}};
    return failure(n);
  }

  StreamIo write(const char* data, size_t size) override {
    ERR_clear_error();
    // May take fewer bytes than offered. After a wait the same bytes must be offered again,
    // because OpenSSL may already hold them encrypted; RedisConnection::exchange does so, as its
    // offset moves only on Done.
    int n = SSL_write(ssl_, data, static_cast<int>(size > INT_MAX ? INT_MAX : size));
    if (n > 0) return {StreamIo::State::Done, static_cast<size_t>(n), {}};
    return failure(n);
  }

  // Records that are not application data (a session ticket after the handshake) may wait on an
  // idle socket: reading them is fine; anything else makes the stream unusable.
  bool idleHealthy() override {
    // Bytes OpenSSL has already decrypted do not make the socket readable, so they are checked
    // first.
    if (SSL_pending(ssl_) > 0) return false;
    if (platform::waitSocket(socket(), false, 0) == platform::SocketWait::Timeout) return true;
    char byte;
    StreamIo io = read(&byte, 1);
    return io.state == StreamIo::State::WantRead;
  }

  // Must directly follow the failed call on the same thread, since SSL_get_error also looks at the
  // error queue. Either wait can come from a read or a write.
  StreamIo failure(int result) {
    switch (SSL_get_error(ssl_, result)) {
      case SSL_ERROR_WANT_READ: return {StreamIo::State::WantRead, 0, {}};
      case SSL_ERROR_WANT_WRITE: return {StreamIo::State::WantWrite, 0, {}};
      case SSL_ERROR_ZERO_RETURN: return {StreamIo::State::Closed, 0, {}};
      default: break;
    }
    if (state_->closed) return {StreamIo::State::Closed, 0, {}};
    if (!state_->reason.empty()) return {StreamIo::State::Failed, 0, state_->reason};
    return {StreamIo::State::Failed, 0, "tls: " + openSSLReason("connection failed")};
  }

 private:
  SSL* ssl_;
  std::unique_ptr<SocketBioState> state_;
};

// Checks the certificate against the host: an address literal against its IP entries, a name
// against its DNS entries, which also goes out as SNI.
bool setExpectedHost(SSL* ssl, const std::string& host) {
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1) return true;
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

std::string handshakeError(SSL* ssl, const SocketBioState& state) {
  // Asked first because it names the certificate problem, where the error queue holds only a
  // general failure.
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    return std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify);
  if (state.closed) return "tls: handshake failed: connection closed by the server";
  if (!state.reason.empty()) return "tls: handshake failed: " + state.reason;
  return "tls: handshake failed: " + openSSLReason("unknown error");
}

}  // namespace

Result<std::shared_ptr<TlsContext>> TlsContext::create(const std::string& caFile) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return fail(Error::plain("tls: " + openSSLReason("cannot create a TLS context")));
  // Takes ownership at once, so the early return below frees the context.
  std::shared_ptr<TlsContext> tls(new TlsContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Without this, a client handshake completes even when the certificate check fails.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Missing default locations are no error: the handshake then fails with an untrusted chain.
  (void)SSL_CTX_set_default_verify_paths(ctx);
  if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
    return fail(Error::plain("tls: cannot load the CA certificates in " + caFile + ": " + openSSLReason("unreadable")));
  }
  ERR_clear_error();
  return tls;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

Result<std::unique_ptr<ByteStream>> startTls(const TlsContext& tls, platform::SocketHandle socket, const std::string& host,
                                             const Context& ctx) {
  ERR_clear_error();
  SSL* ssl = SSL_new(tls.native());
  BIO* bio = ssl != nullptr ? BIO_new(socketBioMethod()) : nullptr;
  // Either allocation may have failed; SSL_free accepts null. No stream owns the socket yet, so it
  // is closed here.
  if (bio == nullptr) {
    SSL_free(ssl);
    platform::closeSocket(socket);
    return fail(Error::plain("tls: " + openSSLReason("cannot start a TLS session")));
  }
  auto state = std::make_unique<SocketBioState>();
  state->socket = socket;
  BIO_set_data(bio, state.get());
  SSL_set_bio(ssl, bio, bio);
  // Lets a write return after part of the data, and a retry pass the same bytes from another
  // address.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Moving the unique_ptr leaves the state at its address, so this reference and the BIO's pointer
  // stay valid.
  SocketBioState& seen = *state;
  // From here on the stream owns the socket and the SSL object, so each failing return below
  // releases both.
  auto stream = std::make_unique<TlsStream>(socket, ssl, std::move(state));
  if (!setExpectedHost(ssl, host)) return fail(Error::plain("tls: cannot check the certificate against " + host));

  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) return std::unique_ptr<ByteStream>(std::move(stream));
    int e = SSL_get_error(ssl, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      // An ended context takes precedence over the handshake error.
      if (auto err = ctx.err()) return fail(*err);
      return fail(Error::plain(handshakeError(ssl, seen)));
    }
    if (auto err = platform::waitSocketReady(socket, e == SSL_ERROR_WANT_WRITE, ctx)) return fail(*err);
  }
}

}  // namespace quenra::redis
