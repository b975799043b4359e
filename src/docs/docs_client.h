#pragma once

// What the two documentation tools share: the index's API root, one GET with the fixed headers and
// a 30-second limit, the bounded body read and the mapping of failed statuses to errors.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "net/http_client.h"

namespace quenra::docs {

inline constexpr std::size_t kDocsBodyCap = 8388608;
inline constexpr std::size_t kDocsErrorBodyCap = 65536;

// The root the paths are appended to ("https://.../api/v2"): the build-time setting, or, in builds
// with the tests, QUENRA_TEST_DOCS_BASE_URL when it is set.
std::string docsAPIBase();

// GET with "Accept", "X-Context7-Source" and, when the key is not empty, "Authorization". A failure
// before any answer arrived is an HTTP error "for '<url>'" carrying the cause.
Result<net::HttpResponse> docsGet(const Context& ctx, const std::string& url, std::string_view accept,
                                  std::string_view apiKey);

// The body of a 200 answer: a read failure is a Decode error, more than 8 MiB an API error.
Result<std::string> readBoundedDocsBody(const std::string& url, net::HttpResponse& response);
Error handleDocsHTTPError(const std::string& url, const net::HttpResponse& response);
// The trimmed `redirectUrl` of a redirect answer's JSON body; empty when there is none.
std::string extractDocsRedirect(const net::HttpResponse& response);

}  // namespace quenra::docs
