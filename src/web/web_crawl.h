/*
 * Holds the crawl tool's input and output records, the tables that name their fields for callers,
 * and the tool spec that joins them to webCrawl. Input arrives as WebCrawlInput, is turned into a
 * TavilyCrawlRequest by buildCrawlRequest, and comes back as WebCrawlOutput. The two input types
 * are separate because the tool's own names and optional lists differ from those on the wire.
 */
#pragma once

// The web_crawl tool: follows links from a start URL and returns every page's content as one
// sectioned text; a text longer than 32 KiB keeps its last 32 KiB (the whole goes to a spill file).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/record.h"
#include "core/tool_types.h"
#include "web/tavily_records.h"

namespace quenra::web {

// 32 * 1024 = 32768 bytes. The tool description and the truncation field's text both say 32KB, so
// they must change with it.
inline constexpr std::size_t kCrawlContentCap = 32 * 1024;
// Equal to the upper bound of timeout_secs, so leaving the timeout out gives the longest wait a
// caller could ask for.
inline constexpr int64_t kCrawlDefaultTimeoutSecs = 150;

extern const std::string_view kWebCrawlDescription;

// Only the URL is required. An empty optional means the caller did not give the value, and apart
// from allowExternal and the lists it is passed on as absent.
struct WebCrawlInput {
  std::string url;
  std::optional<int64_t> maxDepth;
  std::optional<int64_t> maxBreadth;
  std::optional<int64_t> limit;
  std::optional<std::string> instructions;
  std::optional<int64_t> chunksPerSource;
  // The lists are optional here but plain vectors in the request, where empty already means
  // absent.
  std::optional<std::vector<std::string>> selectPaths;
  std::optional<std::vector<std::string>> selectDomains;
  std::optional<std::vector<std::string>> excludePaths;
  std::optional<std::vector<std::string>> excludeDomains;
  // Absent becomes true in buildCrawlRequest.
  std::optional<bool> allowExternal;
  std::optional<bool> includeImages;
  std::optional<bool> includeFavicon;
  std::optional<std::string> extractDepth;
  std::optional<std::string> format;
  // Fractions are allowed: 12.5 is sent to the service as it is, while the local deadline rounds
  // it up to 13 before adding the grace.
  std::optional<double> timeoutSecs;
  std::optional<bool> includeUsage;
};

// What the tool returns on success; webCrawl fills it only after the request has succeeded and
// been decoded.
struct WebCrawlOutput {
  std::string message;
  std::string baseUrl;
  // Counts the pages in the answer, not those still visible in content after truncation.
  int64_t pagesCrawled = 0;
  std::string content;
  std::optional<TruncationInfo> truncation;
  std::string elapsed;
  std::optional<int64_t> creditsUsed;
};

// Both functions return a reference to a function-local static, so the maps are built on first use
// and the references stay valid while the program runs.
const RangeMap& webCrawlRanges();
const EnumMap& webCrawlEnums();

// Makes no network call: it only checks the input and copies it, so it can be tested on its own.
Result<TavilyCrawlRequest> buildCrawlRequest(const WebCrawlInput& in, const std::string& apiKey);
// Returns the full text without any cap; webCrawl applies the cap afterwards.
std::string formatCrawlResults(const std::vector<TavilyCrawlResult>& results, bool textMode);

ToolOutcome<WebCrawlOutput> webCrawl(const Context& ctx, const WebCrawlInput& in, const std::string& apiKey);

// The return type is deduced, so the body has to stay in the header for callers to use it.
inline auto webCrawlTool() {
  return toolSpec<WebCrawlInput, WebCrawlOutput>("web_crawl", std::string(kWebCrawlDescription), &webCrawl,
                                                  webCrawlRanges(), webCrawlEnums());
}

// Descriptions shared with web_sitemap.
inline constexpr std::string_view kSelectPathsDescription = "Regex patterns to filter URLs by path (e.g., /docs/.*)";
inline constexpr std::string_view kSelectDomainsDescription = "Regex patterns to filter URLs by domain";
inline constexpr std::string_view kExcludePathsDescription =
    "Regex patterns to exclude URLs by path (e.g., /private/.*, /admin/.*)";
inline constexpr std::string_view kExcludeDomainsDescription =
    "Regex patterns to exclude specific domains or subdomains";

}  // namespace quenra::web

// The third argument of each entry is the text shown to the caller. The ranges in it repeat
// webCrawlRanges and must be kept equal by hand. The defaults quoted for depth, breadth, limit and
// chunks are not applied by buildCrawlRequest, which leaves those keys out when they are absent.
template <>
struct quenra::record::Describe<quenra::web::WebCrawlInput> {
  using T = quenra::web::WebCrawlInput;
  static constexpr auto fields = std::tuple{
      field("url", &T::url, "The starting URL to crawl from (must start with http:// or https://)"),
      field("max_depth", &T::maxDepth, "Maximum depth to crawl from the starting URL (1-5, default: 1)"),
      field("max_breadth", &T::maxBreadth, "Maximum number of links to follow at each depth level (1-500, default: 20)"),
      field("limit", &T::limit,
            "Maximum total number of pages to crawl (min: 1, default: 50). Each page consumes API credits"),
      field("instructions", &T::instructions,
            "Natural language instructions to guide the crawl (e.g., focus on documentation pages)"),
      field("chunks_per_source", &T::chunksPerSource, "Maximum number of relevant chunks per source (1-5, default: 3)"),
      field("select_paths", &T::selectPaths, quenra::web::kSelectPathsDescription),
      field("select_domains", &T::selectDomains, quenra::web::kSelectDomainsDescription),
      field("exclude_paths", &T::excludePaths, quenra::web::kExcludePathsDescription),
      field("exclude_domains", &T::excludeDomains, quenra::web::kExcludeDomainsDescription),
      field("allow_external", &T::allowExternal, "Allow crawling external domains (default: true)"),
      field("include_images", &T::includeImages, "Include images in crawl results (default: false)"),
      field("include_favicon", &T::includeFavicon, "Include favicon URL for each crawled page (default: false)"),
      field("extract_depth", &T::extractDepth, "Extraction depth: basic or advanced"),
      field("format", &T::format, "Output format: markdown or text"),
      field("timeout_secs", &T::timeoutSecs, "Timeout in seconds for the crawl operation (10-150, default: 150)"),
      field("include_usage", &T::includeUsage, "Include credit usage information in the response")};
};

// The keys here are the tool's own output names, not the service's: pages_crawled is computed from
// the result list, and credits_used is taken from the usage record.
template <>
struct quenra::record::Describe<quenra::web::WebCrawlOutput> {
  using T = quenra::web::WebCrawlOutput;
  static constexpr auto fields = std::tuple{
      field("message", &T::message, "Human-readable status message"),
      field("base_url", &T::baseUrl, "The starting URL of the crawl"),
      field("pages_crawled", &T::pagesCrawled, "Total number of pages crawled"),
      field("content", &T::content, "Sectioned output for all crawled pages"),
      field("truncation", &T::truncation, "Truncation metadata when content exceeds 32KB"),
      field("elapsed", &T::elapsed, "Execution time"),
      field("credits_used", &T::creditsUsed, "API credits consumed")};
};
