/*
 * Carries one web search from tool input to tool output. webSearch lets buildSearchRequest check
 * the input before anything is sent, sends the request to `/search`, renders the results as
 * Markdown, cuts that text at the cap and at last checks that the answer fits in one reply. A
 * failure at one of these stages ends the call with a failed outcome. The range map gives the tool
 * spec limits that buildSearchRequest also checks with numbers of its own, so the two have to be
 * changed together.
 */
#include "web/web_search.h"

#include "core/format.h"
#include "core/validation.h"
#include "exec/output_files.h"
#include "web/tavily_client.h"
#include "web/web_output.h"
#include "web/web_validation.h"

namespace quenra::web {

std::string webSearchDescription(bool webResearchRegistered) {
  std::string text = "Search the web and return relevant pages with titles, URLs, and content snippets. ";
  text += webResearchRegistered
              ? "Use this only for trivial single-fact lookups; most current technical questions, documentation "
                "verification, and multi-source answers are covered by `web_research`."
              : "Use this for source discovery, current facts, and simple single-fact lookups.";
  text +=
      " Use `web_extract` when you already have specific URLs to read. Supports topic filtering "
      "(general/news/finance), time ranges, date filters, domain allow/block lists, country focus, and optional "
      "AI-generated answer summaries. Large result sets (>64KB) are truncated to the most relevant head; when "
      "truncated, the full results are saved to a file whose path is returned in `truncation.saved_path`. Default "
      "timeout: 60s (max 150).";
  return text;
}

const RangeMap& webSearchRanges() {
  // The first two slots bound a number, the last two the length of a list. The map is static, so
  // it is built once on the first call and the returned reference stays valid.
  static const RangeMap ranges = {
      {"max_results", RangeSpec{0, 20, std::nullopt, std::nullopt}},
      {"chunks_per_source", RangeSpec{1, 3, std::nullopt, std::nullopt}},
      {"include_domains", RangeSpec{std::nullopt, std::nullopt, 1, 300}},
      {"exclude_domains", RangeSpec{std::nullopt, std::nullopt, 1, 150}},
      {"timeout_secs", RangeSpec{1.0, 150.0, std::nullopt, std::nullopt}},
  };
  return ranges;
}

const EnumMap& webSearchEnums() {
  // These are the spellings callers use, hence `ultra_fast` with an underscore; buildSearchDepth
  // converts it when the request is built.
  static const EnumMap enums = {
      {"search_depth", {"basic", "advanced", "fast", "ultra_fast"}},
      {"topic", {"general", "news", "finance"}},
      {"time_range", {"day", "week", "month", "year", "d", "w", "m", "y"}},
      {"include_answer", {"basic", "advanced"}},
      {"include_raw_content", {"markdown", "text"}},
  };
  return enums;
}

std::optional<std::string> buildSearchDepth(const std::optional<std::string>& depth) {
  // Other values pass unchanged: "fast" stays "fast", and an unset depth stays unset.
  if (depth && *depth == "ultra_fast") return std::string("ultra-fast");
  return depth;
}

namespace {

// An absent list counts as 0, so it passes the maximum checks below just as an empty one does.
size_t countOf(const std::optional<std::vector<std::string>>& list) { return list ? list->size() : 0; }

}  // namespace

// Stops at the first check that fails, so with max_results 25 and chunks_per_source 9 the caller
// hears only about max_results. The request is filled after the last check, so a partly filled one
// is not returned.
Result<TavilySearchRequest> buildSearchRequest(const WebSearchInput& in, const std::string& apiKey) {
  if (auto err = requireField("query", in.query)) return fail(*err);
  if (auto err = validateRange("max_results", in.maxResults, 0, 20)) return fail(*err);
  if (auto err = validateRange("chunks_per_source", in.chunksPerSource, 1, 3)) return fail(*err);
  if (countOf(in.includeDomains) > 300) {
    return fail(invalid(strprintf("'include_domains' maximum is 300, got %zu", countOf(in.includeDomains))));
  }
  if (countOf(in.excludeDomains) > 150) {
    return fail(invalid(strprintf("'exclude_domains' maximum is 150, got %zu", countOf(in.excludeDomains))));
  }
  // An unset topic counts as general: country alone passes, country with topic "news" fails.
  if (in.country && in.topic && *in.topic != "general") {
    return fail(invalid("'country' parameter is only valid when topic is 'general' (default)"));
  }
  // Compares with the caller's spelling, since in.searchDepth has not been through
  // buildSearchDepth. An explicit safe_search of false goes with any depth.
  if (in.safeSearch.value_or(false) && in.searchDepth && (*in.searchDepth == "fast" || *in.searchDepth == "ultra_fast")) {
    return fail(invalid("'safe_search' is not supported when search_depth is 'fast' or 'ultra_fast'"));
  }
  // Checked here but not copied into the request; webSearch hands in.timeoutSecs to
  // sendTavilyRequest itself.
  if (auto err = validateRangeFloat("timeout_secs", in.timeoutSecs, 1.0, 150.0)) return fail(*err);
  if (auto err = validateAPIKey(apiKey)) return fail(*err);
  auto start = validateDate("start_date", in.startDate);
  if (!start) return fail(start.error());
  auto end = validateDate("end_date", in.endDate);
  if (!end) return fail(end.error());
  // Needs both dates checked one by one first, as it works on the values validateDate gave back.
  // The same values, not the raw input, go into the request.
  if (auto err = validateDateRange(*start, *end)) return fail(*err);

  TavilySearchRequest req;
  req.query = in.query;
  req.searchDepth = buildSearchDepth(in.searchDepth);
  req.autoParameters = in.autoParameters;
  req.topic = in.topic;
  req.timeRange = in.timeRange;
  req.startDate = *start;
  req.endDate = *end;
  req.country = in.country;
  req.maxResults = in.maxResults;
  req.exactMatch = in.exactMatch;
  req.chunksPerSource = in.chunksPerSource;
  req.includeAnswer = in.includeAnswer;
  req.includeImages = in.includeImages;
  req.includeImageDescriptions = in.includeImageDescriptions;
  req.includeRawContent = in.includeRawContent;
  req.includeFavicon = in.includeFavicon;
  // The request holds plain lists, so an unset list and an empty one become the same thing from
  // here on.
  req.includeDomains = in.includeDomains.value_or(std::vector<std::string>{});
  req.excludeDomains = in.excludeDomains.value_or(std::vector<std::string>{});
  req.safeSearch = in.safeSearch;
  req.includeUsage = in.includeUsage;
  return req;
}

// Renders one numbered section per result. A first result titled "A" with score 0.876 starts with
// "## 1. A" and shows "**Score:** 0.88"; favicon and date lines appear only when they are present
// and not empty.
std::string formatSearchResults(const std::vector<TavilyResult>& results, bool preferRawContent) {
  if (results.empty()) return "No results found.";
  std::string out;
  int number = 0;
  for (const auto& r : results) {
    out += strprintf("## %d. ", ++number) + r.title + "\n";
    out += "**URL:** " + r.url + "\n";
    if (r.favicon && !r.favicon->empty()) out += "**Favicon:** " + *r.favicon + "\n";
    if (r.publishedDate && !r.publishedDate->empty()) out += "**Published:** " + *r.publishedDate + "\n";
    out += strprintf("**Score:** %.2f\n\n", r.score);
    // Falls back to the snippet when raw content was asked for but came back missing or empty, so
    // such a result still shows its content.
    const bool raw = preferRawContent && r.rawContent && !r.rawContent->empty();
    out += raw ? *r.rawContent : r.content;
    out += "\n---\n\n";
  }
  return out;
}

std::string formatImageResults(const std::vector<TavilyImage>& images) {
  std::string out;
  for (const auto& image : images) {
    // A description "Cat" gives "![Cat](...)"; an empty one gives the same "![](...)" as none.
    if (image.description) {
      out += "![" + *image.description + "](" + image.url + ")\n";
    } else {
      out += "![](" + image.url + ")\n";
    }
  }
  return out;
}

ToolOutcome<WebSearchOutput> webSearch(const Context& ctx, const WebSearchInput& in, const std::string& apiKey) {
  using Outcome = ToolOutcome<WebSearchOutput>;
  auto request = buildSearchRequest(in, apiKey);
  if (!request) return Outcome::failed(request.error());
  auto response = sendTavilyRequest<TavilySearchResponse>(ctx, "/search", apiKey, &*request, in.timeoutSecs,
                                                          kSearchDefaultTimeoutSecs);
  if (!response) return Outcome::failed(response.error());

  // Any value of includeRawContent, "markdown" or "text", makes the raw content preferred. The cap
  // works on the finished Markdown, not on the number of results.
  exec::CaptureResult results = exec::processLargeOutputHead(
      formatSearchResults(response->results, in.includeRawContent.has_value()), "web_search", kSearchResultsCap);
  WebSearchOutput out;
  out.message = strprintf("Found %zu results for '", response->results.size()) + in.query + "'";
  out.query = in.query;
  out.answer = std::move(response->answer);
  out.followUpQuestions = std::move(response->followUpQuestions);
  // Taken from the response and not from the capped text, so results that were cut off are counted
  // too.
  out.resultCount = static_cast<int64_t>(response->results.size());
  out.resultsMarkdown = std::move(results.text);
  if (!response->images.empty()) out.imagesMarkdown = formatImageResults(imagesOf(response->images));
  // The text has been moved out of `results` by now, but truncationOf reads only the flag and the
  // path.
  out.truncation = truncationOf(results);
  out.elapsed = formatElapsed(response->responseTime);
  out.creditsUsed = creditsUsed(response->usage);

  // Joined without separators because this string is only measured, not returned.
  std::string questions;
  for (const auto& q : out.followUpQuestions) questions += q;
  // The strings that value_or creates live until the call has returned, so the views into them
  // stay valid while they are measured.
  if (auto err = checkFitsReply("/search", {out.answer.value_or(""), questions, out.imagesMarkdown.value_or(""),
                                            out.resultsMarkdown, out.query})) {
    return Outcome::failed(*err);
  }
  return Outcome::ok(std::move(out));
}

}  // namespace quenra::web
