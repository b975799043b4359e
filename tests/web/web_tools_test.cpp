// The web tools' own logic: validation order and messages, the request records as written, the
// renderings and the status mapping. Requests and answers through the real binary are in tests/e2e.

#include <gtest/gtest.h>

#include <functional>

#include "web/tavily_client.h"
#include "web/web_crawl.h"
#include "web/web_extract.h"
#include "web/web_output.h"
#include "web/web_search.h"
#include "web/web_sitemap.h"

namespace quenra::web {
namespace {

// Checks the web tools from input to output. The validation tests pass deliberately broken inputs
// to the real tool handlers and compare the whole error text, so wording and precedence are both
// fixed. The request tests call the builders directly and compare the serialized JSON as a string,
// which makes key order part of the contract. The remaining tests feed hand-made results, statuses
// and times to the formatters and the error mapping. Most checks are table rows run under a trace
// that identifies the failing one. This key is non-blank, so cases that use it get past the key
// check.
const std::string kKey = "tvly-unit-key";

// The error text of a call that fails before any request is made.
template <class In, class Handler>
std::string errorOf(Handler handler, const In& in, const std::string& key = kKey) {
  auto outcome = handler(Context::background(), in, key);
  // The placeholder matches no expected message in the tables, so an input that is wrongly
  // accepted shows up as a plain mismatch instead of a dereference of an absent error.
  return outcome.error ? outcome.error->text() : "(no error)";
}

// Starts from an input that is valid apart from the edit, so a case names just the fields it
// breaks. The edit runs last and can therefore replace the query itself, as the blank query case
// does.
WebSearchInput search(std::function<void(WebSearchInput&)> edit) {
  WebSearchInput in;
  in.query = "q";
  edit(in);
  return in;
}

// The call is stored, not its result: it runs inside runCases, under the trace that carries the
// case's name.
struct Case {
  const char* name;
  std::function<std::string()> run;
  const char* expected;
};

void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so one wrong message does not hide the rows after it. The left
    // side is a std::string, so the texts are compared by content and not by pointer.
    EXPECT_EQ(c.run(), c.expected);
  }
}

// Only the length matters to the callers, which ask for one more than a limit: 301, 151 or 21. The
// entries are well-formed URLs, so in the 'urls' case the count is the only rule broken, and the
// expected "got 21" shows that equal entries are counted separately.
std::vector<std::string> many(size_t n) { return std::vector<std::string>(n, "https://a.example"); }

