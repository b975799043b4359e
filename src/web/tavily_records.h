/*
 * Pairs the request and response structs with Describe specialisations, the tables that tie each
 * wire key to a struct member. A tool fills a request struct, sendTavilyRequest writes it out as
 * JSON, and the answer is decoded into the matching response struct through record::fromJson. A
 * new wire value therefore needs both a member and a field entry. TavilyImage has no table,
 * because imagesOf builds it by hand from raw JSON.
 */
#pragma once

// The records of the web-search service as they travel on the wire. Requests are written with their
// keys in the order given here; optional values are left out when absent and lists when empty.
// Responses are read leniently: unknown keys are ignored and null counts as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.h"
#include "core/record.h"

namespace quenra::web {

// Only the query is a plain value here; the rest can be left unset, and then the key is not sent
// and the choice stays with the service.
struct TavilySearchRequest {
  std::string query;
  std::optional<std::string> searchDepth;
  // An optional flag has three states: absent sends no key, while false and true are both sent as
  // given.
  std::optional<bool> autoParameters;
  std::optional<std::string> topic;
  std::optional<std::string> timeRange;
  std::optional<std::string> startDate;
  std::optional<std::string> endDate;
  std::optional<std::string> country;
  std::optional<int64_t> maxResults;
  std::optional<bool> exactMatch;
  std::optional<int64_t> chunksPerSource;
  // A string, not a flag like includeImages, so it can carry more than yes or no;
  // includeRawContent is the same.
  std::optional<std::string> includeAnswer;
  std::optional<bool> includeImages;
  std::optional<bool> includeImageDescriptions;
  std::optional<std::string> includeRawContent;
  std::optional<bool> includeFavicon;
  // An empty list means no filter and sends no key, so the two domain lists need no optional
  // around them.
  std::vector<std::string> includeDomains;
  std::vector<std::string> excludeDomains;
  std::optional<bool> safeSearch;
  std::optional<bool> includeUsage;
};

// Filled by buildExtractRequest, which stores the URL list that validateURLList returned, not the
// caller's own.
struct TavilyExtractRequest {
  std::vector<std::string> urls;
  std::optional<std::string> extractDepth;
  std::optional<bool> includeImages;
  std::optional<bool> includeFavicon;
  std::optional<std::string> format;
  std::optional<std::string> query;
  std::optional<int64_t> chunksPerSource;
  // The same number also sets the local deadline. With 30.5 the service is sent 30.5, while the
  // client waits 31 + 5 = 36 seconds, so the service can time out first and still answer.
  std::optional<double> timeout;
  std::optional<bool> includeUsage;
};

// Filled by buildCrawlRequest after its range checks; the struct itself enforces no limits.
struct TavilyCrawlRequest {
  std::string url;
  std::optional<int64_t> maxDepth;
  std::optional<int64_t> maxBreadth;
  std::optional<int64_t> limit;
  std::optional<std::string> instructions;
  std::optional<int64_t> chunksPerSource;
  std::vector<std::string> selectPaths;
  std::vector<std::string> selectDomains;
  std::vector<std::string> excludePaths;
  std::vector<std::string> excludeDomains;
  // A plain bool, so the key is sent even when the caller said nothing. The default matches the
  // value_or(true) in buildCrawlRequest; change both together.
  bool allowExternal = true;
  std::optional<bool> includeImages;
  std::optional<bool> includeFavicon;
  std::optional<std::string> extractDepth;
  std::optional<std::string> format;
  std::optional<double> timeout;
  std::optional<bool> includeUsage;
};

// Has the link-following and filter members of the crawl request, without those about page
// content: chunks, images, favicon, extraction depth and format.
struct TavilyMapRequest {
  std::string url;
  std::optional<int64_t> maxDepth;
  std::optional<int64_t> maxBreadth;
  std::optional<int64_t> limit;
  std::optional<std::string> instructions;
  std::vector<std::string> selectPaths;
  std::vector<std::string> selectDomains;
  std::vector<std::string> excludePaths;
  std::vector<std::string> excludeDomains;
  // Sent even when left at its default, as in the crawl request.
  bool allowExternal = true;
  std::optional<double> timeout;
  std::optional<bool> includeUsage;
};

// Usage can be missing at two levels: the responses hold this record as an optional, and the
// credits inside it are optional too.
struct TavilyUsage {
  std::optional<int64_t> credits;
};

// An image of the search answer. The service sends plain URL strings unless descriptions were asked
// for, and objects with `url` and `description` then; both forms are read (imagesOf).
struct TavilyImage {
  std::string url;
  // Stays empty when the service sent the image as a plain URL string.
  std::optional<std::string> description;
};

// One hit of a search answer. The optional members keep "not sent" apart from an empty string.
struct TavilyResult {
  std::string title;
  std::string url;
  std::string content;
  // Starts at 0 so that a result without a score does not hold an indeterminate value.
  double score = 0;
  std::optional<std::string> rawContent;
  std::optional<std::string> publishedDate;
  std::optional<std::string> favicon;
  Json images;  // per-result images are not rendered; their shape is not relied on
};

// Images and response time stay as raw JSON because their shape varies; imagesOf and
// responseTimeSeconds turn them into fixed types after decoding.
struct TavilySearchResponse {
  std::string query;
  std::optional<std::string> answer;
  std::vector<std::string> followUpQuestions;
  std::vector<Json> images;  // URL strings or {url, description} objects
  std::vector<TavilyResult> results;
  Json responseTime;  // seconds, a number (or, in the service's own examples, a numeric string)
  std::string requestId;
  std::optional<TavilyUsage> usage;
};

// One page that was read. Its images are plain strings, unlike those of a search answer, so
// writeImageList can take them directly.
struct TavilyExtractResult {
  std::string url;
  std::string title;
  std::string rawContent;
  std::vector<std::string> images;
  std::optional<std::string> favicon;
};

// One URL that could not be read; formatFailedResults prints it as a list line of URL and error.
struct TavilyFailedResult {
  std::string url;
  std::string error;
};

// Successes and failures come as two separate lists, so an index in one says nothing about the
// other. An answer can hold both, and webExtract still treats it as a success.
struct TavilyExtractResponse {
  std::vector<TavilyExtractResult> results;
  std::vector<TavilyFailedResult> failedResults;
  // Raw JSON because it may be a number or a numeric string, as in the search answer.
  Json responseTime;
  std::string requestId;
  std::optional<TavilyUsage> usage;
};

// Like an extract result but without a title, so the crawl text uses the URL as its section
// heading.
struct TavilyCrawlResult {
  std::string url;
  std::string rawContent;
  std::vector<std::string> images;
  std::optional<std::string> favicon;
};

// There is no list of failed pages here, so the page count webCrawl reports is simply the length
// of results.
struct TavilyCrawlResponse {
  std::string baseUrl;
  std::vector<TavilyCrawlResult> results;
  Json responseTime;
  std::string requestId;
  std::optional<TavilyUsage> usage;
};

// The results are bare URL strings, not records, since a map lists pages without their content.
struct TavilyMapResponse {
  std::string baseUrl;
  std::vector<std::string> results;
  Json responseTime;
  std::string requestId;
  std::optional<TavilyUsage> usage;
};

// The images of a search answer in one form, skipping entries that are neither a string nor an
// object with a URL.
std::vector<TavilyImage> imagesOf(const std::vector<Json>& raw);
// The answer's response time in seconds (0 when missing or unreadable).
double responseTimeSeconds(const Json& value);

}  // namespace quenra::web

