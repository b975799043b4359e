/*
 * Gives the tool layer what it needs to open a consultation: the input and output records, their
 * field descriptions, and a factory for the tool. The factory's handler checks only its binding;
 * advisorStart validates the input itself, so a direct caller gets the same checks as one that
 * comes through the tool.
 */
#pragma once

// The advisor_start tool: the first consultation of a new session. The session exists only once
// that consultation succeeded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "advisor/advisor_tool_common.h"
#include "core/context.h"
#include "core/record.h"
#include "core/reporter.h"
#include "core/tool_types.h"

namespace quenra::advisor {

extern const std::string_view kAdvisorStartDescription;

struct AdvisorStartInput {
  std::string task;
  std::string situation;
  std::string question;
  // Absent and empty lead to the same opening message, one without an evidence block.
  std::optional<std::vector<std::string>> evidence;
};

struct AdvisorStartOutput {
  std::string message;
  std::string sessionId;
  // The text returned by fitAdviceToReply; the stored history is built from the consultation's own
  // messages instead.
  std::string advice;
  // advisorStart sets this to 1; zero is just the value of an output not yet filled in.
  int64_t turn = 0;
};

// Blank required fields first, then the byte caps of task, situation, question, each evidence
// item ("evidence[0]", ...) and all evidence together.
std::optional<Error> validateAdvisorStartInput(const AdvisorStartInput& in);

// maxTurns only shapes the wording of the system prompt here and does not refuse the call: with a
// limit of 1, the advisor is told that this first turn is the final one.
ToolOutcome<AdvisorStartOutput> advisorStart(const Context& ctx, Advisor& advisor, SessionStore& store,
                                             int64_t maxTurns, const AdvisorStartInput& in, const Reporter& reporter);

inline auto advisorStartTool() {
  auto handler = [](const Context& ctx, const AdvisorStartInput& in, const AdvisorBinding& bound,
                    const Reporter& reporter) {
    // Guards the two dereferences in the next line.
    if (auto err = checkBinding(bound)) return ToolOutcome<AdvisorStartOutput>::failed(*err);
    return advisorStart(ctx, *bound.advisor, *bound.store, bound.maxTurns, in, reporter);
  };
  return toolSpec<AdvisorStartInput, AdvisorStartOutput>("advisor_start", std::string(kAdvisorStartDescription),
                                                         handler);
}

}  // namespace quenra::advisor

template <>
struct quenra::record::Describe<quenra::advisor::AdvisorStartInput> {
  using T = quenra::advisor::AdvisorStartInput;
  // The sizes in these texts are separate from the cap constants that validateAdvisorStartInput
  // tests, so a changed cap needs an edit in both places.
  static constexpr auto fields = std::tuple{
      field("task", &T::task, "The original task you are working on, in 1-3 sentences. Over 8KB is rejected."),
      field("situation", &T::situation,
            "What you have done so far and what is blocking or unclear, with verbatim evidence inline (file "
            "contents, error messages, tool outputs). Over 128KB is rejected; trim or spill large context to a file "
            "and reference its path."),
      field("question", &T::question,
            "The specific decision point or question. Be concrete: 'should I use approach A or B' is better than "
            "'what should I do'. Over 8KB is rejected."),
      field("evidence", &T::evidence,
            "Standalone verbatim artifacts not already inlined in 'situation': code snippets, logs, docs the advisor "
            "should see. Each item over 128KB, or over 512KB total, is rejected; trim or spill large context to a "
            "file and reference its path.")};
};

template <>
struct quenra::record::Describe<quenra::advisor::AdvisorStartOutput> {
  using T = quenra::advisor::AdvisorStartOutput;
  // Uses the same outward names as the advisor_continue output, so a caller can read both replies
  // in the same way.
  static constexpr auto fields =
      std::tuple{field("message", &T::message, "Human-readable status message"),
                 field("session_id", &T::sessionId, "Session ID for continuing this consultation"),
                 field("advice", &T::advice, "The advisor's response"), field("turn", &T::turn, "Current turn number")};
};
