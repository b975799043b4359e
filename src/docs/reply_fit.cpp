#include "docs/reply_fit.h"

#include "core/reply_budget.h"
#include "core/utf8.h"

namespace quenra::docs {

namespace {

// The cost of the character at text[i] and its length in bytes. A byte costs twice its JSON form,
// plus one for each quote or backslash in that form (escaped again in the text item).
std::pair<std::size_t, std::size_t> characterCost(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    if (c == '"' || c == '\\') return {6, 1};
    if (c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f') return {5, 1};
    if (c < 0x20) return {13, 1};  // \u00XX
    return {2, 1};
  }
  utf8::Decoded d = utf8::decode(text, i);
  if (d.rune < 0) return {6, 1};  // written as U+FFFD
  return {2 * d.size, d.size};
}

}  // namespace

std::size_t replyCost(std::string_view text) {
  std::size_t cost = 6;  // the quotes of both copies, escaped in the second
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = characterCost(text, i);
    cost += c;
    i += n;
  }
  return cost;
}

std::size_t replyRoomFor(std::initializer_list<std::string_view> otherFields) {
  std::size_t room = structuredOutputBudget();
  for (auto field : otherFields) {
    std::size_t cost = replyCost(field);
    room = room > cost ? room - cost : 0;
  }
  return room;
}

std::size_t replyFitPrefix(std::string_view text, std::size_t room) {
  std::size_t cost = 6;
  std::size_t i = 0;
  while (i < text.size()) {
    auto [c, n] = characterCost(text, i);
    if (cost + c > room) break;
    cost += c;
    i += n;
  }
  return i;
}

}  // namespace quenra::docs
