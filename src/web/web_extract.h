/*
 * Declares the data, request builder, formatters and entry point of one tool and joins them into a
 * tool spec. On the way out, buildExtractRequest yields a request or an error; on the way back,
 * formatExtractResults turns the service's results into text. The Describe specializations at the
 * end bind the C++ members to the names and texts that callers see.
 */
#pragma once

// The web_extract tool: the clean content of up to 20 given URLs as one sectioned text, keeping its
// first 96 KiB and last 32 KiB when it is longer than 128 KiB (the whole goes to a spill file).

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

// Head and tail together make up the 128 KiB limit: 98304 + 32768 = 131072 bytes. Changing either
// one moves that sum and makes the size given at the top wrong.
inline constexpr std::size_t kExtractHeadBytes = 96 * 1024;
inline constexpr std::size_t kExtractTailBytes = 32 * 1024;
inline constexpr int64_t kExtractDefaultTimeoutSecs = 60;

// Apart from urls the members are optional, which keeps "not given" distinct from false or 0.
struct WebExtractInput {
  std::vector<std::string> urls;
  std::optional<std::string> extractDepth;
  std::optional<bool> includeImages;
  std::optional<bool> includeFavicon;
  std::optional<std::string> format;
  std::optional<std::string> query;
  std::optional<int64_t> chunksPerSource;
  std::optional<double> timeoutSecs;
  std::optional<bool> includeUsage;
};

// The counts start at 0 so that a default-made output holds no undefined numbers; the optional
// members let an absent value differ from an empty one.
struct WebExtractOutput {
  std::string message;
  int64_t successCount = 0;
  int64_t failedCount = 0;
  std::string content;
  std::optional<std::string> failedResultsMarkdown;
  std::optional<TruncationInfo> truncation;
  std::string elapsed;
  std::optional<int64_t> creditsUsed;
};

// Called while the spec is being built, so the flag must be settled before webExtractTool runs.
std::string webExtractDescription(bool webResearchRegistered);
const RangeMap& webExtractRanges();
const EnumMap& webExtractEnums();

Result<TavilyExtractRequest> buildExtractRequest(const WebExtractInput& in, const std::string& apiKey);
std::string formatExtractResults(const std::vector<TavilyExtractResult>& results, bool textMode);
// "\n## Images\n" and one "- URL\n" line per image; nothing without images.
std::string writeImageList(const std::vector<std::string>& images);

// webExtractTool passes the address of this function to toolSpec, so a change to its parameters
// has to fit what toolSpec accepts.
ToolOutcome<WebExtractOutput> webExtract(const Context& ctx, const WebExtractInput& in, const std::string& apiKey);

inline auto webExtractTool(bool webResearchRegistered) {
  return toolSpec<WebExtractInput, WebExtractOutput>("web_extract", webExtractDescription(webResearchRegistered),
                                                      &webExtract, webExtractRanges(), webExtractEnums());
}

}  // namespace quenra::web

// Sits at global scope because a specialization must be declared in a namespace that encloses the
// primary template, and quenra::web does not enclose quenra::record.
template <>
struct quenra::record::Describe<quenra::web::WebExtractInput> {
  using T = quenra::web::WebExtractInput;
  // The strings are the names seen outside and the member pointers tie them to the struct, so a
  // member can be renamed without effect on callers, but a string cannot.
  static constexpr auto fields = std::tuple{
      field("urls", &T::urls,
            "List of URLs to extract content from (must start with http:// or https://). Maximum 20 URLs per request"),
      field("extract_depth", &T::extractDepth, "Extraction depth: basic (main content) or advanced (more detailed)"),
      field("include_images", &T::includeImages, "Include images found in the extracted content (default: false)"),
      field("include_favicon", &T::includeFavicon, "Include favicon URL for each result (default: false)"),
      field("format", &T::format, "Output format: markdown or text"),
      field("query", &T::query, "Optional query to help rerank and filter content by relevance"),
      field("chunks_per_source", &T::chunksPerSource, "Maximum number of relevant chunks per source (1-5, default: 3)"),
      field("timeout_secs", &T::timeoutSecs,
            "Timeout in seconds for URL extraction (1.0-60.0, default: 10 for basic / 30 for advanced)"),
      field("include_usage", &T::includeUsage, "Include credit usage information in the response")};
};

template <>
struct quenra::record::Describe<quenra::web::WebExtractOutput> {
  using T = quenra::web::WebExtractOutput;
  static constexpr auto fields = std::tuple{
      field("message", &T::message, "Human-readable status message"),
      field("success_count", &T::successCount, "Number of successfully extracted URLs"),
      field("failed_count", &T::failedCount, "Number of failed extractions"),
      field("content", &T::content, "Sectioned output for all URLs"),
      field("failed_results_markdown", &T::failedResultsMarkdown,
            "Markdown bullet list of failed URLs with error messages"),
      field("truncation", &T::truncation, "Truncation metadata when content exceeds the size cap"),
      field("elapsed", &T::elapsed, "Execution time"),
      field("credits_used", &T::creditsUsed, "API credits consumed")};
};
