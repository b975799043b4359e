/*
 * Declares the library lookup tool: its input and output, the records decoded from the index's
 * answer, and the tables that tie each member to its JSON name. docsFindLibraryTool bundles the
 * description, the two tool types and docsResolveLibraryID into one tool specification. The
 * Describe specialisations at the end serve two directions: two describe what the tool takes and
 * returns, and two describe what the index sends.
 */
#pragma once

// The docs_find_library tool: resolves a package or product name to a library ID of the
// documentation index, with the ranked matches as Markdown.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/record.h"
#include "core/tool_types.h"

namespace quenra::docs {

// Without extern a const at namespace scope is private to its source file. The definition includes
// this header and so gets the external linkage declared here.
extern const std::string_view kDocsFindLibraryDescription;
// Defined in the header because the constexpr field table for the input, further down, needs its
// value at compile time.
inline constexpr std::string_view kDocsFastDescription =
    "Skip LLM reranking and return the top vector-search matches directly — faster but less precise (default: "
    "false)";

struct DocsResolveLibraryIDInput {
  std::string query;
  std::string libraryName;
  // Unset and false differ: docsSearchURL leaves the parameter out for the first and sends
  // "fast=false" for the second.
  std::optional<bool> fast;
};

struct DocsResolveLibraryIDOutput {
  std::string message;
  // This and the next two fields are set together from the first match, or not at all when there
  // is none.
  std::optional<std::string> libraryId;
  std::optional<std::string> title;
  std::optional<std::string> description;
  // Counts the results in the received answer, so it agrees with the entries in matchesMarkdown.
  int64_t totalResults = 0;
  std::string matchesMarkdown;
};

// The fields of one match that the tool uses.
struct DocsSearchResult {
  std::string id;
  std::string title;
  std::string description;
  // Zero in this and the two scores means there is nothing to show, and formatDocsSearchResults
  // then omits the line.
  int64_t totalTokens = 0;
  double trustScore = 0;
  double benchmarkScore = 0;
};

struct DocsSearchResponse {
  // When set, the lookup fails with this text, whatever results contains.
  std::optional<std::string> error;
  std::vector<DocsSearchResult> results;
  bool searchFilterApplied = false;
};

std::string formatDocsSearchResults(const std::vector<DocsSearchResult>& results);
// "%s/libs/search?query=%s&libraryName=%s[&fast=%t]" with both values escaped.
std::string docsSearchURL(const std::string& base, const DocsResolveLibraryIDInput& in);

// Failures come back in the outcome: bad input, transport errors, statuses other than 200,
// undecodable answers and lists too large for one reply. An empty apiKey sends the request without
// an Authorization header.
ToolOutcome<DocsResolveLibraryIDOutput> docsResolveLibraryID(const Context& ctx, const DocsResolveLibraryIDInput& in,
                                                              const std::string& apiKey);

inline auto docsFindLibraryTool() {
  return toolSpec<DocsResolveLibraryIDInput, DocsResolveLibraryIDOutput>(
      "docs_find_library", std::string(kDocsFindLibraryDescription), &docsResolveLibraryID);
}

}  // namespace quenra::docs

template <>
struct quenra::record::Describe<quenra::docs::DocsResolveLibraryIDInput> {
  using T = quenra::docs::DocsResolveLibraryIDInput;
  // The first argument is the name seen by the tool's callers and need not match the member:
  // library_name fills libraryName. Renaming a member is an internal change, while renaming the
  // string changes the tool's interface.
  static constexpr auto fields = std::tuple{
      field("query", &T::query,
            "The user's original question or task, used only to rank the returned libraries by relevance — it does "
            "not filter the catalog. To pull topic-specific docs from a chosen library, pass a query to "
            "'docs_query' instead."),
      field("library_name", &T::libraryName,
            "Library name to search for. Use the official name with proper punctuation (e.g., 'Next.js' rather than "
            "'nextjs') so the resolver can match against Context7's catalog"),
      field("fast", &T::fast, quenra::docs::kDocsFastDescription)};
};

template <>
struct quenra::record::Describe<quenra::docs::DocsResolveLibraryIDOutput> {
  using T = quenra::docs::DocsResolveLibraryIDOutput;
  // The "Omitted when" notes depend on docsResolveLibraryID leaving those optionals unset when
  // nothing matched, so the two have to change together.
  static constexpr auto fields = std::tuple{
      field("message", &T::message, "Human-readable status message"),
      field("library_id", &T::libraryId,
            "The selected Context7-compatible library ID. Omitted when total_results is 0"),
      field("title", &T::title, "Title of the selected library. Omitted when total_results is 0"),
      field("description", &T::description, "Description of the selected library. Omitted when total_results is 0"),
      field("total_results", &T::totalResults, "Total number of matching libraries found"),
      field("matches_markdown", &T::matchesMarkdown, "Markdown summary of matching libraries")};
};

template <>
struct quenra::record::Describe<quenra::docs::DocsSearchResult> {
  using T = quenra::docs::DocsSearchResult;
  // These names follow the index's JSON, hence totalTokens here but total_results in the tool's
  // own output.
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("title", &T::title), field("description", &T::description),
                 field("totalTokens", &T::totalTokens), field("trustScore", &T::trustScore),
                 field("benchmarkScore", &T::benchmarkScore)};
};

template <>
struct quenra::record::Describe<quenra::docs::DocsSearchResponse> {
  using T = quenra::docs::DocsSearchResponse;
  // The elements of results are decoded through the DocsSearchResult table above.
  static constexpr auto fields = std::tuple{field("error", &T::error), field("results", &T::results),
                                            field("searchFilterApplied", &T::searchFilterApplied)};
};
