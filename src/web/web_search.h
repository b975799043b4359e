/*
 * Declares the input and output of a web search, the steps between them and the factory that joins
 * them into a tool spec. Input passes through buildSearchRequest to become a service request, and
 * the results come back through formatSearchResults and formatImageResults as Markdown; webSearch
 * runs these in order. The range and enum maps and the Describe specializations tell the tool
 * layer which fields, limits and values exist. They are tied together by field name strings, so a
 * renamed field has to be renamed in the maps as well.
 */
#pragma once

// The web_search tool: ranked results for a query from the web-search service, rendered as
// Markdown and capped at 64 KiB (the head is kept; the whole goes to a spill file).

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

// 65536 bytes, applied to resultsMarkdown alone. The answer, the follow-up questions and the image
// list do not count towards it, which is why webSearch measures them again with checkFitsReply.
inline constexpr std::size_t kSearchResultsCap = 64 * 1024;
// The 60 is also written out in the tool description and in the timeout_secs text below, so change
// the three together.
inline constexpr int64_t kSearchDefaultTimeoutSecs = 60;

// Unset members are copied into the request still unset, so "not given" stays distinct from false
// or 0; the two domain lists are the exception and become empty lists.
struct WebSearchInput {
  std::string query;
  std::optional<std::string> searchDepth;
  std::optional<bool> autoParameters;
  std::optional<std::string> topic;
  std::optional<std::string> timeRange;
  std::optional<std::string> startDate;
  std::optional<std::string> endDate;
  std::optional<std::string> country;
  // 0 is within the allowed range and not the same as unset.
  std::optional<int64_t> maxResults;
  std::optional<bool> exactMatch;
  std::optional<int64_t> chunksPerSource;
  std::optional<std::string> includeAnswer;
  std::optional<bool> includeImages;
  std::optional<bool> includeImageDescriptions;
  // Does two jobs: the value goes to the service, and its mere presence makes formatSearchResults
  // prefer the raw content.
  std::optional<std::string> includeRawContent;
  std::optional<bool> includeFavicon;
  std::optional<std::vector<std::string>> includeDomains;
  std::optional<std::vector<std::string>> excludeDomains;
  // When true, it rules out the depths "fast" and "ultra_fast"; buildSearchRequest rejects the
  // pair.
  std::optional<bool> safeSearch;
  std::optional<bool> includeUsage;
  std::optional<double> timeoutSecs;
};

// webSearch fills this from the response, moving the answer and questions out of it; the texts are
// then measured before the output is returned.
struct WebSearchOutput {
  std::string message;
  std::string query;
  std::optional<std::string> answer;
  // A plain list rather than an optional one; its fieldOmitEmpty entry below deals with the case
  // of no questions.
  std::vector<std::string> followUpQuestions;
  int64_t resultCount = 0;
  std::string resultsMarkdown;
  // Unset when the service returned no images, so it is not an empty string in that case.
  std::optional<std::string> imagesMarkdown;
  std::optional<TruncationInfo> truncation;
  std::string elapsed;
  std::optional<int64_t> creditsUsed;
};

// The description, whose middle sentence depends on whether web_research is offered too.
std::string webSearchDescription(bool webResearchRegistered);
// The same limits stand in three places: this map, the checks in buildSearchRequest and the field
// texts below. The 150 for exclude_domains, for example, appears in each of them.
const RangeMap& webSearchRanges();
const EnumMap& webSearchEnums();

// "ultra_fast" is spelled "ultra-fast" on the wire.
std::optional<std::string> buildSearchDepth(const std::optional<std::string>& depth);
// Validates the input and builds the request (the dates trimmed, blank ones left out).
Result<TavilySearchRequest> buildSearchRequest(const WebSearchInput& in, const std::string& apiKey);
// An empty list gives the sentence "No results found." instead of an empty text.
std::string formatSearchResults(const std::vector<TavilyResult>& results, bool preferRawContent);
// One Markdown image line per entry and an empty string for an empty list.
std::string formatImageResults(const std::vector<TavilyImage>& images);

// Failures of validation, of the service call and of the final size check come back as a failed
// outcome. Because validation is first, bad input costs no request.
ToolOutcome<WebSearchOutput> webSearch(const Context& ctx, const WebSearchInput& in, const std::string& apiKey);

// Defined in the header because its return type is deduced, so callers need to see the body;
// inline allows that definition in several source files.
inline auto webSearchTool(bool webResearchRegistered) {
  return toolSpec<WebSearchInput, WebSearchOutput>("web_search", webSearchDescription(webResearchRegistered),
                                                    &webSearch, webSearchRanges(), webSearchEnums());
}

}  // namespace quenra::web

