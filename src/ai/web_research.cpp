#include "ai/web_research.h"

#include "ai/researcher.h"
#include "core/format.h"
#include "core/json_text.h"
#include "core/reply_budget.h"
#include "core/utf8.h"

namespace quenra::ai {

const std::string_view kWebResearchDescription =
    "Default tool for most web questions involving current technical information, documentation verification, or "
    "answers that may require synthesizing multiple sources. It autonomously searches, reads, and cross-references "
    "sources, then returns a structured Markdown report with evidence-based findings and citations. Use `web_search` "
    "only for trivial single-fact lookups, and `web_extract` when you already have exact URLs and only need to read "
    "them.";

namespace {

constexpr std::string_view kTruncatedMarker = "...[truncated]";

std::size_t replyCostOfText(std::string_view text) {
  std::string encoded;
  jsontext::appendString(encoded, text);
  return replyCostOfJson(encoded);
}

}  // namespace

std::string fitReportToReply(std::string report, std::string_view message) {
  const std::size_t budget = structuredOutputBudget();
  const std::size_t fixed = replyCostOfText(message) + replyCostOfText(kTruncatedMarker);
  // A byte costs at most 13 in a reply (\u00XX in both copies); only longer reports are measured.
  if ((report.size() + message.size()) * 13 <= budget) return report;
  if (replyCostOfText(message) + replyCostOfText(report) <= budget) return report;
  const std::size_t room = budget > fixed ? budget - fixed : 0;
  // The longest head whose cost fits: cost grows with length, so search for it.
  std::size_t lo = 0, hi = report.size();
  while (lo < hi) {
    std::size_t mid = utf8::headCut(report, lo + (hi - lo + 1) / 2);
    if (mid <= lo) mid = lo + 1;
    if (mid > hi) mid = hi;
    if (replyCostOfText(std::string_view(report).substr(0, mid)) <= room) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  report.resize(utf8::headCut(report, lo));
  report += kTruncatedMarker;
  return report;
}

ToolOutcome<WebResearchOutput> webResearch(const Context& ctx, Researcher* researcher, std::string_view query,
                                           const std::optional<std::string>& context, const Reporter& reporter) {
  const std::string question(trimSpace(query));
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
    out.message = fitReportToReply(std::move(out.message), "");
    return ToolOutcome<WebResearchOutput>::partial(std::move(out), std::move(err));
  }
  WebResearchOutput out;
  out.message = strprintf("Research complete for '%s'", question.c_str());
  out.report = fitReportToReply(std::move(*report), out.message);
  return ToolOutcome<WebResearchOutput>::ok(std::move(out));
}

}  // namespace quenra::ai
