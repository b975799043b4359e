/*
 * Declares a documentation lookup tool and the JSON shape of its arguments and answer. A call
 * arrives as a DocsQueryDocsInput, the handler docsQueryDocs turns it into a DocsQueryDocsOutput
 * or a failure, and docsQueryTool() ties that handler to the tool's name, description and allowed
 * values. The Describe specialisations at the end map the C++ members to the field names and help
 * texts seen by callers, so a new member needs an entry there as well as in its struct.
 */
#pragma once

// The docs_query tool: documentation text and code snippets of one library of the documentation
// index for a question, returned whole. Only an answer too long for one reply is cut (the whole goes
// to a spill file).

#include <optional>
#include <string>
#include <tuple>

#include "core/context.h"
#include "core/record.h"
#include "core/tool_types.h"
#include "docs/docs_find_library.h"

namespace quenra::docs {

extern const std::string_view kDocsQueryDescription;

// The optional members keep an omitted argument apart from an explicit one, so an absent `fast` is
// not the same as false.
struct DocsQueryDocsInput {
  std::string libraryId;
  std::string query;
  std::optional<std::string> type;
  std::optional<bool> fast;
};

struct DocsQueryDocsOutput {
  std::string message;
  std::string libraryId;
  std::string content;
  // When set, `content` is only the head of the text, so check this before treating `content` as
  // complete.
  std::optional<TruncationInfo> truncation;
};

const EnumMap& docsQueryEnums();
// "%s/context?query=%s&libraryId=%s[&type=%s][&fast=%t]" with the values escaped.
std::string docsContextURL(const std::string& base, const std::string& libraryId, const DocsQueryDocsInput& in);

// The key is a parameter of its own and not a member of the input, which keeps it out of the
// argument schema described below.
ToolOutcome<DocsQueryDocsOutput> docsQueryDocs(const Context& ctx, const DocsQueryDocsInput& in,
                                               const std::string& apiKey);

// The return type is deduced, so the body has to be visible wherever this is called; inline lets
// several sources include it. The empty RangeMap adds no range limits.
inline auto docsQueryTool() {
  return toolSpec<DocsQueryDocsInput, DocsQueryDocsOutput>("docs_query", std::string(kDocsQueryDescription),
                                                            &docsQueryDocs, RangeMap{}, docsQueryEnums());
}

}  // namespace quenra::docs

template <>
struct quenra::record::Describe<quenra::docs::DocsQueryDocsInput> {
  using T = quenra::docs::DocsQueryDocsInput;
  // The strings are the outside names: renaming a member leaves callers unaffected, while changing
  // "library_id" breaks them. The tuple is constexpr, so its texts must be constant expressions.
  static constexpr auto fields = std::tuple{
      field("library_id", &T::libraryId,
            "Exact Context7-compatible library ID: the library's path on the Context7 website. Use '/owner/repo' for "
            "a GitHub project (e.g., '/vercel/next.js') or '/<source>/<id>' for other sources such as websites or "
            "llms.txt files (e.g., '/websites/uploadcare_com', '/llmstxt/example'). Pin a version by appending "
            "'/<version>' or '@<version>'. Must start with '/': an ID without the leading '/' is rejected with a "
            "validation error, and an ID that matches no library gives a not-found error. IDs come from "
            "'docs_find_library' or directly from the user's query."),
      field("query", &T::query,
            "The question or task you need help with. Be specific and include relevant details. Good examples: 'How "
            "to set up authentication with JWT in Express.js' or 'React useEffect cleanup function examples'. Bad "
            "examples: 'auth' or 'hooks'. This narrows the docs returned within the already-chosen library; "
            "'docs_find_library' selects the library."),
      field("type", &T::type, "Response format: 'txt' (default, prose to read) or 'json' (structured snippets)"),
      field("fast", &T::fast, quenra::docs::kDocsFastDescription)};
};

template <>
struct quenra::record::Describe<quenra::docs::DocsQueryDocsOutput> {
  using T = quenra::docs::DocsQueryDocsOutput;
  static constexpr auto fields = std::tuple{
      field("message", &T::message, "Human-readable status message"),
      field("library_id", &T::libraryId, "The library ID that was queried"),
      field("content", &T::content, "The documentation content retrieved from Context7"),
      field("truncation", &T::truncation,
            "Present only when the documentation was longer than one reply can carry: the content is then its "
            "head and the full text is in the saved file")};
};
