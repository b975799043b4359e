/*
 * Reads the content of given URLs through the web-search service and returns it as one sectioned
 * text. webExtract validates and builds the request, posts it, formats the pages, shortens a large
 * text to its head and tail, and adds a separate list of the URLs that failed. Failed URLs do not
 * fail the call; bad input, a failed request or a reply that does not fit does. writeImageList is
 * also used by the crawl tool.
 */
#include "web/web_extract.h"

#include "core/format.h"
#include "core/validation.h"
#include "exec/output_files.h"
#include "web/tavily_client.h"
#include "web/web_output.h"
#include "web/web_validation.h"

namespace quenra::web {

// Built at run time because the text may name web_research only when that tool is registered;
// otherwise it would point to a tool the caller does not have.
std::string webExtractDescription(bool webResearchRegistered) {
  std::string text =
      "Extract content from specific URLs you already have, without following links. Use this when you already "
      "know the pages to read";
  if (webResearchRegistered) text += " and do not need `web_research` to plan the search";
  // Starts with the full stop so that the sentence ends properly with or without the optional
  // clause.
  text +=
      ". Returns clean markdown or text from each page as a single sectioned `content` string; partial failures do "
      "not fail the call — `failed_count` and `failed_results_markdown` list the URLs that could not be fetched. "
      "Supports batch extraction of up to 20 URLs. Large outputs (>128KB) are truncated, keeping the start and end "
      "(the middle is elided, since references and dates often sit at a page's tail); when truncated, the full "
      "content is saved to a file whose path is returned in `truncation.saved_path`. Use a query parameter to rerank "
      "and filter extracted content by relevance. For discovering URLs first, use `web_sitemap`; for following links "
      "automatically, use `web_crawl`.";
  return text;
}

// For urls the last two slots bound the length of the list; for the numbers the first two bound
// the value. The numeric bounds are repeated in buildExtractRequest.
const RangeMap& webExtractRanges() {
  static const RangeMap ranges = {
      {"urls", RangeSpec{std::nullopt, std::nullopt, 1, static_cast<int64_t>(kMaxExtractURLs)}},
      {"chunks_per_source", RangeSpec{1, 5, std::nullopt, std::nullopt}},
      {"timeout_secs", RangeSpec{1.0, 60.0, std::nullopt, std::nullopt}},
  };
  return ranges;
}

// The values are not tested again in buildExtractRequest, which copies them into the request as
// given.
const EnumMap& webExtractEnums() {
  static const EnumMap enums = {
      {"extract_depth", {"basic", "advanced"}},
      {"format", {"markdown", "text"}},
  };
  return enums;
}

// Returns the first problem found: URLs, then chunks, then timeout, then the key. Nothing is sent
// before all four have passed.
Result<TavilyExtractRequest> buildExtractRequest(const WebExtractInput& in, const std::string& apiKey) {
  auto urls = validateURLList(in.urls, kMaxExtractURLs);
  if (!urls) return fail(urls.error());
  if (auto err = validateRange("chunks_per_source", in.chunksPerSource, 1, 5)) return fail(*err);
  if (auto err = validateRangeFloat("timeout_secs", in.timeoutSecs, 1.0, 60.0)) return fail(*err);
  if (auto err = validateAPIKey(apiKey)) return fail(*err);
  TavilyExtractRequest req;
  // The validated list replaces the caller's, and webExtract later takes its size as the total in
  // the message.
  req.urls = std::move(*urls);
  req.extractDepth = in.extractDepth;
  req.includeImages = in.includeImages;
  req.includeFavicon = in.includeFavicon;
  req.format = in.format;
  req.query = in.query;
  req.chunksPerSource = in.chunksPerSource;
  req.timeout = in.timeoutSecs;
  req.includeUsage = in.includeUsage;
  return req;
}

// Returns an empty string for no images, so callers can append the result without a test and get
// no bare heading. The leading newline sets the heading apart from the page content.
std::string writeImageList(const std::vector<std::string>& images) {
  if (images.empty()) return {};
  std::string out = "\n## Images\n";
  for (const auto& url : images) out += "- " + url + "\n";
  return out;
}

std::string formatExtractResults(const std::vector<TavilyExtractResult>& results, bool textMode) {
  if (results.empty()) return "No content extracted.";
  std::string out;
  for (const auto& r : results) {
    out += textMode ? "[" + r.url + "]\n" : "# Content from: " + r.url + "\n";
    // Both branches end in a blank line, so the content starts a new paragraph. The favicon line
    // follows the heading directly and is left out in text mode or when the favicon is empty.
    if (!textMode && r.favicon && !r.favicon->empty()) {
      out += "**Favicon:** " + *r.favicon + "\n\n";
    } else {
      out += "\n";
    }
    out += r.rawContent + "\n";
    if (!textMode) out += writeImageList(r.images);
    out += "\n---\n\n";
  }
  return out;
}

namespace {

// Each failure gives one line, so URL U with error E becomes "- U: E".
std::string formatFailedResults(const std::vector<TavilyFailedResult>& failed) {
  std::string out;
  for (const auto& f : failed) out += "- " + f.url + ": " + f.error + "\n";
  return out;
}

}  // namespace

ToolOutcome<WebExtractOutput> webExtract(const Context& ctx, const WebExtractInput& in, const std::string& apiKey) {
  using Outcome = ToolOutcome<WebExtractOutput>;
  auto request = buildExtractRequest(in, apiKey);
  if (!request) return Outcome::failed(request.error());
  // The request is passed by const pointer, so it is still intact when its URLs are counted below.
  auto response = sendTavilyRequest<TavilyExtractResponse>(ctx, "/extract", apiKey, &*request, in.timeoutSecs,
                                                           kExtractDefaultTimeoutSecs);
  if (!response) return Outcome::failed(response.error());

  // An absent format counts as markdown, as in the crawl tool.
  const bool textMode = in.format && *in.format == "text";
  // Keeps the start and the end of a large text, where the crawl tool keeps only the end. The cut
  // works on the joined text of all pages, so it can remove whole pages from the middle.
  exec::CaptureResult content = exec::processLargeOutputHeadTail(formatExtractResults(response->results, textMode),
                                                                 "web_extract", kExtractHeadBytes, kExtractTailBytes);
  WebExtractOutput out;
  // With 20 URLs requested and 18 pages in the answer this reads "Extracted 18 of 20 URLs".
  out.message = strprintf("Extracted %zu of %zu URLs", response->results.size(), request->urls.size());
  out.successCount = static_cast<int64_t>(response->results.size());
  out.failedCount = static_cast<int64_t>(response->failedResults.size());
  out.content = std::move(content.text);
  // Left unset when nothing failed, so the caller sees no empty list.
  if (!response->failedResults.empty()) out.failedResultsMarkdown = formatFailedResults(response->failedResults);
  out.truncation = truncationOf(content);
  out.elapsed = formatElapsed(response->responseTime);
  out.creditsUsed = creditsUsed(response->usage);
  // The failure list is checked along with the content because the head and tail limits above do
  // not apply to it.
  if (auto err = checkFitsReply("/extract", {out.content, out.failedResultsMarkdown.value_or("")})) {
    return Outcome::failed(*err);
  }
  return Outcome::ok(std::move(out));
}

}  // namespace quenra::web
