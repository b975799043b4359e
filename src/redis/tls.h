#pragma once

// TLS for a client's connections through OpenSSL. The server's chain is verified against the
// trusted roots and its certificate against the host: a name through its DNS entries (the name is
// also sent as SNI), an address through its IP entries.

#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "platform/socket.h"
#include "redis/stream.h"

struct ssl_ctx_st;

namespace quenra::redis {

// The settings every connection of one client shares; safe to use from several threads.
class TlsContext {
 public:
  // Trusts the platform's default roots (the variables SSL_CERT_FILE and SSL_CERT_DIR name other
  // ones), and the certificates in caFile as well when it is not empty.
  static Result<std::shared_ptr<TlsContext>> create(const std::string& caFile);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  ssl_ctx_st* native() const { return ctx_; }

 private:
  explicit TlsContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
};

// Runs the handshake on a connected socket, waiting under ctx. The stream owns the socket from here
// on, also when the handshake fails (the socket is closed then).
Result<std::unique_ptr<ByteStream>> startTls(const TlsContext& tls, platform::SocketHandle socket, const std::string& host,
                                             const Context& ctx);

}  // namespace quenra::redis
