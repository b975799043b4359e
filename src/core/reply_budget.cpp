#include "core/reply_budget.h"

#include <charconv>
#include <cstdlib>
#include <string>

#include "core/json_text.h"
#include "core/utf8.h"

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

// The character at text[i] as the inside of a JSON string: the bytes it is written as, how many
// of them are quotes or backslashes, and its own length. A quote or backslash is written with a
// backslash before it, the short control escapes as a backslash and a letter, other control bytes
// as "\u00XX", an invalid byte as U+FFFD, and everything else as it is.
struct CharacterSize {
  std::size_t written;
  std::size_t escapes;
  std::size_t length;

  std::size_t cost() const { return 2 * written + escapes; }
};

CharacterSize characterSize(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    if (c == '"' || c == '\\') return {2, 2, 1};
    if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return {2, 1, 1};
    if (c < 0x20) return {6, 1, 1};
    return {1, 0, 1};
  }
  const utf8::Decoded d = utf8::decode(text, i);
  if (d.rune < 0) return {utf8::kReplacement.size(), 0, 1};
  return {d.size, 0, d.size};
}

}  // namespace

std::size_t replyBudgetBytes() {
  static const std::size_t budget = readBudget();
  return budget;
}

std::size_t structuredOutputBudget() {
  std::size_t budget = replyBudgetBytes();
  return budget > kEnvelopeReserve ? budget - kEnvelopeReserve : 0;
}

std::size_t replyCostOfJson(std::string_view jsonText) {
  std::size_t escapes = 0;
  for (char c : jsonText) {
    if (c == '"' || c == '\\') ++escapes;
  }
  return 2 * jsonText.size() + escapes;
}

JsonStringSize jsonStringSize(std::string_view text) {
  JsonStringSize size{2, 2};
  for (std::size_t i = 0; i < text.size();) {
    const size_t plain = jsontext::plainRunLength(text.data() + i, text.data() + text.size());
    size.bytes += plain;
    i += plain;
    if (i >= text.size()) break;
    const CharacterSize c = characterSize(text, i);
    size.bytes += c.written;
    size.quotesAndBackslashes += c.escapes;
    i += c.length;
  }
  return size;
}

std::size_t replyCostOfText(std::string_view text) {
  const JsonStringSize size = jsonStringSize(text);
  return 2 * size.bytes + size.quotesAndBackslashes;
}

std::size_t headWithinCost(std::string_view text, std::size_t maxCost) {
  std::size_t cost = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const CharacterSize c = characterSize(text, i);
    if (cost + c.cost() > maxCost) break;
    cost += c.cost();
    i += c.length;
  }
  return i;
}

std::size_t tailWithinCost(std::string_view text, std::size_t maxCost) {
  std::size_t cost = replyCostOfText(text) - kReplyCostOfQuotes;
  std::size_t start = 0;
  while (start < text.size() && cost > maxCost) {
    const CharacterSize c = characterSize(text, start);
    cost -= c.cost();
    start += c.length;
  }
  return start;
}

std::size_t replyRoomFor(std::initializer_list<std::string_view> otherFields) {
  std::size_t room = structuredOutputBudget();
  for (auto field : otherFields) {
    std::size_t cost = replyCostOfText(field);
    room = room > cost ? room - cost : 0;
  }
  return room;
}

std::size_t stringsWithinCost(const std::vector<std::string>& texts, std::size_t maxCost) {
  std::size_t cost = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    cost += replyCostOfText(texts[i]) + 2;  // and a comma, twice
    if (cost > maxCost) return i;
  }
  return texts.size();
}

}  // namespace quenra
