/*
 * Looks up a library name in the documentation index and returns the best match together with a
 * Markdown list of all matches. docsResolveLibraryID checks the input, builds the URL, fetches and
 * decodes the answer, and fills the output; each step returns a failed outcome at once, so later
 * steps can rely on the earlier ones. The order of the results is kept as received, and the first
 * one is taken as the best.
 */
#include "docs/docs_find_library.h"

#include "core/format.h"
#include "core/json.h"
#include "core/reply_budget.h"
#include "core/validation.h"
#include "docs/docs_client.h"
#include "net/url.h"

namespace quenra::docs {

const std::string_view kDocsFindLibraryDescription =
    "Resolve a package or product name (e.g. \"Next.js\") to a Context7 library ID such as `/vercel/next.js`. "
    "Context7 is the upstream docs index this server queries. Returns the top-ranked match in `library_id` "
    "(omitted when `total_results` is 0) and the full ranked list in the `matches_markdown` summary. The returned ID "
    "is what `docs_query` takes; this lookup is unnecessary when you already have an exact Context7 library ID.";

namespace {

// The lower bounds are inclusive: 7 is "High", 6.9 and 4 are "Medium", 3.9 is "Low".
std::string_view reputation(double trustScore) {
  if (trustScore >= 7) return "High";
  if (trustScore >= 4) return "Medium";
  return "Low";
}

}  // namespace

std::string formatDocsSearchResults(const std::vector<DocsSearchResult>& results) {
  if (results.empty()) return "No documentation libraries found matching your query.";
  std::string out;
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    // The separator goes in front of each entry but the first, so the list neither starts nor ends
    // with one.
    if (i > 0) out += "---\n";
    out += "- Title: " + r.title + "\n";
    out += "- Context7-compatible library ID: " + r.id + "\n";
    out += "- Description: " + r.description + "\n";
    // Zero is the default of these three numbers, so a score that is zero or below gets no line
    // instead of a misleading "0" or "Low".
    if (r.totalTokens > 0) out += strprintf("- Total Tokens: %lld\n", static_cast<long long>(r.totalTokens));
    if (r.trustScore > 0) out += "- Source Reputation: " + std::string(reputation(r.trustScore)) + "\n";
    if (r.benchmarkScore > 0) out += strprintf("- Benchmark Score: %.1f\n", r.benchmarkScore);
  }
  return out;
}

std::string docsSearchURL(const std::string& base, const DocsResolveLibraryIDInput& in) {
  std::string url = base + "/libs/search?query=" + net::queryEscape(in.query) +
                    "&libraryName=" + net::queryEscape(in.libraryName);
  // fast has three states: when unset, the parameter is left out and the index applies its own
  // default, while false is sent explicitly. With the query "routing", the name "next" and fast
  // set to true, the path is "/libs/search?query=routing&libraryName=next&fast=true".
  if (in.fast) url += *in.fast ? "&fast=true" : "&fast=false";
  return url;
}

ToolOutcome<DocsResolveLibraryIDOutput> docsResolveLibraryID(const Context& ctx, const DocsResolveLibraryIDInput& in,
                                                              const std::string& apiKey) {
  using Outcome = ToolOutcome<DocsResolveLibraryIDOutput>;
  // Both fields are checked before any request goes out.
  if (auto err = requireField("query", in.query)) return Outcome::failed(*err);
  if (auto err = requireField("library_name", in.libraryName)) return Outcome::failed(*err);

  const std::string url = docsSearchURL(docsAPIBase(), in);
  auto response = docsGet(ctx, url, "application/json", apiKey);
  if (!response) return Outcome::failed(response.error());
  if (response->head.status != 200) return Outcome::failed(handleDocsHTTPError(url, *response));
  auto body = readBoundedDocsBody(url, *response);
  if (!body) return Outcome::failed(body.error());

  // Text that is not JSON and JSON that does not fit DocsSearchResponse end up in the same Result,
  // so one Decode branch covers both.
  auto parsed = parseJson(*body);
  Result<DocsSearchResponse> decoded =
      parsed ? record::fromJson<DocsSearchResponse>(*parsed) : Result<DocsSearchResponse>(fail(parsed.error()));
  if (!decoded) {
    return Outcome::failed(Error::kinded(ErrorKind::Decode, "failed to parse response: " + decoded.error().text()));
  }
  // An answer with status 200 can still carry an error text, which has to win over the result
  // list.
  if (decoded->error) return Outcome::failed(Error::kinded(ErrorKind::API, "search error: " + *decoded->error));

  DocsResolveLibraryIDOutput out;
  out.totalResults = static_cast<int64_t>(decoded->results.size());
  // front() on an empty vector is undefined, so without matches the three optional fields stay
  // unset and the call still succeeds with a total of 0.
  if (!decoded->results.empty()) {
    const auto& best = decoded->results.front();
    out.libraryId = best.id;
    out.title = best.title;
    out.description = best.description;
  }
  out.message = strprintf("Found %lld matching libraries", static_cast<long long>(out.totalResults));
  out.matchesMarkdown = formatDocsSearchResults(decoded->results);
  // Matches are a few lines each; only a pathological answer could outgrow one reply.
  if (replyCostOfText(out.matchesMarkdown) > replyRoomFor({out.libraryId.value_or(""), out.title.value_or(""),
                                                     out.description.value_or("")})) {
    // An oversized list fails the whole call; it is not shortened, so a successful reply always
    // has the full list.
    return Outcome::failed(Error::kinded(
        ErrorKind::API, "documentation response for " + url + " is too large to return in one reply"));
  }
  return Outcome::ok(std::move(out));
}

}  // namespace quenra::docs
