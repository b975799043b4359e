/*
 * Turns the store's session summaries into a reply of limited size. The total and the message are
 * taken from the full listing first, then entries are added in the store's order while they fit
 * the budget.
 */
#include "advisor/advisor_list_sessions.h"

#include "core/format.h"
#include "core/reply_budget.h"

namespace quenra::advisor {

const std::string_view kAdvisorListSessionsDescription =
    "List all active advisor consultation sessions with id, task, current turn, and timestamps. Use this to recover "
    "session IDs after context compaction or to audit sessions you have left open. Closed or expired sessions are "
    "excluded.";

ToolOutcome<AdvisorListSessionsOutput> advisorListSessions(const Context& ctx, SessionStore& store) {
  using Outcome = ToolOutcome<AdvisorListSessionsOutput>;
  auto listed = store.list(ctx);
  if (!listed) return Outcome::failed(listed.error());

  AdvisorListSessionsOutput out;
  out.total = static_cast<int64_t>(listed->size());
  out.message = strprintf("%lld active advisor %s", static_cast<long long>(out.total),
                          std::string(pluralize(out.total, "session", "sessions")).c_str());
  // Each entry costs its JSON twice over in a reply; the message and total are in the reserve.
  const size_t budget = structuredOutputBudget();
  size_t spent = 0;
  for (const auto& summary : *listed) {
    AdvisorSessionEntry entry{summary.id, summary.task, summary.turn, formatSessionTime(summary.createdAt),
                              formatSessionTime(summary.lastUsedAt)};
    // Priced on the serialised entry, so escapes count too. If each entry comes to 302 with its
    // commas, a budget of 1000 takes three (906) and stops before the fourth (1208).
    const size_t cost = replyCostOfJson(dumpJson(record::toJson(entry))) + 2;  // the comma, twice
    // Stops at the first entry that does not fit instead of trying later, smaller ones, so the
    // list has no gaps.
    if (spent + cost > budget) break;
    spent += cost;
    out.sessions.push_back(std::move(entry));
  }
  return Outcome::ok(std::move(out));
}

}  // namespace quenra::advisor
