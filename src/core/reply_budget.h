#pragma once

// The largest reply line a tool result may take, and what pieces of a result cost in it. Clients
// close the session on longer lines (the official TypeScript SDK stops at 10 MiB), so tools that
// can shorten their output cut it to fit, and any other result over the budget is answered with an
// error instead.
//
// A tool result carries its structured content twice: once as JSON and once more as the text of a
// content item, where each quote and backslash of that JSON is escaped again. A piece of JSON text
// therefore costs twice its bytes plus one per quote and backslash, and the functions below count
// texts that way, from their raw bytes, without writing them.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quenra {

inline constexpr std::size_t kDefaultReplyBudgetBytes = 8 * 1024 * 1024;
// The variable that overrides the budget (a number of bytes; at least kMinReplyBudgetBytes).
inline constexpr std::string_view kReplyBudgetVariable = "QUENRA_MAX_REPLY_BYTES";
inline constexpr std::size_t kMinReplyBudgetBytes = 64 * 1024;

// The budget for the whole reply line, read once from the environment.
std::size_t replyBudgetBytes();

// What a tool's output may cost, counted with replyCostOfJson, leaving room for the message
// envelope and the tool's fixed fields.
std::size_t structuredOutputBudget();

// What one piece of JSON text costs in a reply.
std::size_t replyCostOfJson(std::string_view jsonText);

// A text written as one JSON string value: its bytes, quotes included, and how many of those bytes
// are quotes or backslashes. Invalid UTF-8 counts as the U+FFFD it is written as.
struct JsonStringSize {
  std::size_t bytes = 0;
  std::size_t quotesAndBackslashes = 0;
};
JsonStringSize jsonStringSize(std::string_view text);

// What a text costs as one JSON string value, its two quotes included: replyCostOfJson of the
// text written as a JSON string.
std::size_t replyCostOfText(std::string_view text);
// What the two quotes of a string cost.
inline constexpr std::size_t kReplyCostOfQuotes = 6;

// The largest n such that the inside of a JSON string holding text.substr(0, n) costs at most
// maxCost (the quotes not counted), ending on a character boundary.
std::size_t headWithinCost(std::string_view text, std::size_t maxCost);
// The smallest start such that the inside of a JSON string holding text.substr(start) costs at
// most maxCost, beginning on a character boundary.
std::size_t tailWithinCost(std::string_view text, std::size_t maxCost);

// The output budget less what the other fields cost as JSON strings.
std::size_t replyRoomFor(std::initializer_list<std::string_view> otherFields);

// How many of the leading texts fit in the cost as elements of a JSON array of strings.
std::size_t stringsWithinCost(const std::vector<std::string>& texts, std::size_t maxCost);

}  // namespace quenra