// Rows with two faults pin the precedence: a blank query wins over max_results 21, a timeout of
// 0.5 wins over a blank key, and a missing key wins over a malformed date. Moving a check in
// webSearch across one of these boundaries changes which message appears.
TEST(WebSearchValidation, MessagesInTheirOrder) {
  auto s = [](std::function<void(WebSearchInput&)> edit, std::string key = kKey) {
    // Captures by value because the lambda outlives this call: runCases invokes it later, when the
    // edit and key parameters no longer exist.
    return [=] { return errorOf(&webSearch, search(edit), key); };
  };
  // The date rows cover two failures with one message: 2025-02-30 has the right shape but is no
  // calendar day, while 2025-1-01 has the wrong shape. The latter is given with surrounding spaces
  // and quoted without them, so dates are trimmed before they are checked and reported.
  runCases({
      {"blank query", s([](auto& in) { in.query = " \t"; }), "Validation error: the 'query' parameter is required"},
      {"query before ranges", s([](auto& in) { in.query = ""; in.maxResults = 21; }),
       "Validation error: the 'query' parameter is required"},
      {"max_results", s([](auto& in) { in.maxResults = 21; }),
       "Validation error: 'max_results' must be between 0 and 20, got 21"},
      {"chunks_per_source", s([](auto& in) { in.chunksPerSource = 4; }),
       "Validation error: 'chunks_per_source' must be between 1 and 3, got 4"},
      {"include_domains", s([](auto& in) { in.includeDomains = many(301); }),
       "Validation error: 'include_domains' maximum is 300, got 301"},
      {"exclude_domains", s([](auto& in) { in.excludeDomains = many(151); }),
       "Validation error: 'exclude_domains' maximum is 150, got 151"},
      {"country with news", s([](auto& in) { in.country = "germany"; in.topic = "news"; }),
       "Validation error: 'country' parameter is only valid when topic is 'general' (default)"},
      {"safe_search with ultra_fast", s([](auto& in) { in.safeSearch = true; in.searchDepth = "ultra_fast"; }),
       "Validation error: 'safe_search' is not supported when search_depth is 'fast' or 'ultra_fast'"},
      {"timeout", s([](auto& in) { in.timeoutSecs = 200; }),
       "Validation error: 'timeout_secs' must be between 1.0 and 150.0, got 200.0"},
      {"timeout before the key", s([](auto& in) { in.timeoutSecs = 0.5; }, "  "),
       "Validation error: 'timeout_secs' must be between 1.0 and 150.0, got 0.5"},
      {"blank key", s([](auto&) {}, " "), "Configuration error: QUENRA_WEB_SEARCH_API_KEY is required"},
      {"key before dates", s([](auto& in) { in.startDate = "nope"; }, ""),
       "Configuration error: QUENRA_WEB_SEARCH_API_KEY is required"},
      {"no such day", s([](auto& in) { in.startDate = "2025-02-30"; }),
       "Validation error: 'start_date' must be in YYYY-MM-DD format, got '2025-02-30'"},
      {"one-digit month", s([](auto& in) { in.endDate = " 2025-1-01 "; }),
       "Validation error: 'end_date' must be in YYYY-MM-DD format, got '2025-1-01'"},
      {"start after end", s([](auto& in) { in.startDate = "2025-03-01"; in.endDate = "2025-02-01"; }),
       "Validation error: 'start_date' (2025-03-01) must not be after 'end_date' (2025-02-01)"},
  });
}

TEST(WebSearchValidation, RulesThatPass) {
  // Stops at the request builder instead of calling webSearch, since an accepted input would
  // otherwise carry on to the service.
  auto passes = [](std::function<void(WebSearchInput&)> edit) { return buildSearchRequest(search(edit), kKey).has_value(); };
  EXPECT_TRUE(passes([](auto& in) { in.country = "germany"; }));  // no topic
  EXPECT_TRUE(passes([](auto& in) { in.country = "germany"; in.topic = "general"; }));
  // An explicit false does not conflict with the fast depth; only a true safeSearch does.
  EXPECT_TRUE(passes([](auto& in) { in.safeSearch = false; in.searchDepth = "fast"; }));
  EXPECT_TRUE(passes([](auto& in) { in.safeSearch = true; in.searchDepth = "advanced"; }));
  // A real leap day, used for both ends: the range check rejects a start after the end, not an
  // equal one.
  EXPECT_TRUE(passes([](auto& in) { in.startDate = "2024-02-29"; in.endDate = "2024-02-29"; }));
  // Zero is the inclusive lower bound here, unlike the crawl and sitemap limit, which starts at 1.
  EXPECT_TRUE(passes([](auto& in) { in.maxResults = 0; }));
}

