/*
 * Checks the question, runs the researcher and shapes its answer or error into a tool outcome that
 * fits the reply budget. Bad input fails without any output, while a failed run gives both an
 * error and a message. Long texts pass through fitReportToReply, which charges message and report
 * against one shared budget.
 */
#include "ai/web_research.h"

#include "ai/researcher.h"
#include "core/format.h"
#include "core/reply_budget.h"

namespace quenra::ai {

const std::string_view kWebResearchDescription =
    "Default tool for most web questions involving current technical information, documentation verification, or "
    "answers that may require synthesizing multiple sources. It autonomously searches, reads, and cross-references "
    "sources, then returns a structured Markdown report with evidence-based findings and citations. Use `web_search` "
    "only for trivial single-fact lookups, and `web_extract` when you already have exact URLs and only need to read "
    "them.";

namespace {

constexpr std::string_view kTruncatedMarker = "...[truncated]";

}  // namespace

// A pair that costs exactly the budget is returned whole. Otherwise room is set aside for the
// message and the marker first, and the report's head gets what is left.
std::string fitReportToReply(std::string report, std::string_view message) {
  if (replyCostOfText(message) + replyCostOfText(report) <= structuredOutputBudget()) return report;
  // The head and the marker share one string: the marker's quotes stand for the report's.
  report.resize(headWithinCost(report, replyRoomFor({message, kTruncatedMarker})));
  report += kTruncatedMarker;
  return report;
}

ToolOutcome<WebResearchOutput> webResearch(const Context& ctx, Researcher* researcher, std::string_view query,
                                           const std::optional<std::string>& context, const Reporter& reporter) {
  const std::string question(trimSpace(query));
  // A query of only white space counts as missing, and this is reported before a missing
  // researcher.
  if (question.empty()) {
    return ToolOutcome<WebResearchOutput>::failed(
        Error::kinded(ErrorKind::Validation, "the 'query' parameter is required"));
  }
  if (researcher == nullptr) {
    return ToolOutcome<WebResearchOutput>::failed(Error::kinded(ErrorKind::Validation, "researcher is required"));
  }
  auto report = researcher->research(ctx, question, context, reporter);
  if (!report) {
    Error err = normalizeResearchError(report.error(), "web research failed");
    WebResearchOutput out{strprintf("Research failed for '%s': %s", question.c_str(), err.text().c_str()), ""};
    // The error text can be long too, so the message is cut like a report, with nothing beside it.
    out.message = fitReportToReply(std::move(out.message), "");
    return ToolOutcome<WebResearchOutput>::partial(std::move(out), std::move(err));
  }
  WebResearchOutput out;
  out.message = strprintf("Research complete for '%s'", question.c_str());
  // The message must be set first, since its cost reduces the room for the report.
  out.report = fitReportToReply(std::move(*report), out.message);
  return ToolOutcome<WebResearchOutput>::ok(std::move(out));
}

}  // namespace quenra::ai
