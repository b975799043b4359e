#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <new>

#include "core/format.h"
#include "net/libcurl_lazy.h"

namespace quenra::net {

namespace {

// Longest wait inside one poll; cancellation wakes the poll at once, so this only bounds how long a
// missed wake-up could go unnoticed.
constexpr int kPollMillis = 1000;

std::string envValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::string ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return {};
}

bool httpLibraryInitIsThreadSafe() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info != nullptr && (info->features & CURL_VERSION_THREADSAFE) != 0;
}

void initHttpLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What every handle of one client shares: the DNS cache and the TLS sessions (so that a new
// connection resumes a session instead of a full handshake), and the idle handles. Connections
// themselves stay with their handle: the library does not support sharing them between threads.
struct HttpClient::Shared {
  // The library is loaded and the share set up by the first transfer, not when the client is made:
  // clients are made at start, and most sessions never send a request.
  std::once_flag started;
  CURLSH* share = nullptr;
  // One lock per kind of shared data, taken by the library around each use.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::string caFile;  // SSL_CERT_FILE at construction
  std::string caDir;   // SSL_CERT_DIR at construction
  // Guards `idle`.
  std::mutex idleMu;
  std::vector<std::unique_ptr<Handle>> idle;  // most recently used last
};

// A transfer handle in a multi handle of its own: the multi keeps the handle's connections open
// between transfers and lets another thread wake a waiting transfer to abort it.
struct HttpClient::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char errorText[CURL_ERROR_SIZE] = {};

  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

namespace {

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  auto* locks = static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user);
  (*locks)[static_cast<size_t>(data)].lock();
}

void unlockShared(CURL*, curl_lock_data data, void* user) {
  auto* locks = static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user);
  (*locks)[static_cast<size_t>(data)].unlock();
}

// A share of the DNS cache and the TLS sessions, guarded by the locks; null when the library has none.
CURLSH* makeShare(std::array<std::mutex, CURL_LOCK_DATA_LAST>& locks) {
  CURLSH* share = curl_share_init();
  if (share == nullptr) return nullptr;
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShared);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShared);
  curl_share_setopt(share, CURLSHOPT_USERDATA, &locks);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return share;
}

// The state of one transfer, reached from the library's callbacks.
struct Transfer {
  BodySink* sink = nullptr;
  bool followRedirects = false;
  ResponseHead head;
  bool inHeaderBlock = false;
  bool headDelivered = false;
  bool stoppedBySink = false;
  std::optional<Error> callbackError;

  // A header block ends the answer's head unless the library goes on to another answer: an
  // interim 1xx, or a redirect that it follows.
  bool isFinalHead() const {
    if (head.status >= 100 && head.status < 200) return false;
    if (followRedirects && head.status >= 300 && head.status < 400 && !head.header("Location").empty()) return false;
    return true;
  }

  bool deliverHead() {
    headDelivered = true;
    if (!sink->onHead(head)) {
      stoppedBySink = true;
      return false;
    }
    return true;
  }
};

// Runs a sink callback without letting an exception unwind through the library.
template <class Fn>
bool guarded(Transfer& t, Fn fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    t.callbackError = Error::plain("out of memory while reading the response");
  } catch (...) {
    t.callbackError = Error::plain("failure while reading the response");
  }
  return false;
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line = trimLine(std::string_view(data, n));
  if (line.starts_with("HTTP/")) {
    t.head = ResponseHead{};
    t.headDelivered = false;
    t.inHeaderBlock = true;
    size_t space = line.find(' ');
    if (space != std::string_view::npos) t.head.status = std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    return n;
  }
  if (!t.inHeaderBlock) return n;  // trailers after the body
  if (line.empty()) {
    t.inHeaderBlock = false;
    if (t.isFinalHead() && !guarded(t, [&] { return t.deliverHead(); })) return 0;
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t.head.headers.push_back(
      HttpHeader{std::string(line.substr(0, colon)), std::string(trimSpace(line.substr(colon + 1)))});
  return n;
}

size_t onBodyPiece(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t.headDelivered && !guarded(t, [&] { return t.deliverHead(); })) return 0;
  bool more = guarded(t, [&] { return t.sink->onData(std::string_view(data, n)); });
  if (!more) {
    if (!t.callbackError) t.stoppedBySink = true;
    return 0;
  }
  return n;
}

