/*
 * Connects a follow-up turn of a consultation to the tool layer. The factory packages a handler
 * that checks its binding, then passes the advisor, the store and the turn limit to
 * advisorContinue along with the caller's input. The Describe specialisations pair the struct
 * members with their outward names and descriptions, so a change to either struct has to be
 * carried over there as well.
 */
#pragma once

// The advisor_continue tool: one more consultation in an existing session, which the session's
// lock keeps to one call at a time. A failed consultation leaves the stored history and turn as
// they were.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "advisor/advisor_tool_common.h"
#include "core/context.h"
#include "core/record.h"
#include "core/reporter.h"
#include "core/tool_types.h"

namespace quenra::advisor {

extern const std::string_view kAdvisorContinueDescription;

struct AdvisorContinueInput {
  std::string sessionId;
  std::string message;
};

struct AdvisorContinueOutput {
  std::string message;
  std::string sessionId;
  std::string advice;
  int64_t turn = 0;
};

ToolOutcome<AdvisorContinueOutput> advisorContinue(const Context& ctx, Advisor& advisor, SessionStore& store,
                                                   int64_t maxTurns, const AdvisorContinueInput& in,
                                                   const Reporter& reporter);

// The lambda captures nothing: the advisor, the store and the turn limit reach it through the
// binding on each call.
inline auto advisorContinueTool() {
  auto handler = [](const Context& ctx, const AdvisorContinueInput& in, const AdvisorBinding& bound,
                    const Reporter& reporter) {
    // Must come first, because the next line dereferences both pointers of the binding.
    if (auto err = checkBinding(bound)) return ToolOutcome<AdvisorContinueOutput>::failed(*err);
    return advisorContinue(ctx, *bound.advisor, *bound.store, bound.maxTurns, in, reporter);
  };
  return toolSpec<AdvisorContinueInput, AdvisorContinueOutput>("advisor_continue",
                                                               std::string(kAdvisorContinueDescription), handler);
}

}  // namespace quenra::advisor

// Written at global scope because a template can only be specialised from a namespace that
// encloses it, and quenra::advisor does not enclose quenra::record.
template <>
struct quenra::record::Describe<quenra::advisor::AdvisorContinueInput> {
  using T = quenra::advisor::AdvisorContinueInput;
  // The 256KB here is plain wording, so it has to be edited by hand when the cap it describes
  // changes.
  static constexpr auto fields = std::tuple{
      field("session_id", &T::sessionId, "Session ID from advisor_start or advisor_list_sessions"),
      field("message", &T::message,
            "Your reply, follow-up answer, or new evidence (only what is new — the advisor remembers the prior "
            "exchange). Over 256KB is rejected; trim or spill large context to a file and reference its path.")};
};

template <>
struct quenra::record::Describe<quenra::advisor::AdvisorContinueOutput> {
  using T = quenra::advisor::AdvisorContinueOutput;
  static constexpr auto fields = std::tuple{
      field("message", &T::message, "Human-readable status message"), field("session_id", &T::sessionId, "Session ID"),
      field("advice", &T::advice, "The advisor's response"), field("turn", &T::turn, "Current turn number")};
};