// The specialisations stand outside the namespace above because they belong to quenra::record.
// Each must be seen before any code that would instantiate Describe for its type, which is why
// they share the header with the structs.
template <>
struct quenra::record::Describe<quenra::web::TavilySearchRequest> {
  using T = quenra::web::TavilySearchRequest;
  // The order of the entries is the order of the keys on the wire, so moving one changes the
  // request text. A static constexpr member is implicitly inline, so several source files can
  // include this header.
  static constexpr auto fields = std::tuple{
      field("query", &T::query),
      field("search_depth", &T::searchDepth),
      field("auto_parameters", &T::autoParameters),
      field("topic", &T::topic),
      field("time_range", &T::timeRange),
      field("start_date", &T::startDate),
      field("end_date", &T::endDate),
      field("country", &T::country),
      field("max_results", &T::maxResults),
      field("exact_match", &T::exactMatch),
      field("chunks_per_source", &T::chunksPerSource),
      field("include_answer", &T::includeAnswer),
      field("include_images", &T::includeImages),
      field("include_image_descriptions", &T::includeImageDescriptions),
      field("include_raw_content", &T::includeRawContent),
      field("include_favicon", &T::includeFavicon),
      fieldOmitEmpty("include_domains", &T::includeDomains),
      fieldOmitEmpty("exclude_domains", &T::excludeDomains),
      field("safe_search", &T::safeSearch),
      field("include_usage", &T::includeUsage)};
};