std::optional<std::chrono::milliseconds> remainingTime(const Context& ctx,
                                                       const std::optional<std::chrono::milliseconds>& timeout,
                                                       const std::optional<std::chrono::milliseconds>& requestTimeout) {
  std::optional<std::chrono::milliseconds> left = timeout;
  if (requestTimeout && (!left || *requestTimeout < *left)) left = requestTimeout;
  if (auto deadline = ctx.deadline()) {
    auto untilDeadline =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    if (!left || untilDeadline < *left) left = untilDeadline;
  }
  return left;
}

// A header whose name or value holds a line break or NUL would smuggle other header lines into the
// request; such a request is refused (naming the header, never its value, which may be a key).
std::optional<Error> invalidHeader(const std::vector<HttpHeader>& headers) {
  for (const auto& h : headers) {
    auto bad = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; };
    if (bad(h.name) || h.name.empty() || h.name.find(':') != std::string::npos || bad(h.value)) {
      return Error::plain("invalid character in the header " + quote(h.name));
    }
  }
  return std::nullopt;
}

std::string curlErrorText(CURLcode code, const char* detail) {
  if (detail != nullptr && *detail != '\0') return std::string(trimLine(detail));
  return curl_easy_strerror(code);
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), shared_(std::make_unique<Shared>()) {
  shared_->caFile = envValue("SSL_CERT_FILE");
  shared_->caDir = envValue("SSL_CERT_DIR");
}

HttpClient::~HttpClient() {
  shared_->idle.clear();
  if (shared_->share != nullptr) curl_share_cleanup(shared_->share);
}

std::unique_ptr<HttpClient::Handle> HttpClient::takeHandle() {
  {
    std::lock_guard lock(shared_->idleMu);
    if (!shared_->idle.empty()) {
      auto handle = std::move(shared_->idle.back());
      shared_->idle.pop_back();
      return handle;
    }
  }
  auto handle = std::make_unique<Handle>();
  handle->multi = curl_multi_init();
  handle->easy = curl_easy_init();
  if (handle->multi == nullptr || handle->easy == nullptr) return nullptr;
  return handle;
}

void HttpClient::returnHandle(std::unique_ptr<Handle> handle) {
  std::lock_guard lock(shared_->idleMu);
  if (shared_->idle.size() < options_.maxIdleHandles) shared_->idle.push_back(std::move(handle));
}

namespace {

// The options of one transfer; everything is set afresh on a reset handle.
struct PreparedTransfer {
  curl_slist* headers = nullptr;
  ~PreparedTransfer() { curl_slist_free_all(headers); }
};

bool appendHeader(PreparedTransfer& p, const std::string& line) {
  curl_slist* next = curl_slist_append(p.headers, line.c_str());
  if (next == nullptr) return false;
  p.headers = next;
  return true;
}

}  // namespace

