#pragma once

// The web_research tool: one autonomous research run that returns a cited Markdown report.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/context.h"
#include "core/record.h"
#include "core/reporter.h"
#include "core/tool_types.h"

namespace quenra::ai {

class Researcher;

extern const std::string_view kWebResearchDescription;

struct WebResearchInput {
  std::string query;
  std::optional<std::string> context;
};

struct WebResearchOutput {
  std::string message;
  std::string report;
};

ToolOutcome<WebResearchOutput> webResearch(const Context& ctx, Researcher* researcher, std::string_view query,
                                           const std::optional<std::string>& context, const Reporter& reporter);

// A report too long for one reply keeps its head, cut on a character boundary and marked.
std::string fitReportToReply(std::string report, std::string_view message);

// The handler takes (ctx, researcher, input, reporter); its registration binds the researcher and
// builds the reporter of each call.
inline auto webResearchTool() {
  auto handler = [](const Context& ctx, Researcher* researcher, const WebResearchInput& in, const Reporter& reporter) {
    return webResearch(ctx, researcher, in.query, in.context, reporter);
  };
  return toolSpec<WebResearchInput, WebResearchOutput>("web_research", std::string(kWebResearchDescription), handler);
}

}  // namespace quenra::ai

template <>
struct quenra::record::Describe<quenra::ai::WebResearchInput> {
  using T = quenra::ai::WebResearchInput;
  static constexpr auto fields =
      std::tuple{field("query", &T::query, "Research topic or question to investigate"),
                 field("context", &T::context, "Optional additional context or constraints to guide the research")};
};

template <>
struct quenra::record::Describe<quenra::ai::WebResearchOutput> {
  using T = quenra::ai::WebResearchOutput;
  static constexpr auto fields = std::tuple{
      field("message", &T::message, "Human-readable status message"),
      field("report", &T::report, "Synthesized Markdown research report with findings and source citations")};
};
