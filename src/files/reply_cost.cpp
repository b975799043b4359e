/*
 * Predicts how many bytes strings take in a reply that holds each as JSON twice, once directly and
 * once inside another JSON string, without building either. One scan counts the escaped length and
 * the characters that the second quoting escapes again; the budget check sums these costs.
 */
#include "files/reply_cost.h"

#include <cstdint>
#include <cstring>

#include "core/utf8.h"

namespace quenra::files {

namespace {

// True when none of the 8 bytes at p is written other than as itself: no control character, quote,
// backslash or non-ASCII byte.
bool eightPlainBytes(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto hasZeroByte = [](uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  // A borrow starts only at a byte that is itself below 0x20, so the answer for the whole word
  // stays exact.
  const bool below0x20 = ((w - 0x20 * kOnes) & ~w & kHigh) != 0;
  return (w & kHigh) == 0 && !below0x20 && !hasZeroByte(w ^ ('"' * kOnes)) && !hasZeroByte(w ^ ('\\' * kOnes));
}

}  // namespace

JsonStringSize jsonStringSize(std::string_view text) {
  JsonStringSize size{2, 2};
  for (size_t i = 0; i < text.size();) {
    if (i + 8 <= text.size() && eightPlainBytes(text.data() + i)) {
      size.bytes += 8;
      i += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      size.bytes += 2;  // a backslash and the character
      size.quotesAndBackslashes += 2;
      ++i;
    } else if (c < 0x20) {
      const bool shortEscape = c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
      size.bytes += shortEscape ? 2 : 6;  // \n or \u001f
      size.quotesAndBackslashes += 1;
      ++i;
    } else if (c < 0x80) {
      ++size.bytes;
      ++i;
    } else {
      const utf8::Decoded d = utf8::decode(text, i);
      size.bytes += d.rune < 0 ? utf8::kReplacement.size() : d.size;
      i += d.size;
    }
  }
  return size;
}

size_t replyCostOfJsonString(std::string_view text) {
  const JsonStringSize size = jsonStringSize(text);
  // For a"b this is 6 bytes, 4 of them quotes or backslashes: 6 + 10 = 16.
  return 2 * size.bytes + size.quotesAndBackslashes;
}

size_t stringsWithinBudget(const std::vector<std::string>& texts, size_t budget) {
  size_t cost = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    cost += replyCostOfJsonString(texts[i]) + 2;  // and a comma, twice
    // The result is the length of a prefix: later, shorter strings are not tried, and 0 means the
    // first did not fit.
    if (cost > budget) return i;
  }
  return texts.size();
}

}  // namespace quenra::files