// The limits differ between tools, so they cannot share one range: chunks go up to 3 for search
// but 5 for extract and crawl, and timeouts run from 1 to 60 for extract but from 10 to 150 for
// crawl and sitemap.
TEST(WebToolValidation, ExtractCrawlAndSitemapMessages) {
  auto extract = [](std::function<void(WebExtractInput&)> edit, std::string key = kKey) {
    return [=] {
      WebExtractInput in;
      // One valid URL keeps the list checks quiet until the edit clears or replaces it.
      in.urls = {"https://a.example"};
      edit(in);
      return errorOf(&webExtract, in, key);
    };
  };
  auto crawl = [](std::function<void(WebCrawlInput&)> edit) {
    return [=] {
      WebCrawlInput in;
      in.url = "https://a.example";
      edit(in);
      return errorOf(&webCrawl, in);
    };
  };
  auto map = [](std::function<void(WebSitemapInput&)> edit, std::string key = kKey) {
    return [=] {
      WebSitemapInput in;
      in.url = "https://a.example";
      edit(in);
      return errorOf(&webSitemap, in, key);
    };
  };
  // The ftp row puts the bad URL second, which proves that the check goes past the first entry.
  // The upper-case scheme row expects the leading space inside the quotes, so a rejected URL is
  // reported as given, although an accepted one is trimmed when the request is written.
  runCases({
      {"no urls", extract([](auto& in) { in.urls.clear(); }),
       "Validation error: At least one URL is required in 'urls' parameter"},
      {"21 urls", extract([](auto& in) { in.urls = many(21); }), "Validation error: URLs maximum is 20, got 21"},
      {"ftp url", extract([](auto& in) { in.urls = {"https://a.example", "ftp://b.example"}; }),
       "Validation error: 'urls' must start with http:// or https://, got 'ftp://b.example'"},
      {"blank url", extract([](auto& in) { in.urls = {"  "}; }), "Validation error: 'urls' must not be empty"},
      {"extract chunks", extract([](auto& in) { in.chunksPerSource = 6; }),
       "Validation error: 'chunks_per_source' must be between 1 and 5, got 6"},
      {"extract timeout", extract([](auto& in) { in.timeoutSecs = 61; }),
       "Validation error: 'timeout_secs' must be between 1.0 and 60.0, got 61.0"},
      {"extract key", extract([](auto&) {}, ""), "Configuration error: QUENRA_WEB_SEARCH_API_KEY is required"},
      {"crawl empty url", crawl([](auto& in) { in.url = " "; }), "Validation error: 'url' must not be empty"},
      {"crawl scheme is case-sensitive", crawl([](auto& in) { in.url = " HTTPS://a.example"; }),
       "Validation error: 'url' must start with http:// or https://, got ' HTTPS://a.example'"},
      {"crawl depth", crawl([](auto& in) { in.maxDepth = 6; }),
       "Validation error: 'max_depth' must be between 1 and 5, got 6"},
      {"crawl breadth", crawl([](auto& in) { in.maxBreadth = 501; }),
       "Validation error: 'max_breadth' must be between 1 and 500, got 501"},
      {"crawl limit", crawl([](auto& in) { in.limit = 0; }), "Validation error: 'limit' must be at least 1, got 0"},
      {"crawl chunks", crawl([](auto& in) { in.chunksPerSource = 0; }),
       "Validation error: 'chunks_per_source' must be between 1 and 5, got 0"},
      {"crawl timeout", crawl([](auto& in) { in.timeoutSecs = 5; }),
       "Validation error: 'timeout_secs' must be between 10.0 and 150.0, got 5.0"},
      {"map url", map([](auto& in) { in.url = "a.example"; }),
       "Validation error: 'url' must start with http:// or https://, got 'a.example'"},
      {"map limit", map([](auto& in) { in.limit = -1; }), "Validation error: 'limit' must be at least 1, got -1"},
      {"map timeout", map([](auto& in) { in.timeoutSecs = 150.5; }),
       "Validation error: 'timeout_secs' must be between 10.0 and 150.0, got 150.5"},
      {"map key", map([](auto&) {}, "\t"), "Configuration error: QUENRA_WEB_SEARCH_API_KEY is required"},
  });
}

