/*
 * Checks the UTF-8 helpers against tables of byte strings, with most weight on malformed input.
 * decode is tested first because validCharacters builds on it to find the multi-byte characters of
 * kMixed. The boundary helpers then derive from those ranges where headCut and tailStart must
 * land, independently of how these two search.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenra::utf8 {
namespace {

TEST(Utf8Decode, ValidityTable) {
  struct Case {
    std::string bytes;
    int32_t rune;  // -1: the first byte does not start a valid sequence
    size_t size;
  };
  // Some literals are split, as in "\xe6\x97" "A", because a hex escape takes in all hex digits
  // that follow it. The string with a zero byte needs an explicit length, as it would otherwise
  // end up empty.
  const Case cases[] = {
      {"A", 'A', 1},
      {std::string("\0", 1), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xc3\xa9", 0xE9, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xe6\x97\xa5", 0x65E5, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      // overlong forms
      {"\xc0\x80", -1, 1},
      {"\xc1\xbf", -1, 1},
      {"\xe0\x80\x80", -1, 1},
      {"\xe0\x9f\xbf", -1, 1},
      {"\xf0\x80\x80\x80", -1, 1},
      {"\xf0\x8f\xbf\xbf", -1, 1},
      // surrogates and values beyond U+10FFFF
      {"\xed\xa0\x80", -1, 1},
      {"\xed\xbf\xbf", -1, 1},
      {"\xf4\x90\x80\x80", -1, 1},
      {"\xf5\x80\x80\x80", -1, 1},
      {"\xff", -1, 1},
      // truncated sequences, also when followed by other bytes
      {"\xc3", -1, 1},
      {"\xe6\x97", -1, 1},
      {"\xf0\x9f\x98", -1, 1},
      {"\xe6\x97" "A", -1, 1},
      {"\xf0\x9f\x98" "A", -1, 1},
      {"\xc3\xc3\xa9", -1, 1},
      // lone continuation bytes
      {"\x80", -1, 1},
      {"\xbf\x80", -1, 1},
  };
  // On failure decode reports size 1, so a caller that adds the size always moves on and tries
  // again at the next byte.
  for (const auto& c : cases) {
    Decoded d = decode(c.bytes, 0);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.bytes);
    bool wholeIsOneValidChar = c.rune >= 0 && c.size == c.bytes.size();
    if (c.rune < 0) {
      EXPECT_FALSE(isValid(c.bytes)) << testing::PrintToString(c.bytes);
    }
    if (wholeIsOneValidChar) {
      EXPECT_TRUE(isValid(c.bytes)) << testing::PrintToString(c.bytes);
    }
  }
  // decode looks only at the bytes from i on
  std::string s = "a\xc3\xa9";
  EXPECT_EQ(decode(s, 1).rune, 0xE9);
  // Index 2 is the second byte of the é, and a continuation byte can't start a character.
  EXPECT_EQ(decode(s, 2).rune, -1);
  EXPECT_TRUE(isValid(""));
}

TEST(Utf8Append, EncodesAndReplacesInvalidCodePoints) {
  struct Case {
    uint32_t rune;
    std::string want;
  };
  const Case cases[] = {
      {'A', "A"},
      {0xE9, "\xc3\xa9"},
      {0x65E5, "\xe6\x97\xa5"},
      {0x1F600, "\xf0\x9f\x98\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, std::string(kReplacement)},
      {0x110000, std::string(kReplacement)},
  };
  for (const auto& c : cases) {
    // append adds to the end of its target, so each case starts with a fresh string.
    std::string out;
    append(out, c.rune);
    EXPECT_EQ(out, c.want) << c.rune;
  }
}

// One replacement stands for a whole run of neighbouring invalid bytes, whatever their kind: the
// five bytes of the overlong form and the surrogate give a single U+FFFD. A valid character in
// between starts a new run.
TEST(Utf8ToValid, ReplacesEachInvalidRunOnce) {
  const std::string R(kReplacement);
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
      {"\xff", R},
      {"a\xff\xfe\xfd" "b", "a" + R + "b"},
      {"a\xff" "b\xfe" "c", "a" + R + "b" + R + "c"},
      {"\xc0\x80\xed\xa0\x80", R},                       // overlong then surrogate: one run
      {"x\xe6\x97", "x" + R},                            // truncated at the end
      {"\xe6\x97\xc3\xa9", R + "\xc3\xa9"},              // truncated before a valid character
      {"\x80\x80\x80\xc3\xa9\x80", R + "\xc3\xa9" + R},  // lone continuation bytes
      {"\xef\xbf\xbd\xff", "\xef\xbf\xbd" + R},          // a real U+FFFD stays
  };
  for (const auto& c : cases) {
    std::string out = toValid(c.in);
    EXPECT_EQ(out, c.want) << testing::PrintToString(c.in);
    EXPECT_TRUE(isValid(out));
  }
}

// A mixture of one- to four-byte characters and invalid bytes of several kinds.
const std::string kMixed =
    "a\xc3\xa9" "b\xe6\x97\xa5\xf0\x9f\x98\x80\xff\x80\x80\xe6\x97" "c\xf0\x9f\x98\xc3\xa9\xed\xa0\x80z";

// Every [start, end) of a valid multi-byte character in s.
std::vector<std::pair<size_t, size_t>> validCharacters(const std::string& s) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t i = 0; i < s.size();) {
    Decoded d = decode(s, i);
    // One-byte characters are skipped because no position lies inside them.
    if (d.rune >= 0 && d.size > 1) out.emplace_back(i, i + d.size);
    i += d.size;
  }
  return out;
}

// The smallest boundary >= pos and the largest boundary <= pos that splits no valid character.
size_t boundaryAtOrBefore(const std::vector<std::pair<size_t, size_t>>& chars, size_t pos) {
  for (const auto& [b, e] : chars) {
    // Both comparisons are strict, since the start and the end of a character are fine places to
    // cut. In kMixed the first é covers [1, 3), so 2 gives 1, while 1 and 3 stay as they are.
    if (b < pos && pos < e) return b;
  }
  return pos;
}
size_t boundaryAtOrAfter(const std::vector<std::pair<size_t, size_t>>& chars, size_t pos) {
  for (const auto& [b, e] : chars) {
    // For the same é, position 2 moves forward to 3.
    if (b < pos && pos < e) return e;
  }
  return pos;
}

TEST(Utf8Cuts, HeadCutNeverSplitsACharacterAndKeepsInvalidBytes) {
  auto chars = validCharacters(kMixed);
  // Guards against a decode that finds no characters, which would make the expected cuts plain
  // byte positions.
  ASSERT_GE(chars.size(), 4u);
  // Runs past the end of the text, where the cut must stay at its size.
  for (size_t max = 0; max <= kMixed.size() + 2; ++max) {
    size_t n = headCut(kMixed, max);
    size_t want = boundaryAtOrBefore(chars, std::min(max, kMixed.size()));
    EXPECT_EQ(n, want) << "max " << max;
    // The kept head and the rest are byte-exact pieces of the original.
    EXPECT_EQ(kMixed.substr(0, n) + kMixed.substr(n), kMixed);
  }
}

TEST(Utf8Cuts, TailStartNeverSplitsACharacterAndKeepsInvalidBytes) {
  auto chars = validCharacters(kMixed);
  for (size_t max = 0; max <= kMixed.size() + 2; ++max) {
    size_t start = tailStart(kMixed, max);
    // The test for max comes first because the unsigned subtraction would wrap around.
    size_t naive = max >= kMixed.size() ? 0 : kMixed.size() - max;
    EXPECT_EQ(start, boundaryAtOrAfter(chars, naive)) << "max " << max;
    // Moving forward can only shorten the tail. With max 5 the 26 bytes of kMixed would be cut at
    // 21, inside the é at [20, 22), so the tail starts at 22 and keeps 4 bytes.
    EXPECT_LE(kMixed.size() - start, max);
  }
}

TEST(Utf8Cuts, InvalidOnlyTextIsCutExactly) {
  // Five continuation bytes in a row are more than a character can have, so a search for a first
  // byte must give up and leave the cut where it was.
  std::string bytes = "\x80\x80\x80\x80\x80\xff\xfe";
  for (size_t max = 0; max <= bytes.size(); ++max) {
    EXPECT_EQ(headCut(bytes, max), max);
    EXPECT_EQ(tailStart(bytes, max), bytes.size() - max);
  }
}

TEST(Utf8Count, RuneCountAndPrefixBytes) {
  struct Case {
    std::string s;
    size_t runes;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", 3},
      {"\xff\x80", 2},
      {"\xe6\x97", 2},  // a truncated character counts byte by byte
      {kMixed, 19},
  };
  for (const auto& c : cases) EXPECT_EQ(runeCount(c.s), c.runes) << testing::PrintToString(c.s);

  std::string s = "a\xc3\xa9\xe6\x97\xa5\xff\xf0\x9f\x98\x80";
  // Indexed by the number of runes: 3 runes take 1 + 2 + 3 = 6 bytes and the invalid byte counts
  // as the fourth. The text has 5 runes, so asking for 6 or 7 still gives its full 11 bytes.
  const size_t prefix[] = {0, 1, 3, 6, 7, 11, 11, 11};
  for (size_t n = 0; n < std::size(prefix); ++n) EXPECT_EQ(prefixBytesForRunes(s, n), prefix[n]) << n;
}

}  // namespace
}  // namespace quenra::utf8
