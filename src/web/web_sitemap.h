/*
 * Declares the input, output, request builder and entry point for listing a site's URLs and joins
 * them into a tool spec. webSitemap turns the input into a map request through buildMapRequest and
 * returns the URLs as a single text with a count beside it. The Describe specializations give the
 * members their outside names and texts.
 */
#pragma once

// The web_sitemap tool: the URLs of a site without their content, one per line, capped at 64 KiB
// (the head is kept; the whole list goes to a spill file).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/record.h"
#include "core/tool_types.h"
#include "web/tavily_records.h"
#include "web/web_crawl.h"

namespace quenra::web {

// 65536 bytes of text, not a number of URLs: with lines of 64 bytes, newline included, 1024 URLs
// fit. The tool description quotes the same size.
inline constexpr std::size_t kSitemapURLsCap = 64 * 1024;
inline constexpr int64_t kSitemapDefaultTimeoutSecs = 60;

// Fixed text, so no flag is needed here, unlike the search description.
extern const std::string_view kWebSitemapDescription;

// Only url is required. The four path and domain lists may be unset, which buildMapRequest treats
// like empty lists.
struct WebSitemapInput {
  std::string url;
  std::optional<int64_t> maxDepth;
  std::optional<int64_t> maxBreadth;
  // Has a minimum of 1 and no upper bound in the checks.
  std::optional<int64_t> limit;
  std::optional<std::string> instructions;
  std::optional<std::vector<std::string>> selectPaths;
  std::optional<std::vector<std::string>> selectDomains;
  std::optional<std::vector<std::string>> excludePaths;
  std::optional<std::vector<std::string>> excludeDomains;
  // Unset means true, so external URLs are left out only when the caller says false.
  std::optional<bool> allowExternal;
  std::optional<double> timeoutSecs;
  std::optional<bool> includeUsage;
};

struct WebSitemapOutput {
  std::string message;
  std::string baseUrl;
  // Counts the URLs the service returned, so it can be larger than the number of lines in `urls`
  // after a cut.
  int64_t urlCount = 0;
  std::string urls;
  std::string elapsed;
  std::optional<int64_t> creditsUsed;
  std::optional<TruncationInfo> truncation;
};

const RangeMap& webSitemapRanges();

// Returns the first failed check as the error; a request comes back only when the URL, limits and
// API key have passed.
Result<TavilyMapRequest> buildMapRequest(const WebSitemapInput& in, const std::string& apiKey);

ToolOutcome<WebSitemapOutput> webSitemap(const Context& ctx, const WebSitemapInput& in, const std::string& apiKey);

// Passes ranges but no enum map, as no input field here has a fixed set of values. The description
// is copied into a std::string explicitly because a string_view does not convert on its own.
inline auto webSitemapTool() {
  return toolSpec<WebSitemapInput, WebSitemapOutput>("web_sitemap", std::string(kWebSitemapDescription), &webSitemap,
                                                      webSitemapRanges());
}

}  // namespace quenra::web

template <>
struct quenra::record::Describe<quenra::web::WebSitemapInput> {
  using T = quenra::web::WebSitemapInput;
  // The names "max_depth", "max_breadth", "limit" and "timeout_secs" must match the keys in
  // webSitemapRanges. The tuple is constexpr, so the shared description constants have to be
  // usable at compile time.
  static constexpr auto fields = std::tuple{
      field("url", &T::url, "The starting URL to map from (must start with http:// or https://)"),
      field("max_depth", &T::maxDepth, "Maximum depth to explore from the starting URL (1-5, default: 1)"),
      field("max_breadth", &T::maxBreadth, "Maximum number of links to follow at each depth level (1-500, default: 20)"),
      field("limit", &T::limit, "Maximum total number of URLs to discover (min: 1, default: 50)"),
      field("instructions", &T::instructions,
            "Natural language instructions to guide URL discovery (e.g., focus on documentation pages)"),
      field("select_paths", &T::selectPaths, quenra::web::kSelectPathsDescription),
      field("select_domains", &T::selectDomains, quenra::web::kSelectDomainsDescription),
      field("exclude_paths", &T::excludePaths, quenra::web::kExcludePathsDescription),
      field("exclude_domains", &T::excludeDomains, quenra::web::kExcludeDomainsDescription),
      field("allow_external", &T::allowExternal, "Include external domain URLs in the map (default: true)"),
      field("timeout_secs", &T::timeoutSecs, "Timeout in seconds for the mapping operation (10-150, default: 60)"),
      field("include_usage", &T::includeUsage, "Include credit usage information in the response")};
};

template <>
struct quenra::record::Describe<quenra::web::WebSitemapOutput> {
  using T = quenra::web::WebSitemapOutput;
  // These strings are what callers read, so changing one changes the output format even if the
  // struct stays the same.
  static constexpr auto fields = std::tuple{
      field("message", &T::message, "Human-readable status message"),
      field("base_url", &T::baseUrl, "The starting URL of the mapping"),
      field("url_count", &T::urlCount, "Total number of URLs discovered"),
      field("urls", &T::urls,
            "List of discovered URLs, one per line (truncated when large; the full list spills to a file referenced "
            "in truncation)"),
      field("elapsed", &T::elapsed, "Execution time"),
      field("credits_used", &T::creditsUsed, "API credits consumed"),
      field("truncation", &T::truncation,
            "Truncation metadata when the URL list is shortened and spilled to a file")};
};