TEST(WebRequests, WrittenInFieldOrderWithOnlyTheGivenKeys) {
  // Mixes values that must survive with values that must vanish. Zero and false are written
  // because they were set, whereas a blank end date and an empty domain list leave no key. The
  // depth changes spelling from ultra_fast to ultra-fast, and the timeout of 3 does not appear in
  // the search body, though extract and crawl do send theirs.
  WebSearchInput s = search([](auto& in) {
    in.searchDepth = "ultra_fast";
    in.maxResults = 0;
    in.startDate = " 2025-01-01 ";
    in.endDate = "   ";
    in.country = "germany";
    in.exactMatch = false;
    in.includeDomains = std::vector<std::string>{};
    in.excludeDomains = std::vector<std::string>{"spam.example"};
    in.timeoutSecs = 3;
  });
  EXPECT_EQ(requestJson(*buildSearchRequest(s, kKey)),
            R"({"query":"q","search_depth":"ultra-fast","start_date":"2025-01-01","country":"germany",)"
            R"("max_results":0,"exact_match":false,"exclude_domains":["spam.example"]})");

  WebExtractInput e;
  e.urls = {" https://a.example/x ", "http://b.example"};
  e.format = "text";
  e.timeoutSecs = 2.5;
  EXPECT_EQ(requestJson(*buildExtractRequest(e, kKey)),
            R"({"urls":["https://a.example/x","http://b.example"],"format":"text","timeout":2.5})");

  WebCrawlInput c;
  c.url = " https://docs.example ";
  // With nothing but a URL set, allow_external is still written as true, so this default is stated
  // to the service and not left to it.
  EXPECT_EQ(requestJson(*buildCrawlRequest(c, kKey)), R"({"url":"https://docs.example","allow_external":true})");
  c.allowExternal = false;
  c.selectPaths = std::vector<std::string>{"/docs/.*"};
  c.limit = 1;
  // Set as a whole number but expected as 30.0 in the JSON: the timeout is serialized as a
  // floating-point value.
  c.timeoutSecs = 30;
  EXPECT_EQ(requestJson(*buildCrawlRequest(c, kKey)),
            R"({"url":"https://docs.example","limit":1,"select_paths":["/docs/.*"],"allow_external":false,)"
            R"("timeout":30.0})");

  WebSitemapInput m;
  m.url = "https://docs.example";
  // The embedded quotes must come out escaped, or the body would not be valid JSON.
  m.instructions = "only \"docs\"";
  m.includeUsage = true;
  EXPECT_EQ(requestJson(*buildMapRequest(m, kKey)),
            R"({"url":"https://docs.example","instructions":"only \"docs\"","allow_external":true,)"
            R"("include_usage":true})");
}

TEST(WebRendering, GoldenTexts) {
  TavilyResult full{"Title A", "https://a.example", "snippet A", 0.876, std::string("raw A"),
                    std::string("2025-01-06"), std::string("https://a.example/favicon.ico"), Json()};
  // The raw content is present but empty, not absent. Even with raw content requested, this result
  // must fall back to its snippet. Its missing date and favicon must drop their lines altogether.
  TavilyResult plain{"Title B", "https://b.example", "snippet B", 0.5, std::string(""), std::nullopt, std::nullopt, Json()};
  // Extract output is headed by the URL, so this title must not appear in any expected text.
  TavilyExtractResult page{"https://p.example", "ignored title", "page text", {"https://p.example/i.png"},
                           std::string("https://p.example/f.ico")};
  TavilyExtractResult bare{"https://q.example", "", "q text", {}, std::nullopt};
  TavilyCrawlResult crawled{"https://c.example/1", "crawled text", {"https://c.example/i.png"},
                            std::string("https://c.example/f.ico")};
  struct Golden {
    const char* name;
    // Filled while the table is built, so the formatters run before the loop and its traces begin.
    std::string text;
    const char* expected;
  };
  // The boolean means raw content for search but plain text for extract and crawl, where it also
  // drops the favicon and image sections. Scores are rounded to two decimals, 0.876 giving 0.88.
  // The image row accepts a bare string or an object with a url, and skips the number 42.
  const Golden cases[] = {
      {"no results", formatSearchResults({}, false), "No results found."},
      {"search, snippets", formatSearchResults({full, plain}, false),
       "## 1. Title A\n**URL:** https://a.example\n**Favicon:** https://a.example/favicon.ico\n"
       "**Published:** 2025-01-06\n**Score:** 0.88\n\nsnippet A\n---\n\n"
       "## 2. Title B\n**URL:** https://b.example\n**Score:** 0.50\n\nsnippet B\n---\n\n"},
      {"search, raw content where there is some", formatSearchResults({full, plain}, true),
       "## 1. Title A\n**URL:** https://a.example\n**Favicon:** https://a.example/favicon.ico\n"
       "**Published:** 2025-01-06\n**Score:** 0.88\n\nraw A\n---\n\n"
       "## 2. Title B\n**URL:** https://b.example\n**Score:** 0.50\n\nsnippet B\n---\n\n"},
      {"images", formatImageResults(imagesOf({Json("https://i.example/1.png"),
                                              Json{{"url", "https://i.example/2.png"}, {"description", "two"}},
                                              Json(42)})),
       "![](https://i.example/1.png)\n![two](https://i.example/2.png)\n"},
      {"nothing extracted", formatExtractResults({}, false), "No content extracted."},
      {"extract, markdown", formatExtractResults({page, bare}, false),
       "# Content from: https://p.example\n**Favicon:** https://p.example/f.ico\n\npage text\n"
       "\n## Images\n- https://p.example/i.png\n\n---\n\n"
       "# Content from: https://q.example\n\nq text\n\n---\n\n"},
      {"extract, text", formatExtractResults({page}, true), "[https://p.example]\n\npage text\n\n---\n\n"},
      {"nothing crawled", formatCrawlResults({}, false), "No pages crawled."},
      {"crawl, markdown", formatCrawlResults({crawled}, false),
       "# https://c.example/1\n\n**Favicon:** https://c.example/f.ico\n\ncrawled text\n"
       "\n## Images\n- https://c.example/i.png\n\n---\n\n"},
      {"crawl, text", formatCrawlResults({crawled}, true), "[https://c.example/1]\n\ncrawled text\n\n---\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(WebServiceErrors, EveryStatusRow) {
  struct Row {
    int status;
    const char* body;
    const char* expected;
  };
  // Bodies are trimmed before use, and one that is blank after trimming becomes "(empty
  // response)". The 401 and 429 rows have a body that must not leak into their fixed messages. 503
  // and 300 share the generic form that shows the status number.
  const Row rows[] = {
      {400, "  bad topic \n", "Validation error: Invalid request: bad topic"},
      {400, " \n\t", "Validation error: Invalid request: (empty response)"},
      {401, "{\"detail\":{\"error\":\"Unauthorized\"}}",
       "API error: Invalid API key: please check QUENRA_WEB_SEARCH_API_KEY"},
      {404, "gone", "Not found: Resource not found: gone"},
      {429, "slow down", "API error: Rate limit exceeded: please try again later"},
      {432, "", "API error: Insufficient API credits: please check your Tavily plan"},
      {503, "busy", "API error: API error (503): busy"},
      {300, "", "API error: API error (300): (empty response)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.status);
    Error err = handleTavilyError(r.status, r.body);
    EXPECT_EQ(err.text(), r.expected);
    // The mapped error stands alone, with no underlying error attached.
    EXPECT_EQ(err.cause(), nullptr);
  }
}

TEST(WebServiceClient, DeadlineSecondsAndReportedTimes) {
  // Fractions round up, so 1.2 becomes 2 and the deadline is never shorter than asked; 3.0 stays
  // 3, and an absent value takes the second argument.
  EXPECT_EQ(httpTimeoutSecs(1.2, 60), 2);
  EXPECT_EQ(httpTimeoutSecs(3.0, 60), 3);
  EXPECT_EQ(httpTimeoutSecs(std::nullopt, 150), 150);
  EXPECT_EQ(formatElapsed(Json(1.234)), "1.23s");
  // The time may arrive as a numeric string as well as a number, and a null Json reads as zero.
  EXPECT_EQ(formatElapsed(Json("1.67")), "1.67s");
  EXPECT_EQ(formatElapsed(Json()), "0.00s");
}

}  // namespace
}  // namespace quenra::web
