#pragma once

// The stored conversation of a session: bounded in size, kept as the conversation's storage JSON.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai/conversation.h"
#include "core/error.h"

namespace quenra::advisor {

inline constexpr int64_t kAdvisorHistoryLimitBytes = 327680;

// A history over the limit keeps its head (everything before the first answer: the opening
// message) and the newest whole turns that fit beside it; the middle turns are dropped whole. The
// last answer and what follows it are always kept, even when they alone are over the limit.
std::vector<ai::Message> boundAdvisorHistory(std::vector<ai::Message> history,
                                             int64_t limit = kAdvisorHistoryLimitBytes);

// The bounded history without system messages, as stored.
std::string encodeAdvisorHistory(const std::vector<ai::Message>& history);
// The stored history without system messages; an empty text is an empty history.
Result<std::vector<ai::Message>> decodeAdvisorHistory(std::string_view stored);

}  // namespace quenra::advisor
