/*
 * Sends one JSON POST to the web-search service and turns the outcome into either the body text or
 * a kinded error. postTavily joins the base URL and the path, fetches through one process-wide
 * client, and then checks transport failure, status, size and a broken body, in that order.
 * Encoding the request and decoding the answer happen in sendTavilyRequest in the header, which
 * calls postTavily between the two.
 */
#include "web/tavily_client.h"

#include <cmath>
#include <cstdlib>

#include "core/format.h"
#include "net/http_client.h"

#ifndef QUENRA_WEB_SEARCH_API_BASE
#error "QUENRA_WEB_SEARCH_API_BASE must be set by the build"
#endif

namespace quenra::web {

namespace {

// Shared by every web tool call and the research agent; never destroyed, so that calls still
// running while the process exits find it intact.
net::HttpClient& tavilyHttpClient() {
  // Only the pointer is static, so no destructor runs for the client at exit. The language makes
  // this initialisation thread-safe, so concurrent first calls share one client.
  static net::HttpClient* client = new net::HttpClient(net::HttpClientOptions{});
  return *client;
}

// Handed to fetch as a callback, so the cap can depend on the status: 64 MiB for a 200, 64 KiB for
// a 404.
net::BodyLimits limitsFor(int status) {
  if (status >= 200 && status <= 299) return {kMaxSuccessBodyBytes, kMaxDrainBytes};
  return {kMaxErrorBodyBytes, kMaxDrainBytes};
}

Error transportError(const std::string& url, const Error& cause) {
  return Error::kinded(ErrorKind::HTTP, "for '" + url + "'", cause);
}

}  // namespace

std::string tavilyAPIBase() {
#ifdef QUENRA_TEST_ENDPOINT_OVERRIDES
  // Read again on each call; a variable that is set but empty counts as unset.
  if (const char* test = std::getenv("QUENRA_TEST_WEB_SEARCH_BASE_URL"); test != nullptr && *test != '\0') {
    return test;
  }
#endif
  return QUENRA_WEB_SEARCH_API_BASE;
}

int64_t httpTimeoutSecs(std::optional<double> timeoutSecs, int64_t defaultSecs) {
  if (!timeoutSecs) return defaultSecs;
  // The cast needs a value that fits int64_t. 10.2 becomes 11, and 10.0 stays 10.
  return static_cast<int64_t>(std::ceil(*timeoutSecs));
}

Error handleTavilyError(int status, std::string_view body) {
  std::string text(trimSpace(body));
  // Keeps the messages that end in the body text from ending in nothing.
  if (text.empty()) text = "(empty response)";
  switch (status) {
    case 400: return Error::kinded(ErrorKind::Validation, "Invalid request: " + text);
    // The 401, 429 and 432 messages are fixed and drop the body; the other cases quote it.
    case 401: return Error::kinded(ErrorKind::API, "Invalid API key: please check QUENRA_WEB_SEARCH_API_KEY");
    case 404: return Error::kinded(ErrorKind::NotFound, "Resource not found: " + text);
    case 429: return Error::kinded(ErrorKind::API, "Rate limit exceeded: please try again later");
    case 432: return Error::kinded(ErrorKind::API, "Insufficient API credits: please check your Tavily plan");
    default: return Error::kinded(ErrorKind::API, strprintf("API error (%d): %s", status, text.c_str()));
  }
}

Result<std::string> postTavily(const Context& ctx, std::string_view path, std::string_view apiKey,
                               const std::optional<std::string>& body, std::optional<double> timeoutSecs,
                               int64_t defaultTimeoutSecs) {
  const int64_t secs = httpTimeoutSecs(timeoutSecs, defaultTimeoutSecs) + kDeadlineGraceSecs;
  const std::string url = tavilyAPIBase() + std::string(path);
  net::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json"},
                     {"Authorization", "Bearer " + std::string(apiKey)}};
  request.body = body;
  // The call's deadline: the caller's timeout in whole seconds plus the grace, within the context's.
  request.timeout = std::chrono::seconds(secs);

  auto response = tavilyHttpClient().fetch(ctx, request, limitsFor);
  if (!response) return fail(transportError(url, response.error()));
  const int status = response->head.status;
  // Tested before overLimit and bodyError, so a cut or broken error body still gives the error for
  // its status.
  if (status < 200 || status > 299) {
    std::string_view text(response->body);
    return fail(handleTavilyError(status, text.substr(0, kMaxErrorBodyBytes)));
  }
  if (response->overLimit) {
    return fail(Error::kinded(ErrorKind::API,
                              strprintf("API response for %s exceeded %d MB; refusing to buffer it",
                                        std::string(path).c_str(), static_cast<int>(kMaxSuccessBodyBytes >> 20))));
  }
  // The status was a success but the body did not arrive whole, so the partial text is not
  // returned.
  if (response->bodyError) return fail(transportError(url, *response->bodyError));
  return std::move(response->body);
}

}  // namespace quenra::web
