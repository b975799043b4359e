#pragma once

// The HTTP client shared by everything that talks to a web service (documentation index, web search,
// model providers). One HttpClient per use site keeps its connections and TLS sessions between
// calls; any number of threads may call it at once.
//
// Every request runs under the caller's Context: its deadline bounds the whole exchange (connect,
// TLS, redirects, body) and cancelling it aborts a running transfer at once, closing the connection.
// TLS always verifies the peer's certificate and host name; there is no way to switch that off. The
// trust anchors are the system's, or the file and directory named by SSL_CERT_FILE and SSL_CERT_DIR
// when set. The usual proxy variables (http_proxy, https_proxy, all_proxy, no_proxy) are honoured.
//
// Bodies are read in two ways:
//  - stream(): the head and then each piece of the body as it arrives, on the calling thread. This
//    is the way for server-sent events: feed the pieces to an event decoder and return false from
//    onData to stop reading early.
//  - fetch(): the body gathered up to a limit chosen from the status, with an optional drain so that
//    a connection can be reused after an answer that was too long to keep.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace quenra::net {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  // Sent as the request body; a POST without one sends an empty body.
  std::optional<std::string> body;
  // Ends the transfer when no byte arrives for this long (for long streams whose total time is
  // open but whose silence is not); the error is then a deadline error.
  std::optional<std::chrono::seconds> idleTimeout;
  // A limit on this request on top of the caller's deadline and the client's own limit; cheaper
  // than a child context with a deadline, and reported the same way ("context deadline exceeded").
  std::optional<std::chrono::milliseconds> timeout;
};

// The status line and headers of the final answer (after redirects).
struct ResponseHead {
  int status = 0;
  std::vector<HttpHeader> headers;

  // The first value of the header, compared without regard to letter case; empty when absent.
  std::string header(std::string_view name) const;
};

// Receives one answer as it arrives. Both callbacks run on the thread that called stream().
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once per answer, before its first body piece (also when the body is empty). Returning false
  // ends the transfer without reading the body.
  virtual bool onHead(const ResponseHead& head) = 0;
  // Each piece of the body in order. Returning false stops reading: the transfer ends and its
  // connection is closed.
  virtual bool onData(std::string_view piece) = 0;
};

struct StreamResult {
  bool headReceived = false;  // onHead ran
  bool stoppedBySink = false;  // a callback returned false
  // Why the transfer failed: a transport failure, the deadline ("context deadline exceeded") or a
  // cancellation ("context canceled"). Absent when the body was read to its end or the sink stopped.
  std::optional<Error> error;
};

// How much of a body fetch() keeps: up to maxBody bytes and one more to tell that the body was
// longer; after that up to maxDrain further bytes are read and dropped, and only a body that ends
// within them leaves its connection open for the next request.
struct BodyLimits {
  std::size_t maxBody = 0;
  std::size_t maxDrain = 0;
};

struct HttpResponse {
  ResponseHead head;
  std::string body;  // at most maxBody + 1 bytes
  bool overLimit = false;  // more than maxBody bytes arrived
  // The body could not be read to its end (connection lost, deadline, cancellation) before the
  // limit was reached; `body` holds what arrived.
  std::optional<Error> bodyError;
};

struct HttpClientOptions {
  // A limit on each request on top of the caller's deadline (none when absent).
  std::optional<std::chrono::milliseconds> timeout;
  // Redirects with a Location are followed, at most this many (0: none). Credentials in headers
  // are not sent on to another host, port or scheme.
  int maxRedirects = 10;
  std::string userAgent = "quenra-mcp";
  // Idle transfer handles (each with its open connections) kept for the next calls.
  std::size_t maxIdleHandles = 4;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  StreamResult stream(const Context& ctx, const HttpRequest& request, BodySink& sink);

  // The answer with its body gathered under the limits that `limitsFor` gives for its status. The
  // error is a failure before any answer arrived.
  Result<HttpResponse> fetch(const Context& ctx, const HttpRequest& request,
                             const std::function<BodyLimits(int status)>& limitsFor);

  struct Shared;
  struct Handle;

 private:
  std::unique_ptr<Handle> takeHandle();
  void returnHandle(std::unique_ptr<Handle> handle);

  const HttpClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

// Prepares the HTTP library for use from several threads. Cheap after the first call. Where the
// library's own global set-up is not thread-safe, call this once at start-up before any thread
// exists; elsewhere the first HttpClient does it when it is needed.
void initHttpLibrary();
// True when the library's global set-up may run while other threads exist.
bool httpLibraryInitIsThreadSafe();

}  // namespace quenra::net
