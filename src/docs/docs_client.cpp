/*
 * Sends the documentation tools' GET requests and turns the answers into a body or an error. A
 * caller builds its URL on docsAPIBase, calls docsGet, checks the status, and then hands a 200
 * answer to readBoundedDocsBody or any other to handleDocsHTTPError. The size limits are chosen by
 * status while fetching, so the later steps only read what was kept. One HTTP client is shared by
 * all calls.
 */
#include "docs/docs_client.h"

#include <cstdlib>

#include "core/format.h"
#include "core/json.h"

#ifndef QUENRA_DOCS_API_BASE
#error "QUENRA_DOCS_API_BASE must be set by the build"
#endif

namespace quenra::docs {

namespace {

constexpr std::chrono::seconds kRequestTimeout{30};

// Shared by both tools; never destroyed, so that calls still running at exit find it intact.
net::HttpClient& docsHttpClient() {
  // Initialised once on the first call, even when several threads arrive together. The pointer has
  // no destructor to run at exit, so the client is left in place.
  static net::HttpClient* client = new net::HttpClient(net::HttpClientOptions{kRequestTimeout});
  return *client;
}

// Handed to fetch as the rule for how much body to accept: 8388608 bytes for a 200 answer, 65536
// for other statuses, whose bodies serve only for error texts and the redirect target.
net::BodyLimits limitsFor(int status) {
  return status == 200 ? net::BodyLimits{kDocsBodyCap, 0} : net::BodyLimits{kDocsErrorBodyCap, 0};
}

// The result points into body, which must outlive it. A body shorter than n is returned whole.
std::string_view firstBytes(const std::string& body, size_t n) { return std::string_view(body).substr(0, n); }

}  // namespace

std::string docsAPIBase() {
#ifdef QUENRA_TEST_ENDPOINT_OVERRIDES
  // An empty variable counts as not set, so the build-time root is used.
  if (const char* test = std::getenv("QUENRA_TEST_DOCS_BASE_URL"); test != nullptr && *test != '\0') return test;
#endif
  return QUENRA_DOCS_API_BASE;
}

// The status is not judged here, so an answer such as 404 can come back as a successful Result.
// Callers have to compare head.status with 200 before they use the body.
Result<net::HttpResponse> docsGet(const Context& ctx, const std::string& url, std::string_view accept,
                                  std::string_view apiKey) {
  net::HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", std::string(accept)}, {"X-Context7-Source", "mcp-server"}};
  if (!apiKey.empty()) request.headers.push_back({"Authorization", "Bearer " + std::string(apiKey)});
  auto response = docsHttpClient().fetch(ctx, request, limitsFor);
  if (!response) return fail(Error::kinded(ErrorKind::HTTP, "for '" + url + "'", response.error()));
  return response;
}

// The limit is checked before the read error, so an oversized body is reported as such even if a
// read error is set too. On success the body is moved out of response, so this works once per
// answer.
Result<std::string> readBoundedDocsBody(const std::string& url, net::HttpResponse& response) {
  if (response.overLimit) {
    return fail(Error::kinded(ErrorKind::API,
                              strprintf("documentation response for %s exceeded %d MB; refusing to buffer it",
                                        url.c_str(), static_cast<int>(kDocsBodyCap >> 20))));
  }
  if (response.bodyError) {
    return fail(Error::kinded(ErrorKind::Decode, "failed to read response: " + response.bodyError->text()));
  }
  return std::move(response.body);
}

std::string extractDocsRedirect(const net::HttpResponse& response) {
  auto parsed = parseJson(firstBytes(response.body, kDocsErrorBodyCap));
  // A body that is not a JSON object counts as having no redirect rather than as an error, and the
  // caller falls back to a message with the URL.
  if (!parsed || !parsed->is_object()) return {};
  auto it = parsed->find("redirectUrl");
  if (it == parsed->end() || !it->is_string()) return {};
  return std::string(trimSpace(it->get_ref<const std::string&>()));
}

Error handleDocsHTTPError(const std::string& url, const net::HttpResponse& response) {
  const int status = response.head.status;
  switch (status) {
    // 202 is a success code in HTTP, but the tools accept only 200, so it arrives here and becomes
    // a message to try again.
    case 202:
      return Error::kinded(ErrorKind::API,
                           "library is still being indexed and is not ready yet: " + url + " (try again shortly)");
    case 301: {
      std::string redirect = extractDocsRedirect(response);
      if (!redirect.empty()) {
        return Error::kinded(ErrorKind::NotFound, "library has moved; retry with the redirected library ID: " + redirect);
      }
      return Error::kinded(ErrorKind::NotFound, "library has moved: " + url);
    }
    case 402:
      return Error::kinded(ErrorKind::API, "payment required: the configured monthly spending limit has been reached");
    case 403:
      return Error::kinded(ErrorKind::API, "forbidden: insufficient permissions or plan restrictions for " + url);
    case 404: return Error::kinded(ErrorKind::NotFound, "library not found: " + url);
    case 422:
      return Error::kinded(ErrorKind::Validation, "library cannot be processed (too large or contains no code): " + url);
    case 429: return Error::kinded(ErrorKind::API, "rate limit exceeded for " + url + ": consider upgrading your plan");
    default: {
      // The answer's own text is the only detail for statuses without a case: 500 with the body "
      // oops " ends in "API error (500) for", the URL and ": oops".
      std::string text(trimSpace(firstBytes(response.body, kDocsErrorBodyCap)));
      if (text.empty()) text = "(empty response)";
      return Error::kinded(ErrorKind::API, strprintf("API error (%d) for ", status) + url + ": " + text);
    }
  }
}

}  // namespace quenra::docs