// The URL list uses field and not fieldOmitEmpty, since an extract request has no meaning without
// it.
template <>
struct quenra::record::Describe<quenra::web::TavilyExtractRequest> {
  using T = quenra::web::TavilyExtractRequest;
  static constexpr auto fields = std::tuple{
      field("urls", &T::urls),          field("extract_depth", &T::extractDepth),
      field("include_images", &T::includeImages), field("include_favicon", &T::includeFavicon),
      field("format", &T::format),      field("query", &T::query),
      field("chunks_per_source", &T::chunksPerSource), field("timeout", &T::timeout),
      field("include_usage", &T::includeUsage)};
};

// The four filter lists use fieldOmitEmpty, so a crawl without filters sends none of those keys.
template <>
struct quenra::record::Describe<quenra::web::TavilyCrawlRequest> {
  using T = quenra::web::TavilyCrawlRequest;
  static constexpr auto fields = std::tuple{
      field("url", &T::url),
      field("max_depth", &T::maxDepth),
      field("max_breadth", &T::maxBreadth),
      field("limit", &T::limit),
      field("instructions", &T::instructions),
      field("chunks_per_source", &T::chunksPerSource),
      fieldOmitEmpty("select_paths", &T::selectPaths),
      fieldOmitEmpty("select_domains", &T::selectDomains),
      fieldOmitEmpty("exclude_paths", &T::excludePaths),
      fieldOmitEmpty("exclude_domains", &T::excludeDomains),
      field("allow_external", &T::allowExternal),
      field("include_images", &T::includeImages),
      field("include_favicon", &T::includeFavicon),
      field("extract_depth", &T::extractDepth),
      field("format", &T::format),
      field("timeout", &T::timeout),
      field("include_usage", &T::includeUsage)};
};

// Kept in step with the crawl table for the keys they share; the crawl-only content keys must stay
// out because the struct has no members for them.
template <>
struct quenra::record::Describe<quenra::web::TavilyMapRequest> {
  using T = quenra::web::TavilyMapRequest;
  static constexpr auto fields = std::tuple{
      field("url", &T::url),
      field("max_depth", &T::maxDepth),
      field("max_breadth", &T::maxBreadth),
      field("limit", &T::limit),
      field("instructions", &T::instructions),
      fieldOmitEmpty("select_paths", &T::selectPaths),
      fieldOmitEmpty("select_domains", &T::selectDomains),
      fieldOmitEmpty("exclude_paths", &T::excludePaths),
      fieldOmitEmpty("exclude_domains", &T::excludeDomains),
      field("allow_external", &T::allowExternal),
      field("timeout", &T::timeout),
      field("include_usage", &T::includeUsage)};
};

