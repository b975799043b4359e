#include "files/literal_scan.h"

#include <algorithm>
#include <cstring>

namespace quenra::files {

namespace {

uint8_t fold(char c) {
  const auto b = static_cast<uint8_t>(c);
  return b >= 'A' && b <= 'Z' ? static_cast<uint8_t>(b + 32) : b;
}

// How often a byte turns up in source code and text, roughly, from 0 (rare) to 9 (everywhere). The
// search waits for a literal's rarest byte with memchr, so a good guess saves most verifications.
int commonness(uint8_t b) {
  static constexpr std::string_view kEverywhere = " etaoinsrl_\n\t";
  static constexpr std::string_view kCommon = "cdhmpu();,.=*fg-/\"'>0";
  static constexpr std::string_view kSometimes = "bwvyk{}[]<&:!+#123456789|\\x";
  if (kEverywhere.find(static_cast<char>(b)) != std::string_view::npos) return 9;
  if (kCommon.find(static_cast<char>(b)) != std::string_view::npos) return 6;
  if (kSometimes.find(static_cast<char>(b)) != std::string_view::npos) return 3;
  return 1;
}

// Both cases of a letter are looked for, so they count together.
int foldedCommonness(uint8_t lowered) {
  if (lowered >= 'a' && lowered <= 'z') return commonness(lowered) + commonness(static_cast<uint8_t>(lowered - 32));
  return commonness(lowered);
}

const char* findByte(const char* from, const char* end, uint8_t b) {
  return static_cast<const char*>(std::memchr(from, b, static_cast<size_t>(end - from)));
}

}  // namespace

LiteralSet::LiteralSet(std::vector<std::string> literals, bool ignoreCase)
    : literals_(std::move(literals)), ignoreCase_(ignoreCase) {
  auto cost = [this](char c) {
    const auto b = static_cast<uint8_t>(c);
    return ignoreCase_ ? foldedCommonness(b) : commonness(b);
  };
  for (const std::string& text : literals_) {
    Literal literal;
    literal.text = text;
    for (size_t i = 1; i < text.size(); ++i) {
      if (cost(text[i]) < cost(text[literal.rare])) literal.rare = i;
    }
    const auto b = static_cast<uint8_t>(text[literal.rare]);
    literal.lower = b;
    literal.upper = ignoreCase_ && b >= 'a' && b <= 'z' ? static_cast<uint8_t>(b - 32) : b;
    table_.push_back(std::move(literal));
  }
}

bool LiteralSet::matchesAt(const Literal& literal, const char* at) const {
  if (!ignoreCase_) return std::memcmp(at, literal.text.data(), literal.text.size()) == 0;
  for (size_t i = 0; i < literal.text.size(); ++i) {
    if (fold(at[i]) != static_cast<uint8_t>(literal.text[i])) return false;
  }
  return true;
}

// Waits for the literal's rarest byte (in either case) and checks the literal around each one.
size_t LiteralSet::find(const Literal& literal, std::string_view text, size_t from) const {
  const size_t m = literal.text.size();
  if (text.size() < m || from > text.size() - m) return std::string_view::npos;
  const char* base = text.data();
  const char* end = base + (text.size() - m + literal.rare + 1);  // where the rare byte may stand
  const char* pos = base + from + literal.rare;
  const bool twoCases = literal.lower != literal.upper;
  const char* nextLower = findByte(pos, end, literal.lower);
  const char* nextUpper = twoCases ? findByte(pos, end, literal.upper) : nullptr;
  for (;;) {
    const char* candidate = nextLower;
    if (nextUpper != nullptr && (candidate == nullptr || nextUpper < candidate)) candidate = nextUpper;
    if (candidate == nullptr) return std::string_view::npos;
    const char* start = candidate - literal.rare;
    if (matchesAt(literal, start)) return static_cast<size_t>(start - base);
    if (candidate == nextLower) {
      nextLower = findByte(candidate + 1, end, literal.lower);
    } else {
      nextUpper = findByte(candidate + 1, end, literal.upper);
    }
  }
}

LiteralSet::Scan::Scan(const LiteralSet& set, std::string_view text)
    : set_(set), text_(text), found_(set.table_.size(), 0) {
  for (size_t i = 0; i < found_.size(); ++i) found_[i] = set_.find(set_.table_[i], text_, 0);
}

size_t LiteralSet::Scan::next(size_t from) {
  size_t best = std::string_view::npos;
  for (size_t i = 0; i < found_.size(); ++i) {
    if (found_[i] != std::string_view::npos && found_[i] < from) found_[i] = set_.find(set_.table_[i], text_, from);
    best = std::min(best, found_[i]);
  }
  return best;
}

}  // namespace quenra::files
