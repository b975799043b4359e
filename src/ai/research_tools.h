#pragma once

// The web operations the research model may call, with the small argument records it fills in,
// and their dispatch to the web tools' handlers; also the advisor's delegation of a research run.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ai/model.h"
#include "core/context.h"
#include "core/error.h"
#include "core/record.h"
#include "core/reporter.h"

namespace quenra::ai {

class Researcher;

struct AgentSearchInput {
  std::string query;
  std::optional<int64_t> maxResults;
};
struct AgentExtractInput {
  std::vector<std::string> urls;
};
struct AgentCrawlInput {
  std::string url;
};
struct AgentSitemapInput {
  std::string url;
};
struct AgentResearchInput {
  std::string query;
  std::string context;  // left out when empty
};

// web_search, web_extract, web_crawl and web_sitemap as the research model sees them.
const std::vector<ToolInfo>& researchToolInfos();

// Runs one of the four web operations with the given key and returns the text shown to the model.
Result<std::string> dispatchWebTool(const Context& ctx, const std::string& apiKey, const std::string& name,
                                    const std::string& arguments);

// The advisor's web_research tool: one research run with the advisor's reporter.
Result<std::string> dispatchWebResearchTool(const Context& ctx, Researcher& researcher, const std::string& arguments,
                                            const Reporter& reporter);

}  // namespace quenra::ai

template <>
struct quenra::record::Describe<quenra::ai::AgentSearchInput> {
  using T = quenra::ai::AgentSearchInput;
  static constexpr auto fields = std::tuple{field("query", &T::query), field("max_results", &T::maxResults)};
};
template <>
struct quenra::record::Describe<quenra::ai::AgentExtractInput> {
  using T = quenra::ai::AgentExtractInput;
  static constexpr auto fields = std::tuple{field("urls", &T::urls)};
};
template <>
struct quenra::record::Describe<quenra::ai::AgentCrawlInput> {
  using T = quenra::ai::AgentCrawlInput;
  static constexpr auto fields = std::tuple{field("url", &T::url)};
};
template <>
struct quenra::record::Describe<quenra::ai::AgentSitemapInput> {
  using T = quenra::ai::AgentSitemapInput;
  static constexpr auto fields = std::tuple{field("url", &T::url)};
};
template <>
struct quenra::record::Describe<quenra::ai::AgentResearchInput> {
  using T = quenra::ai::AgentResearchInput;
  static constexpr auto fields = std::tuple{field("query", &T::query), fieldOmitEmpty("context", &T::context)};
};