// Describes the nested usage object, which the four response tables refer to through their own
// usage entry.
template <>
struct quenra::record::Describe<quenra::web::TavilyUsage> {
  using T = quenra::web::TavilyUsage;
  static constexpr auto fields = std::tuple{field("credits", &T::credits)};
};

// The images entry lands in a Json member, so an unexpected shape there does not have to match a
// C++ type.
template <>
struct quenra::record::Describe<quenra::web::TavilyResult> {
  using T = quenra::web::TavilyResult;
  static constexpr auto fields = std::tuple{
      field("title", &T::title),           field("url", &T::url),
      field("content", &T::content),       field("score", &T::score),
      field("raw_content", &T::rawContent), field("published_date", &T::publishedDate),
      field("favicon", &T::favicon),       field("images", &T::images)};
};

// The results and usage entries hold records themselves, and these are decoded through their own
// Describe tables.
template <>
struct quenra::record::Describe<quenra::web::TavilySearchResponse> {
  using T = quenra::web::TavilySearchResponse;
  static constexpr auto fields = std::tuple{
      field("query", &T::query),           field("answer", &T::answer),
      field("follow_up_questions", &T::followUpQuestions), field("images", &T::images),
      field("results", &T::results),       field("response_time", &T::responseTime),
      field("request_id", &T::requestId),  field("usage", &T::usage)};
};

// The snake_case raw_content maps to rawContent; the key text must match the service exactly,
// while the member name is free.
template <>
struct quenra::record::Describe<quenra::web::TavilyExtractResult> {
  using T = quenra::web::TavilyExtractResult;
  static constexpr auto fields = std::tuple{field("url", &T::url), field("title", &T::title),
                                            field("raw_content", &T::rawContent), field("images", &T::images),
                                            field("favicon", &T::favicon)};
};

// Both members are plain strings, so a failure without a reason is printed with nothing after the
// colon.
template <>
struct quenra::record::Describe<quenra::web::TavilyFailedResult> {
  using T = quenra::web::TavilyFailedResult;
  static constexpr auto fields = std::tuple{field("url", &T::url), field("error", &T::error)};
};

// The failed_results entry is what lets webExtract count and list the URLs that could not be read.
template <>
struct quenra::record::Describe<quenra::web::TavilyExtractResponse> {
  using T = quenra::web::TavilyExtractResponse;
  static constexpr auto fields = std::tuple{field("results", &T::results), field("failed_results", &T::failedResults),
                                            field("response_time", &T::responseTime),
                                            field("request_id", &T::requestId), field("usage", &T::usage)};
};

// Leaves out a title entry, because the crawl struct has nowhere to keep one.
template <>
struct quenra::record::Describe<quenra::web::TavilyCrawlResult> {
  using T = quenra::web::TavilyCrawlResult;
  static constexpr auto fields = std::tuple{field("url", &T::url), field("raw_content", &T::rawContent),
                                            field("images", &T::images), field("favicon", &T::favicon)};
};

// Gives webCrawl its base URL, which ends up in both the message and the output record.
template <>
struct quenra::record::Describe<quenra::web::TavilyCrawlResponse> {
  using T = quenra::web::TavilyCrawlResponse;
  static constexpr auto fields = std::tuple{field("base_url", &T::baseUrl), field("results", &T::results),
                                            field("response_time", &T::responseTime),
                                            field("request_id", &T::requestId), field("usage", &T::usage)};
};

// The same keys as the crawl answer, but results decodes to strings instead of records.
template <>
struct quenra::record::Describe<quenra::web::TavilyMapResponse> {
  using T = quenra::web::TavilyMapResponse;
  static constexpr auto fields = std::tuple{field("base_url", &T::baseUrl), field("results", &T::results),
                                            field("response_time", &T::responseTime),
                                            field("request_id", &T::requestId), field("usage", &T::usage)};
};
