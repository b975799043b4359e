#pragma once

// The texts the advisor sends its model: the system prompt of each turn, with its tools policy and
// turn budget, and the user messages of a start and of a continue.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "advisor/advisor.h"

namespace quenra::advisor {

// The sentence after "This is turn %d of this consultation." for the turn about to run.
std::string turnBudgetSentence(int64_t turn, int64_t maxTurns);

// The <tools_policy> block for the available tools; empty without tools.
std::string advisorToolsPolicy(const AdvisorCapabilities& capabilities);

// The system prompt of one turn, for a turn starting on the given local date (YYYY-MM-DD).
std::string buildAdvisorSystemPrompt(const AdvisorCapabilities& capabilities, int64_t turn, int64_t maxTurns,
                                     std::string_view today);

// The opening message: task, situation and question, then the evidence items numbered from 1; all
// HTML-escaped.
std::string buildFirstUserMessage(std::string_view task, std::string_view situation, std::string_view question,
                                  const std::vector<std::string>& evidence);
// "<message>…</message>", escaped.
std::string buildContinueUserMessage(std::string_view message);

}  // namespace quenra::advisor