// Written outside quenra::web, since a specialization of quenra::record::Describe cannot be
// declared from inside a namespace that does not enclose it.
template <>
struct quenra::record::Describe<quenra::web::WebSearchInput> {
  using T = quenra::web::WebSearchInput;
  // A tuple because the entries point to members of different types. Names such as "max_results"
  // and "topic" must match the keys in webSearchRanges and webSearchEnums, and the defaults and
  // limits quoted in the texts are plain words that do not follow the code.
  static constexpr auto fields = std::tuple{
      field("query", &T::query, "Search query string. Be specific for better results"),
      field("search_depth", &T::searchDepth,
            "Search depth, by quality vs latency tradeoff: 'advanced' (highest quality, slowest), 'basic' (default), "
            "'fast' (lower quality, lower latency than basic), 'ultra_fast' (lowest quality, lowest latency)"),
      field("auto_parameters", &T::autoParameters,
            "Let Tavily infer search parameters from the query; any value you set explicitly overrides the inferred "
            "one (default: false)"),
      field("topic", &T::topic, "Topic category: general (default), news, or finance"),
      field("time_range", &T::timeRange,
            "Time range back from today, by publish/update date: day, week, month, year (short forms d, w, m, y "
            "also accepted)"),
      field("start_date", &T::startDate, "Filter results after this date. Format: YYYY-MM-DD (e.g., 2025-01-01)"),
      field("end_date", &T::endDate, "Filter results before this date. Format: YYYY-MM-DD (e.g., 2025-12-31)"),
      field("country", &T::country,
            "Country to focus search on. Only valid when topic is general. Examples: united states, united kingdom, "
            "germany"),
      field("max_results", &T::maxResults, "Maximum results to return (0-20, default: 5)"),
      field("exact_match", &T::exactMatch,
            "Return only results containing the exact quoted phrase(s) from the query, bypassing synonyms and "
            "semantic variants. Wrap phrases in quotes within the query (default: false)"),
      field("chunks_per_source", &T::chunksPerSource,
            "Maximum content chunks (up to 500 chars each) returned per source, controlling content length (1-3, "
            "default: 3). Only applies when search_depth is advanced"),
      field("include_answer", &T::includeAnswer,
            "Include an LLM-generated answer. basic for a quick answer, advanced for a detailed answer"),
      field("include_images", &T::includeImages, "Include images in results (default: false)"),
      field("include_image_descriptions", &T::includeImageDescriptions,
            "Include AI-generated descriptions for images. Only applies when include_images is true (default: "
            "false)"),
      field("include_raw_content", &T::includeRawContent,
            "Include cleaned and parsed content of each result. markdown for markdown format, text for plain text"),
      field("include_favicon", &T::includeFavicon, "Include favicon URL for each result (default: false)"),
      field("include_domains", &T::includeDomains, "Domains to include (whitelist). Maximum 300 domains"),
      field("exclude_domains", &T::excludeDomains, "Domains to exclude (blacklist). Maximum 150 domains"),
      field("safe_search", &T::safeSearch,
            "Filter out adult or unsafe content (default: false). Tavily enterprise plans only; not supported for "
            "fast or ultra_fast search depths"),
      field("include_usage", &T::includeUsage, "Include credit usage information in the response (default: false)"),
      field("timeout_secs", &T::timeoutSecs, "Timeout in seconds for the search operation (1.0-150.0, default: 60)")};
};

template <>
struct quenra::record::Describe<quenra::web::WebSearchOutput> {
  using T = quenra::web::WebSearchOutput;
  // Optional members such as answer and truncation need no special entry, whereas the question
  // list has no unset state and uses fieldOmitEmpty.
  static constexpr auto fields = std::tuple{
      field("message", &T::message, "Human-readable status message"),
      field("query", &T::query, "The query that was searched"),
      field("answer", &T::answer, "AI-generated answer summary (if requested)"),
      fieldOmitEmpty("follow_up_questions", &T::followUpQuestions, "Follow-up questions suggested by AI"),
      field("result_count", &T::resultCount, "Number of results returned"),
      field("results_markdown", &T::resultsMarkdown, "Search results rendered as Markdown"),
      field("images_markdown", &T::imagesMarkdown, "Image results rendered as Markdown"),
      field("truncation", &T::truncation, "Truncation metadata when results exceed the size cap"),
      field("elapsed", &T::elapsed, "Execution time"),
      field("credits_used", &T::creditsUsed, "API credits consumed")};
};
