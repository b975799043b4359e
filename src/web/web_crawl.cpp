/*
 * Runs a site crawl through the web-search service and returns the pages as one capped text.
 * webCrawl checks the input and builds the request, posts it, joins the pages with
 * formatCrawlResults, and passes the text to processLargeOutput before it fills the output record.
 * The first failing step ends the call with its error, and a last check tests whether the finished
 * strings fit the reply.
 */
#include "web/web_crawl.h"

#include "core/format.h"
#include "core/validation.h"
#include "exec/output_files.h"
#include "web/tavily_client.h"
#include "web/web_extract.h"
#include "web/web_output.h"
#include "web/web_validation.h"

namespace quenra::web {

// A const at namespace scope has internal linkage by default; the extern declaration in the header
// is what makes this one visible elsewhere. The 32KB in the text repeats kCrawlContentCap.
const std::string_view kWebCrawlDescription =
    "Crawl a website by following links from a starting URL and extract content from each page. Use when you need "
    "broad coverage of a site section. Returns each page's content concatenated in a single `content` field plus a "
    "`pages_crawled` count. Supports depth/breadth limits, path/domain filtering, and natural language crawl "
    "instructions. Large outputs (>32KB) are truncated; when truncated, the full content is saved to a file whose "
    "path is returned in `truncation.saved_path`. For URL discovery without content extraction, use `web_sitemap` "
    "instead.";

// These bounds are repeated as literals in buildCrawlRequest, so change both together. The limit
// entry has a minimum but no maximum.
const RangeMap& webCrawlRanges() {
  static const RangeMap ranges = {
      {"max_depth", RangeSpec{1, 5, std::nullopt, std::nullopt}},
      {"max_breadth", RangeSpec{1, 500, std::nullopt, std::nullopt}},
      {"limit", RangeSpec{1, std::nullopt, std::nullopt, std::nullopt}},
      {"chunks_per_source", RangeSpec{1, 5, std::nullopt, std::nullopt}},
      {"timeout_secs", RangeSpec{10.0, 150.0, std::nullopt, std::nullopt}},
  };
  return ranges;
}

// buildCrawlRequest does not check these two values itself; it copies them into the request as
// given.
const EnumMap& webCrawlEnums() {
  static const EnumMap enums = {
      {"extract_depth", {"basic", "advanced"}},
      {"format", {"markdown", "text"}},
  };
  return enums;
}

// Stops at the first bad value, so only one problem is reported per call. The key is checked last,
// so a bad argument is reported ahead of a bad key.
Result<TavilyCrawlRequest> buildCrawlRequest(const WebCrawlInput& in, const std::string& apiKey) {
  auto url = validateURL("url", in.url);
  if (!url) return fail(url.error());
  if (auto err = validateRange("max_depth", in.maxDepth, 1, 5)) return fail(*err);
  if (auto err = validateRange("max_breadth", in.maxBreadth, 1, 500)) return fail(*err);
  if (auto err = validateMin("limit", in.limit, 1)) return fail(*err);
  if (auto err = validateRange("chunks_per_source", in.chunksPerSource, 1, 5)) return fail(*err);
  if (auto err = validateRangeFloat("timeout_secs", in.timeoutSecs, 10.0, 150.0)) return fail(*err);
  if (auto err = validateAPIKey(apiKey)) return fail(*err);
  TavilyCrawlRequest req;
  // Uses the URL that validateURL returned, not the caller's input string.
  req.url = std::move(*url);
  req.maxDepth = in.maxDepth;
  req.maxBreadth = in.maxBreadth;
  req.limit = in.limit;
  req.instructions = in.instructions;
  req.chunksPerSource = in.chunksPerSource;
  // An absent list and an empty one both become an empty vector, and the record table then leaves
  // the key out.
  req.selectPaths = in.selectPaths.value_or(std::vector<std::string>{});
  req.selectDomains = in.selectDomains.value_or(std::vector<std::string>{});
  req.excludePaths = in.excludePaths.value_or(std::vector<std::string>{});
  req.excludeDomains = in.excludeDomains.value_or(std::vector<std::string>{});
  req.allowExternal = in.allowExternal.value_or(true);
  req.includeImages = in.includeImages;
  req.includeFavicon = in.includeFavicon;
  req.extractDepth = in.extractDepth;
  req.format = in.format;
  req.timeout = in.timeoutSecs;
  req.includeUsage = in.includeUsage;
  return req;
}

// In text mode a page with URL U and content C becomes "[U]", a blank line, C, a blank line, "---"
// and a blank line. Markdown mode uses "# U" as the heading and adds the favicon and the image
// list where there are any.
std::string formatCrawlResults(const std::vector<TavilyCrawlResult>& results, bool textMode) {
  if (results.empty()) return "No pages crawled.";
  std::string out;
  for (const auto& page : results) {
    if (textMode) {
      out += "[" + page.url + "]\n\n";
    } else {
      out += "# " + page.url + "\n\n";
      if (page.favicon && !page.favicon->empty()) out += "**Favicon:** " + *page.favicon + "\n\n";
    }
    out += page.rawContent + "\n";
    if (!textMode) out += writeImageList(page.images);
    out += "\n---\n\n";
  }
  return out;
}

ToolOutcome<WebCrawlOutput> webCrawl(const Context& ctx, const WebCrawlInput& in, const std::string& apiKey) {
  using Outcome = ToolOutcome<WebCrawlOutput>;
  auto request = buildCrawlRequest(in, apiKey);
  if (!request) return Outcome::failed(request.error());
  // The caller's timeout goes both into the request and into the local deadline. Without one the
  // deadline is 150 + 5 = 155 seconds and the request carries no timeout.
  auto response = sendTavilyRequest<TavilyCrawlResponse>(ctx, "/crawl", apiKey, &*request, in.timeoutSecs,
                                                         kCrawlDefaultTimeoutSecs);
  if (!response) return Outcome::failed(response.error());

  // Any format other than "text", or none at all, gives markdown.
  const bool textMode = in.format && *in.format == "text";
  exec::CaptureResult content =
      exec::processLargeOutput(formatCrawlResults(response->results, textMode), "web_crawl", kCrawlContentCap);
  WebCrawlOutput out;
  // Must come before the next line, which moves baseUrl out of the response.
  out.message = strprintf("Crawled %zu pages from ", response->results.size()) + response->baseUrl;
  out.baseUrl = std::move(response->baseUrl);
  out.pagesCrawled = static_cast<int64_t>(response->results.size());
  out.content = std::move(content.text);
  out.truncation = truncationOf(content);
  out.elapsed = formatElapsed(response->responseTime);
  out.creditsUsed = creditsUsed(response->usage);
  // Runs on the finished strings, after the cap has been applied; if they do not fit, the whole
  // output is dropped for the error.
  if (auto err = checkFitsReply("/crawl", {out.content, out.baseUrl, out.message})) return Outcome::failed(*err);
  return Outcome::ok(std::move(out));
}

}  // namespace quenra::web