StreamResult HttpClient::stream(const Context& ctx, const HttpRequest& request, BodySink& sink) {
  StreamResult result;
  if (auto err = ctx.err()) {
    result.error = *err;
    return result;
  }
  if (auto err = invalidHeader(request.headers)) {
    result.error = *err;
    return result;
  }
  auto timeLeft = remainingTime(ctx, options_.timeout, request.timeout);
  if (timeLeft && timeLeft->count() <= 0) {
    result.error = ctx.err() ? *ctx.err() : Error::deadlineExceeded();
    return result;
  }
  if (auto unavailable = loadHttpLibrary()) {
    result.error = *unavailable;
    return result;
  }
  std::call_once(shared_->started, [this] {
    initHttpLibrary();
    shared_->share = makeShare(shared_->locks);
  });
  auto handle = takeHandle();
  if (!handle) {
    result.error = Error::plain("could not set up an HTTP transfer");
    return result;
  }
  CURL* easy = handle->easy;
  curl_easy_reset(easy);

  Transfer transfer;
  transfer.sink = &sink;
  transfer.followRedirects = options_.maxRedirects > 0;

  PreparedTransfer prepared;
  bool headersOk = appendHeader(prepared, "Expect:");  // no 100-continue round trip before a body
  for (const auto& h : request.headers) {
    headersOk = headersOk && appendHeader(prepared, h.name + ": " + h.value);
  }
  if (!headersOk) {
    returnHandle(std::move(handle));
    result.error = Error::plain("could not set up an HTTP transfer");
    return result;
  }

  handle->errorText[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handle->errorText);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (shared_->share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!shared_->caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, shared_->caFile.c_str());
  if (!shared_->caDir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, shared_->caDir.c_str());
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.userAgent.c_str());
  if (options_.maxRedirects > 0) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(options_.maxRedirects));
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (timeLeft) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeLeft->count()));
  if (request.idleTimeout) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.idleTimeout->count()));
  }
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body || request.method == "POST") {
    // The library reads the body from the request itself, which outlives the transfer.
    const char* data = request.body ? request.body->data() : "";
    size_t size = request.body ? request.body->size() : 0;
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, prepared.headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBodyPiece);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

  CURLM* multi = handle->multi;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    returnHandle(std::move(handle));
    result.error = Error::plain("could not start an HTTP transfer");
    return result;
  }
  bool aborted = false;
  std::optional<Error> multiError;
  {
    // Cancelling the context wakes the poll below, which then abandons the transfer.
    CancelRegistration wake = ctx.onCancel([multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        multiError = Error::plain(curl_multi_strerror(mc));
        break;
      }
      if (running == 0) break;
      if (ctx.done()) {
        aborted = true;
        break;
      }
      mc = curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
      if (mc != CURLM_OK) {
        multiError = Error::plain(curl_multi_strerror(mc));
        break;
      }
    }
  }
  CURLcode code = CURLE_OK;
  if (!aborted && !multiError) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    }
  }
  // Removing an unfinished transfer closes its connection; a finished one stays open for reuse.
  curl_multi_remove_handle(multi, easy);

  if (aborted) {
    result.error = ctx.err() ? *ctx.err() : Error::canceled();
  } else if (multiError) {
    result.error = multiError;
  } else if (transfer.callbackError) {
    result.error = transfer.callbackError;
  } else if (code == CURLE_OK) {
    if (!transfer.headDelivered) {
      if (transfer.head.status == 0) {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        transfer.head.status = static_cast<int>(status);
      }
      guarded(transfer, [&] { return transfer.deliverHead(); });
      if (transfer.callbackError) result.error = transfer.callbackError;
    }
  } else if (transfer.stoppedBySink && (code == CURLE_WRITE_ERROR || code == CURLE_ABORTED_BY_CALLBACK)) {
    // the sink ended the transfer on purpose
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    if (ctx.err()) {
      result.error = *ctx.err();
    } else if (request.idleTimeout && std::string_view(handle->errorText).starts_with("Operation too slow")) {
      result.error = Error::wrapf(strprintf("no data for %llds", static_cast<long long>(request.idleTimeout->count())),
                                  Error::deadlineExceeded());
    } else {
      result.error = Error::deadlineExceeded();
    }
  } else {
    result.error = Error::plain(curlErrorText(code, handle->errorText));
  }
  result.headReceived = transfer.headDelivered;
  result.stoppedBySink = transfer.stoppedBySink;
  returnHandle(std::move(handle));
  return result;
}

namespace {

// Gathers a body under the limits chosen for its status.
class GatherSink final : public BodySink {
 public:
  GatherSink(const std::function<BodyLimits(int)>& limitsFor, HttpResponse& out) : limitsFor_(limitsFor), out_(out) {}

  bool onHead(const ResponseHead& head) override {
    out_.head = head;
    limits_ = limitsFor_(head.status);
    return true;
  }

  bool onData(std::string_view piece) override {
    if (!out_.overLimit) {
      size_t room = limits_.maxBody + 1 - out_.body.size();
      size_t taken = std::min(room, piece.size());
      out_.body.append(piece.substr(0, taken));
      piece.remove_prefix(taken);
      if (out_.body.size() <= limits_.maxBody) return true;
      out_.overLimit = true;
    }
    drained_ += piece.size();
    return drained_ <= limits_.maxDrain;
  }

 private:
  const std::function<BodyLimits(int)>& limitsFor_;
  HttpResponse& out_;
  BodyLimits limits_;
  size_t drained_ = 0;
};

}  // namespace

Result<HttpResponse> HttpClient::fetch(const Context& ctx, const HttpRequest& request,
                                       const std::function<BodyLimits(int status)>& limitsFor) {
  HttpResponse response;
  GatherSink sink(limitsFor, response);
  StreamResult r = stream(ctx, request, sink);
  if (!r.headReceived) return fail(r.error ? *r.error : Error::plain("no response"));
  if (r.error && !response.overLimit) response.bodyError = r.error;
  return response;
}

}  // namespace quenra::net
