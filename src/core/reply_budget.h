#pragma once

// The largest reply line a tool result may take. Clients close the session on longer lines (the
// official TypeScript SDK stops at 10 MiB), so tools that can shorten their output cut it to fit,
// and any other result over the budget is answered with an error instead.

#include <cstddef>
#include <string_view>

namespace quenra {

inline constexpr std::size_t kDefaultReplyBudgetBytes = 8 * 1024 * 1024;
// The variable that overrides the budget (a number of bytes; at least kMinReplyBudgetBytes).
inline constexpr std::string_view kReplyBudgetVariable = "QUENRA_MAX_REPLY_BYTES";
inline constexpr std::size_t kMinReplyBudgetBytes = 64 * 1024;

// The budget for the whole reply line, read once from the environment.
std::size_t replyBudgetBytes();

// What one piece of JSON text costs in a reply: a tool result carries its structured content once
// as JSON and once more as the text of a content item, where each quote, backslash and escape is
// escaped again.
std::size_t replyCostOfJson(std::string_view jsonText);

// What a tool's output may cost, counted with replyCostOfJson, leaving room for the message
// envelope and the tool's fixed fields.
std::size_t structuredOutputBudget();

}  // namespace quenra
