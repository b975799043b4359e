/*
 * Reads, checks, repairs and cuts UTF-8 text held as raw bytes. decode holds the rules for a valid
 * sequence, and the checking, repairing, counting and cutting functions build on it; append goes
 * the other way, from code point to bytes. A bad byte decodes with size 1, so a loop that adds the
 * size moves on at each step and ends exactly at the end of the text.
 */
#include "core/utf8.h"

namespace quenra::utf8 {

namespace {
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

// Needs i < s.size(), since the first byte is read unchecked; the later ones are read only after
// left shows that they exist. For E2 82 AC the three payloads 2, 02 and 2C join to 0x20AC.
Decoded decode(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  size_t left = s.size() - i;
  unsigned char c = p[0];
  if (c < 0x80) return {c, 1};
  auto bad = Decoded{-1, 1};
  // 80 to BF are continuation bytes, C0 and C1 could only start overlong forms, and leads above F4
  // would pass U+10FFFF.
  if (c < 0xC2 || c > 0xF4) return bad;
  if (c < 0xE0) {
    if (left < 2 || !isContinuation(p[1])) return bad;
    return {static_cast<int32_t>(((c & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (c < 0xF0) {
    if (left < 3) return bad;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;         // overlong
    else if (c == 0xED) hi = 0x9F;    // surrogates
    if (p[1] < lo || p[1] > hi || !isContinuation(p[2])) return bad;
    return {static_cast<int32_t>(((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (left < 4) return bad;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c == 0xF0) lo = 0x90;       // overlong
  else if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  if (p[1] < lo || p[1] > hi || !isContinuation(p[2]) || !isContinuation(p[3])) return bad;
  return {static_cast<int32_t>(((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                               (p[3] & 0x3F)),
          4};
}

bool isValid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto d = decode(s, i);
    if (d.rune < 0) return false;
    i += d.size;
  }
  return true;
}

void append(std::string& out, uint32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    out += kReplacement;
  } else if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string toValid(std::string_view s) {
  if (isValid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  bool inBadRun = false;
  for (size_t i = 0; i < s.size();) {
    auto d = decode(s, i);
    if (d.rune < 0) {
      if (!inBadRun) out += kReplacement;
      inBadRun = true;
      // Stepping one byte, not a guessed length, lets a valid character right after a broken one
      // survive: E2 82 41 becomes one U+FFFD and then "A".
      i += 1;
      continue;
    }
    inBadRun = false;
    out.append(s.substr(i, d.size));
    i += d.size;
  }
  return out;
}

// s[n] is the first byte left out, so the cut splits a character only if that byte is a
// continuation. With the bytes 61 E2 82 AC and maxBytes 3, n backs up to 1, where a three-byte
// character would end at 4, so 1 is returned.
size_t headCut(std::string_view s, size_t maxBytes) {
  if (maxBytes >= s.size()) return s.size();
  size_t n = maxBytes;
  // Back up over at most three continuation bytes to the start of the character that was cut.
  size_t steps = 0;
  while (n > 0 && steps < 3 && isContinuation(static_cast<unsigned char>(s[n]))) {
    --n;
    ++steps;
  }
  if (steps > 0) {
    auto d = decode(s, n);
    // A valid character that would end past maxBytes is left out; stray bytes stay.
    if (d.rune < 0 || n + d.size <= maxBytes) n = maxBytes;
  }
  return n;
}

// Moves forward where headCut moves back, so the tail may be shorter than maxBytes but not longer.
// With E2 82 AC 61 and maxBytes 2, start is 2, the lead byte is found at 0 and its character ends
// at 3, which is returned.
size_t tailStart(std::string_view s, size_t maxBytes) {
  if (maxBytes >= s.size()) return 0;
  size_t start = s.size() - maxBytes;
  size_t steps = 0;
  size_t i = start;
  while (i < s.size() && steps < 3 && isContinuation(static_cast<unsigned char>(s[i]))) {
    ++i;
    ++steps;
  }
  if (steps > 0) {
    // Only skip when the bytes belong to a valid character that started before `start`.
    for (size_t back = 1; back <= 3 && back <= start; ++back) {
      size_t lead = start - back;
      if (!isContinuation(static_cast<unsigned char>(s[lead]))) {
        auto d = decode(s, lead);
        if (d.rune >= 0 && lead + d.size > start) return lead + d.size;
        break;
      }
    }
  }
  return start;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += decode(s, i).size;
  return n;
}

// Returns the whole length when the text has fewer than maxRunes characters.
size_t prefixBytesForRunes(std::string_view s, size_t maxRunes) {
  size_t i = 0;
  for (size_t n = 0; i < s.size() && n < maxRunes; ++n) i += decode(s, i).size;
  return i;
}

}  // namespace quenra::utf8
