/*
 * Builds the text that tells a client what the server offers and how to choose among its tools.
 * buildInstructions joins four parts in a fixed order: the capabilities sentence, the path rules,
 * the workflow hints and the selection priority. Each part is picked from fixed wording according
 * to the configuration and the switches for agent tools, web research and the advisor. Nothing is
 * kept between calls, so the same inputs give the same text.
 */
#include "app/instructions.h"

#include <vector>

namespace quenra::app {

namespace {

// The separator goes only between parts: one part comes back unchanged, and an empty list gives an
// empty string.
std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Documentation lookup and Python execution are added unconditionally, so the sentence built from
// this list never ends up empty. With agent tools off and only a database configured, the list is
// those two phrases followed by "configured database access".
std::string capabilities(const config::Config& cfg, bool agentTools, bool advisorEnabled) {
  std::vector<std::string> phrases;
  if (agentTools) phrases.push_back("local filesystem access and shell execution");
  phrases.push_back("documentation lookup");
  phrases.push_back("Python execution and document conversion with URL-capable read_document");
  // These tests ask only whether something is configured. No connection is tried, so a listed
  // capability may still fail when it is used.
  if (!cfg.databases.empty()) phrases.push_back("configured database access");
  if (!cfg.sshServers.empty()) phrases.push_back("remote SSH command execution and SFTP transfer");
  if (!cfg.redisInstances.empty()) phrases.push_back("configured Redis access");
  // The key alone decides this phrase; whether web research is enabled plays no part here.
  if (!cfg.webSearchAPIKey.empty()) phrases.push_back("web capabilities");
  if (advisorEnabled) phrases.push_back("strategic advisor consultation");
  return join(phrases, ", ");
}

std::string pathRules(bool agentTools) {
  // There are two complete texts because the read_document rule is worded differently: here it
  // refers to the agent filesystem tools, below it has to stand on its own. A change to the
  // read_document, URL or working_dir rules has to be made in both.
  if (agentTools) {
    return join(
        {"Path rules:",
         "- Agent filesystem tools require absolute paths and reject relative ones.",
         "- A leading '~' or '~/' is expanded to the user's home directory.",
         "- The 'working_dir' parameter on shell and python execution tools is an exception \u2014 relative values "
         "resolve from the server's current working directory, and '~' is not expanded.",
         "- read_document requires the same absolute-path-or-URL contract as the agent filesystem tools: '~'/'~/' "
         "is expanded, relative paths are rejected, and missing local files fail fast with a NotFound error.",
         "- read_document also accepts http:// and https:// URLs; URLs whose literal host is "
         "loopback/link-local/private/cloud-metadata are blocked unless QUENRA_READ_DOCUMENT_ALLOW_INTERNAL_URLS=1 "
         "is set."},
        "\n");
  }
  // Without agent tools, the working_dir exception names only the python execution tool, as
  // shell_execute belongs to the agent group.
  return join({"Path rules:",
               "- read_document requires an absolute local path: a leading '~' or '~/' is expanded to the user's "
               "home directory, relative paths are rejected, and missing local files fail fast with a NotFound "
               "error.",
               "- read_document also accepts http:// and https:// URLs; URLs whose literal host is "
               "loopback/link-local/private/cloud-metadata are blocked unless "
               "QUENRA_READ_DOCUMENT_ALLOW_INTERNAL_URLS=1 is set.",
               "- The 'working_dir' parameter on the python execution tool is an exception \u2014 relative values "
               "resolve from the server's current working directory, and '~' is not expanded."},
              "\n");
}

}  // namespace

std::string workflowHints(const config::Config& cfg, bool agentTools, bool webResearchEnabled, bool advisorEnabled) {
  // These two hints are given in every configuration; the later ones depend on what is set up.
  // Tool names are plain text here, so renaming a row in toolCatalogue needs the same change in
  // these strings, and the compiler will not point it out.
  std::vector<std::string> hints = {
      "Call 'docs_find_library' before 'docs_query' unless you already have an exact Context7 library ID.",
      "Use 'read_document' for rich local documents; read_document can fetch http:// or https:// URLs over the "
      "network via MarkItDown."};
  if (agentTools) {
    hints.push_back(
        "Use 'list_dir' or 'glob_files' to explore project structure. Use 'grep_files' to search file content by "
        "regex. Use 'read_files' before 'edit_files' to capture exact context. Use 'write_files' for new files, "
        "'edit_files' for modifications.");
  }
  if (!cfg.databases.empty()) {
    hints.push_back("Call 'database_list_connections' before 'database_execute' or 'database_schema'.");
  }
  if (!cfg.sshServers.empty()) hints.push_back("Call 'ssh_list_connections' before 'ssh_execute' or 'sftp_transfer'.");
  if (!cfg.redisInstances.empty()) hints.push_back("Call 'redis_list_connections' before 'redis_execute'.");
  // The key decides whether there is a web hint at all, and webResearchEnabled only picks its
  // wording. With no key, webResearchEnabled has no effect in this function.
  if (!cfg.webSearchAPIKey.empty()) {
    if (webResearchEnabled) {
      hints.push_back(
          "For web tasks: default to 'web_research' for all web-based questions unless you need a simple "
          "single-source fact lookup. Use 'web_search' only when the answer is unambiguous and comes from one "
          "authoritative source (e.g., 'current time in Tokyo', 'Python 3.13 release date'). Use 'web_extract' "
          "when you already have specific URLs to read. Use 'web_sitemap' to discover URLs before 'web_extract', "
          "or 'web_crawl' for broad site extraction.");
    } else {
      // This wording leaves out 'web_research', so the client is not sent to a tool that is not
      // enabled.
      hints.push_back(
          "For web tasks: use 'web_search' to discover relevant pages or answer trivial single-fact lookups, "
          "'web_extract' to read specific URLs, 'web_sitemap' then 'web_extract' to explore a known site, and "
          "'web_crawl' for broad site extraction. Include the current year in search queries for time-sensitive "
          "topics to get up-to-date results.");
    }
  }
  if (advisorEnabled) {
    hints.push_back(
        "When facing architectural uncertainty, unfamiliar codebases, or multi-step problems where a wrong approach "
        "would be costly to reverse, consult the advisor early rather than guessing. Use 'advisor_start' at the two "
        "decision points Anthropic's advisor guidance highlights: (1) after enough exploration to understand the "
        "problem but before committing to an approach, and (2) after the deliverable is durable (file written, "
        "change committed, tests run) but before declaring done. Use 'advisor_continue' to reply to follow-ups or "
        "feed new evidence. Use 'advisor_list_sessions' if you lost track of which sessions are open. Use "
        "'advisor_end' with a reason ('resolved', 'abandoned', 'switched_approach') when finished.");
  }
  // One hint per line. The first one follows the "Workflow hints: " label on the same line.
  return join(hints, "\n");
}

// Points (1) and (2) are fixed; only point (3) varies, with one of six wordings from three web
// states and the advisor switch.
std::string toolSelectionPriority(bool webSearchKeySet, bool webResearchEnabled, bool advisorEnabled) {
  std::string third;
  // Tested before the key, so with research enabled the value of webSearchKeySet no longer
  // matters.
  if (webResearchEnabled) {
    third = advisorEnabled ? "(3) For knowledge gaps: prefer 'web_research' or 'docs_query' over advisor."
                           : "(3) For knowledge gaps: prefer 'web_research' or 'docs_query'.";
  } else if (webSearchKeySet) {
    // Web tools without research: documentation comes first, and the web tools are kept for
    // current facts.
    third = advisorEnabled
                ? "(3) For knowledge gaps: prefer 'docs_query' when a Context7 library ID is known; use registered "
                  "web tools for current web facts; use advisor for strategy, not factual lookup."
                : "(3) For knowledge gaps: prefer 'docs_query' when a Context7 library ID is known; use registered "
                  "web tools for current web facts.";
  } else {
    // With neither research nor a search key, no web tool is suggested. If the advisor is off as
    // well, the client is told to state the gap or ask for a source.
    third = advisorEnabled
                ? "(3) For knowledge gaps: prefer 'docs_query' when a Context7 library ID is known; use advisor for "
                  "strategy, not factual lookup."
                : "(3) For knowledge gaps: prefer 'docs_query' when a Context7 library ID is known; otherwise state "
                  "the gap or ask for the missing source.";
  }
  // The fixed text ends in a space because the third point follows directly and brings its own
  // "(3)".
  return "(1) Use specialized tools over generic ones when both apply. (2) For read-only exploration, prefer the "
         "narrowest tool that answers the question. " +
         third;
}

std::string buildInstructions(const config::Config& cfg, bool agentTools, bool webResearchEnabled,
                              bool advisorEnabled) {
  // Blank lines separate the four parts. The search key is reduced to a yes or no before it
  // reaches toolSelectionPriority, and none of the parts puts the key itself into the text sent to
  // clients.
  return "Quenra MCP exposes " + capabilities(cfg, agentTools, advisorEnabled) + ".\n\n" + pathRules(agentTools) +
         "\n\nWorkflow hints: " + workflowHints(cfg, agentTools, webResearchEnabled, advisorEnabled) +
         "\n\nTool selection priority: " +
         toolSelectionPriority(!cfg.webSearchAPIKey.empty(), webResearchEnabled, advisorEnabled);
}

}  // namespace quenra::app
