#include "core/reply_budget.h"

#include <charconv>
#include <cstdlib>
#include <string>

namespace quenra {

namespace {

// Room for the JSON-RPC envelope, the content item's keys and a tool's fixed fields (messages,
// counts, truncation records).
constexpr std::size_t kEnvelopeReserve = 16 * 1024;

std::size_t readBudget() {
  const char* value = std::getenv(std::string(kReplyBudgetVariable).c_str());
  if (value == nullptr || *value == '\0') return kDefaultReplyBudgetBytes;
  std::string_view text(value);
  std::size_t bytes = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  if (ec != std::errc() || end != text.data() + text.size()) return kDefaultReplyBudgetBytes;
  return bytes < kMinReplyBudgetBytes ? kMinReplyBudgetBytes : bytes;
}

}  // namespace

std::size_t replyBudgetBytes() {
  static const std::size_t budget = readBudget();
  return budget;
}

std::size_t replyCostOfJson(std::string_view jsonText) {
  std::size_t escapes = 0;
  for (char c : jsonText) {
    if (c == '"' || c == '\\') ++escapes;
  }
  return 2 * jsonText.size() + escapes;
}

std::size_t structuredOutputBudget() {
  std::size_t budget = replyBudgetBytes();
  return budget > kEnvelopeReserve ? budget - kEnvelopeReserve : 0;
}

}  // namespace quenra
