// The documentation tools' own logic: validation, request URLs, the list rendering and what fits in
// one reply. Requests, statuses and bodies through the real binary are in tests/e2e.

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/reply_budget.h"
#include "docs/docs_find_library.h"
#include "docs/docs_query.h"

namespace quenra::docs {
namespace {

TEST(DocsValidation, MessagesInTheirOrder) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  };
  auto find = [](std::string query, std::string name) {
    auto r = docsResolveLibraryID(Context::background(), DocsResolveLibraryIDInput{query, name, std::nullopt}, "");
    return r.error ? r.error->text() : "(no error)";
  };
  auto query = [](std::string id, std::string q) {
    auto r = docsQueryDocs(Context::background(), DocsQueryDocsInput{id, q, std::nullopt, std::nullopt}, "");
    return r.error ? r.error->text() : "(no error)";
  };
  const Case cases[] = {
      {"no query", find(" ", ""), "Validation error: the 'query' parameter is required"},
      {"no library name", find("routing", "\n"), "Validation error: the 'library_name' parameter is required"},
      {"no library id", query("", ""), "Validation error: the 'library_id' parameter is required"},
      {"id without slash", query("vercel/next.js", "x"),
       "Validation error: the 'library_id' must start with '/' (e.g., '/mongodb/docs')"},
      {"id before query", query(" vercel/next.js", ""),
       "Validation error: the 'library_id' must start with '/' (e.g., '/mongodb/docs')"},
      {"no query after a good id", query("  /vercel/next.js  ", " "), "Validation error: the 'query' parameter is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(DocsRequests, EscapedQueryValues) {
  EXPECT_EQ(docsSearchURL("B", DocsResolveLibraryIDInput{"routing with spaces & more", "Next.js", std::nullopt}),
            "B/libs/search?query=routing+with+spaces+%26+more&libraryName=Next.js");
  EXPECT_EQ(docsSearchURL("B", DocsResolveLibraryIDInput{"q", "a/b", false}),
            "B/libs/search?query=q&libraryName=a%2Fb&fast=false");
  DocsQueryDocsInput in{"ignored", "how? now=1", std::string("json"), true};
  EXPECT_EQ(docsContextURL("B", "/vercel/next.js@v14", in),
            "B/context?query=how%3F+now%3D1&libraryId=%2Fvercel%2Fnext.js%40v14&type=json&fast=true");
  in.type.reset();
  in.fast.reset();
  EXPECT_EQ(docsContextURL("B", "/a/b", in), "B/context?query=how%3F+now%3D1&libraryId=%2Fa%2Fb");
}

TEST(DocsRendering, MatchList) {
  EXPECT_EQ(formatDocsSearchResults({}), "No documentation libraries found matching your query.");
  std::vector<DocsSearchResult> results = {
      {"/a/one", "One", "First", 1200, 7, 95.5},
      {"/b/two", "Two", "Second", 0, 6.9, 0},
      {"/c/three", "Three", "Third", 5, 0, 0.04},
  };
  EXPECT_EQ(formatDocsSearchResults(results),
            "- Title: One\n- Context7-compatible library ID: /a/one\n- Description: First\n- Total Tokens: 1200\n"
            "- Source Reputation: High\n- Benchmark Score: 95.5\n"
            "---\n"
            "- Title: Two\n- Context7-compatible library ID: /b/two\n- Description: Second\n"
            "- Source Reputation: Medium\n"
            "---\n"
            "- Title: Three\n- Context7-compatible library ID: /c/three\n- Description: Third\n- Total Tokens: 5\n"
            "- Benchmark Score: 0.0\n");
  EXPECT_NE(formatDocsSearchResults({{"/d/low", "Low", "", 0, 3.9, 0}}).find("- Source Reputation: Low\n"),
            std::string::npos);
}

}  // namespace
}  // namespace quenra::docs
