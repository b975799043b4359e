/*
 * Lists the URLs of a site through the service's `/map` endpoint. webSitemap has buildMapRequest
 * check the input, sends the request, joins the returned URLs into one text, caps it and checks
 * that the reply fits. The first failure ends the call.
 */
#include "web/web_sitemap.h"

#include "core/format.h"
#include "core/validation.h"
#include "exec/output_files.h"
#include "web/tavily_client.h"
#include "web/web_output.h"
#include "web/web_validation.h"

namespace quenra::web {

// The extern declaration in the header gives this constant external linkage; without it, a const
// at namespace scope would be local to this file.
const std::string_view kWebSitemapDescription =
    "Discover URLs from a website without extracting page content. Returns a list of accessible URLs. Use to "
    "understand site structure before targeted extraction with `web_extract`; cheaper and faster than `web_crawl` "
    "when you only need the URL list. Large URL lists (>64KB) are truncated to the head; when truncated, the full "
    "list is saved to a file whose path is returned in `truncation.saved_path`.";

const RangeMap& webSitemapRanges() {
  // `limit` has a lower bound only, matching the validateMin check in buildMapRequest; the other
  // bounds are repeated there too.
  static const RangeMap ranges = {
      {"max_depth", RangeSpec{1, 5, std::nullopt, std::nullopt}},
      {"max_breadth", RangeSpec{1, 500, std::nullopt, std::nullopt}},
      {"limit", RangeSpec{1, std::nullopt, std::nullopt, std::nullopt}},
      {"timeout_secs", RangeSpec{10.0, 150.0, std::nullopt, std::nullopt}},
  };
  return ranges;
}

Result<TavilyMapRequest> buildMapRequest(const WebSitemapInput& in, const std::string& apiKey) {
  // Gives back the URL to use, which is moved into the request below in place of in.url.
  auto url = validateURL("url", in.url);
  if (!url) return fail(url.error());
  if (auto err = validateRange("max_depth", in.maxDepth, 1, 5)) return fail(*err);
  if (auto err = validateRange("max_breadth", in.maxBreadth, 1, 500)) return fail(*err);
  if (auto err = validateMin("limit", in.limit, 1)) return fail(*err);
  if (auto err = validateRangeFloat("timeout_secs", in.timeoutSecs, 10.0, 150.0)) return fail(*err);
  if (auto err = validateAPIKey(apiKey)) return fail(*err);
  TavilyMapRequest req;
  req.url = std::move(*url);
  req.maxDepth = in.maxDepth;
  req.maxBreadth = in.maxBreadth;
  req.limit = in.limit;
  req.instructions = in.instructions;
  req.selectPaths = in.selectPaths.value_or(std::vector<std::string>{});
  req.selectDomains = in.selectDomains.value_or(std::vector<std::string>{});
  req.excludePaths = in.excludePaths.value_or(std::vector<std::string>{});
  req.excludeDomains = in.excludeDomains.value_or(std::vector<std::string>{});
  // An unset value is sent as an explicit true, unlike options such as includeUsage, which stay
  // unset.
  req.allowExternal = in.allowExternal.value_or(true);
  // Goes to the service as part of the request, and webSitemap also hands it to sendTavilyRequest.
  // If unset, only the latter is given the default of 60.
  req.timeout = in.timeoutSecs;
  req.includeUsage = in.includeUsage;
  return req;
}

ToolOutcome<WebSitemapOutput> webSitemap(const Context& ctx, const WebSitemapInput& in, const std::string& apiKey) {
  using Outcome = ToolOutcome<WebSitemapOutput>;
  auto request = buildMapRequest(in, apiKey);
  if (!request) return Outcome::failed(request.error());
  auto response = sendTavilyRequest<TavilyMapResponse>(ctx, "/map", apiKey, &*request, in.timeoutSecs,
                                                       kSitemapDefaultTimeoutSecs);
  if (!response) return Outcome::failed(response.error());

  std::string list;
  // Every URL ends in a newline, so three URLs give three lines and no URLs give an empty text.
  for (const auto& url : response->results) list += url + "\n";
  exec::CaptureResult urls = exec::processLargeOutputHead(list, "web_sitemap", kSitemapURLsCap);
  WebSitemapOutput out;
  // Must come before the next line, which moves baseUrl out of the response.
  out.message = strprintf("Discovered %zu URLs from ", response->results.size()) + response->baseUrl;
  out.baseUrl = std::move(response->baseUrl);
  out.urlCount = static_cast<int64_t>(response->results.size());
  out.urls = std::move(urls.text);
  out.elapsed = formatElapsed(response->responseTime);
  out.creditsUsed = creditsUsed(response->usage);
  // Reads only the flag and the path, so it does not matter that urls.text was moved away above.
  out.truncation = truncationOf(urls);
  // The message is measured as well because it contains the base URL a second time.
  if (auto err = checkFitsReply("/map", {out.urls, out.baseUrl, out.message})) return Outcome::failed(*err);
  return Outcome::ok(std::move(out));
}

}  // namespace quenra::web
