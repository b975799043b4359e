#pragma once

// The one place that talks to the web-search service: a JSON POST to one of its four endpoints with
// the caller's key, under a deadline of the caller's timeout (rounded up to whole seconds) plus a
// grace of five seconds, and the fixed mapping of failed statuses to errors.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/record.h"
#include "web/request_json.h"
#include "web/tavily_records.h"

namespace quenra::web {

inline constexpr std::size_t kMaxSuccessBodyBytes = 64u << 20;
inline constexpr std::size_t kMaxErrorBodyBytes = 64u << 10;
inline constexpr std::size_t kMaxDrainBytes = 256u << 10;
inline constexpr int kDeadlineGraceSecs = 5;

// The root the endpoint paths are appended to: the build-time setting, or, in builds with the
// tests, QUENRA_TEST_WEB_SEARCH_BASE_URL when it is set.
std::string tavilyAPIBase();

// The caller's timeout rounded up to whole seconds, or the default when absent.
int64_t httpTimeoutSecs(std::optional<double> timeoutSecs, int64_t defaultSecs);

// The error for a status outside 200-299, from the status and the (capped) body.
Error handleTavilyError(int status, std::string_view body);

// Posts the body (none when absent) to the endpoint and returns the body of a successful answer.
Result<std::string> postTavily(const Context& ctx, std::string_view path, std::string_view apiKey,
                               const std::optional<std::string>& body, std::optional<double> timeoutSecs,
                               int64_t defaultTimeoutSecs);

template <class Response, class Request>
Result<Response> sendTavilyRequest(const Context& ctx, std::string_view path, std::string_view apiKey,
                                   const Request* request, std::optional<double> timeoutSecs,
                                   int64_t defaultTimeoutSecs) {
  std::optional<std::string> body;
  if (request != nullptr) body = requestJson(*request);
  auto answer = postTavily(ctx, path, apiKey, body, timeoutSecs, defaultTimeoutSecs);
  if (!answer) return fail(answer.error());
  auto parsed = parseJson(*answer);
  if (!parsed) return fail(Error::kinded(ErrorKind::Decode, "Failed to parse response: " + parsed.error().text()));
  auto decoded = record::fromJson<Response>(*parsed);
  if (!decoded) return fail(Error::kinded(ErrorKind::Decode, "Failed to parse response: " + decoded.error().text()));
  return decoded;
}

}  // namespace quenra::web
