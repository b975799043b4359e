/*
 * Checks the instruction text composed from a configuration and three switches. The text for an
 * empty configuration is compared whole, and the later tests look only for the sentences that a
 * feature adds, replaces or removes. Two of its parts, the workflow hints and the tool selection
 * priority, are also called directly, because their line count and endings are easier to check
 * apart from the rest.
 */
#include <gtest/gtest.h>

#include "app/instructions.h"

namespace quenra::app {
namespace {

// The entries are default-constructed: their presence in the maps is enough to bring in the
// matching phrases.
config::Config withEverything() {
  config::Config cfg;
  cfg.databases["main"] = config::DatabaseConfig{};
  cfg.sshServers["box"] = config::SSHServerConfig{};
  cfg.redisInstances["cache"] = config::RedisConfig{};
  cfg.webSearchAPIKey = "key";
  return cfg;
}

TEST(Instructions, EmptyConfigurationWholeText) {
  // Any rewording of the base text has to be repeated here. The dash is spelled as its three UTF-8
  // bytes. A hex escape takes in every hex digit that follows it, so the space after \x94 is
  // needed to end it.
  const std::string expected =
      "Quenra MCP exposes documentation lookup, Python execution and document conversion with URL-capable "
      "read_document.\n"
      "\n"
      "Path rules:\n"
      "- read_document requires an absolute local path: a leading '~' or '~/' is expanded to the user's home "
      "directory, relative paths are rejected, and missing local files fail fast with a NotFound error.\n"
      "- read_document also accepts http:// and https:// URLs; URLs whose literal host is "
      "loopback/link-local/private/cloud-metadata are blocked unless QUENRA_READ_DOCUMENT_ALLOW_INTERNAL_URLS=1 is "
      "set.\n"
      "- The 'working_dir' parameter on the python execution tool is an exception \xE2\x80\x94 relative values "
      "resolve from the server's current working directory, and '~' is not expanded.\n"
      "\n"
      "Workflow hints: Call 'docs_find_library' before 'docs_query' unless you already have an exact Context7 "
      "library ID.\n"
      "Use 'read_document' for rich local documents; read_document can fetch http:// or https:// URLs over the "
      "network via MarkItDown.\n"
      "\n"
      "Tool selection priority: (1) Use specialized tools over generic ones when both apply. (2) For read-only "
      "exploration, prefer the narrowest tool that answers the question. (3) For knowledge gaps: prefer "
      "'docs_query' when a Context7 library ID is known; otherwise state the gap or ask for the missing source.";
  EXPECT_EQ(buildInstructions(config::Config{}, false, false, false), expected);
}

TEST(Instructions, AgentToolsUseTheLongPathRules) {
  std::string text = buildInstructions(config::Config{}, true, false, false);
  // Agent tools put their own capability first in the list, ahead of documentation lookup.
  EXPECT_EQ(text.rfind("Quenra MCP exposes local filesystem access and shell execution, documentation lookup, ", 0),
            0u);
  EXPECT_NE(text.find("Path rules:\n- Agent filesystem tools require absolute paths and reject relative ones.\n"
                      "- A leading '~' or '~/' is expanded to the user's home directory.\n"
                      "- The 'working_dir' parameter on shell and python execution tools is an exception \xE2\x80\x94 "),
            std::string::npos);
  std::string hints = workflowHints(config::Config{}, true, false, false);
  std::vector<std::string> lines;
  // Splits on newlines and keeps the last line, which has no newline after it. For "a\nb", of size
  // 3, start goes 0, 2, 4: the second round finds no newline, sets nl to 3, and the 4 ends the
  // loop.
  for (size_t start = 0, nl; start <= hints.size(); start = nl + 1) {
    nl = hints.find('\n', start);
    if (nl == std::string::npos) nl = hints.size();
    lines.push_back(hints.substr(start, nl - start));
  }
  // The empty configuration has two hints and agent tools append a third. The assertion also
  // guards the index on the next line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].rfind("Use 'list_dir' or 'glob_files' to explore project structure.", 0), 0u);
}

// A search key alone brings in the web tools but no research tool, so the text must point to
// web_search and must not call web_research the default.
TEST(Instructions, WebKeyWithoutResearchAgent) {
  config::Config cfg;
  cfg.webSearchAPIKey = "key";
  std::string text = buildInstructions(cfg, false, false, false);
  EXPECT_NE(text.find(", web capabilities."), std::string::npos);
  EXPECT_NE(text.find("For web tasks: use 'web_search' to discover relevant pages"), std::string::npos);
  EXPECT_EQ(text.find("default to 'web_research'"), std::string::npos);
  EXPECT_NE(text.find("use registered web tools for current web facts."), std::string::npos);
}

TEST(Instructions, EverythingEnabled) {
  std::string text = buildInstructions(withEverything(), true, true, true);
  // The fragment runs to the full stop and blank line, so it fixes the whole capability list, its
  // order and its end.
  EXPECT_NE(text.find("Quenra MCP exposes local filesystem access and shell execution, documentation lookup, "
                      "Python execution and document conversion with URL-capable read_document, configured "
                      "database access, remote SSH command execution and SFTP transfer, configured Redis access, "
                      "web capabilities, strategic advisor consultation.\n\n"),
            std::string::npos);
  std::string hints = workflowHints(withEverything(), true, true, true);
  EXPECT_EQ(std::count(hints.begin(), hints.end(), '\n'), 7);  // eight hints
  // The two web hints exclude each other: with research enabled, the web_search one gives way.
  EXPECT_NE(hints.find("default to 'web_research'"), std::string::npos);
  EXPECT_EQ(hints.find("For web tasks: use 'web_search'"), std::string::npos);
  EXPECT_TRUE(text.ends_with("(3) For knowledge gaps: prefer 'web_research' or 'docs_query' over advisor."));
}

TEST(Instructions, ThirdPrioritySentence) {
  struct Case {
    bool key, research, advisor;
    const char* ending;
  };
  // The rows come in pairs that differ only in the advisor switch, which changes how the sentence
  // ends. Research appears only together with a key. The row starting with "known;" includes the
  // last word of the docs_query clause, to show that the advisor advice follows it directly.
  const Case cases[] = {
      {true, true, true, "prefer 'web_research' or 'docs_query' over advisor."},
      {true, true, false, "prefer 'web_research' or 'docs_query'."},
      {true, false, true, "use registered web tools for current web facts; use advisor for strategy, not factual lookup."},
      {true, false, false, "use registered web tools for current web facts."},
      {false, false, true, "known; use advisor for strategy, not factual lookup."},
      {false, false, false, "otherwise state the gap or ask for the missing source."},
  };
  for (const auto& c : cases) {
    std::string s = toolSelectionPriority(c.key, c.research, c.advisor);
    EXPECT_TRUE(s.ends_with(c.ending)) << s;
    // The first two priorities and the lead-in to the third do not depend on the switches.
    EXPECT_EQ(s.rfind("(1) Use specialized tools over generic ones when both apply. (2) For read-only exploration, "
                      "prefer the narrowest tool that answers the question. (3) For knowledge gaps: ",
                      0),
              0u);
  }
}

}  // namespace
}  // namespace quenra::app
