#include "files/literal_scan.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

namespace quenra::files {
namespace {

// Where RE2 finds the leftmost match of any literal at or after `from`: the same search, byte by
// byte (Latin-1, so that case folding stays ASCII for ASCII literals).
size_t leftmostByRE2(const std::vector<std::string>& literals, bool ignoreCase, std::string_view text, size_t from) {
  std::string pattern = ignoreCase ? "(?i)" : "";
  for (size_t i = 0; i < literals.size(); ++i) {
    if (i > 0) pattern += '|';
    pattern += RE2::QuoteMeta(literals[i]);
  }
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  RE2 re(pattern, options);
  EXPECT_TRUE(re.ok()) << re.error();
  re2::StringPiece found;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED, &found, 1)) {
    return std::string_view::npos;
  }
  return static_cast<size_t>(found.data() - text.data());
}

// Random literals and texts over a small alphabet (letters of both cases, digits, punctuation that
// folding must not confuse with letters, line ends and bytes above 0x7F), with the literals planted
// in the texts in random case, at every offset against the 16-byte blocks of the fast loop.
TEST(LiteralSetTest, FindsTheLeftmostLiteralLikeRE2) {
  const std::string alphabet = "abkKsSxyzXYZ_@[`{^~019 \n\t\x80\xC5\xBF\xE2\x84\xAA";
  std::mt19937 rng(20261225);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int round = 0; round < 4000; ++round) {
    const bool ignoreCase = round % 2 == 1;
    std::vector<std::string> literals(1 + pick(6));
    for (std::string& literal : literals) {
      const size_t length = 1 + pick(round % 5 == 0 ? 40 : 8);
      for (size_t i = 0; i < length; ++i) {
        char c = alphabet[pick(20)];  // ASCII only
        if (ignoreCase && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        literal += c;
      }
    }
    std::string text;
    const size_t length = pick(round % 3 == 0 ? 400 : 80);
    while (text.size() < length) {
      if (pick(8) == 0) {
        std::string planted = literals[pick(literals.size())];
        if (ignoreCase) {
          for (char& c : planted) {
            if (c >= 'a' && c <= 'z' && pick(2) == 0) c = static_cast<char>(c - 32);
          }
        }
        if (pick(3) == 0 && planted.size() > 1) planted.pop_back();  // a near miss
        text += planted;
      } else {
        text += alphabet[pick(alphabet.size())];
      }
    }
    const LiteralSet set(literals, ignoreCase);
    for (size_t from : {size_t{0}, pick(text.size() + 1), text.size()}) {
      ASSERT_EQ(set.find(text, from), leftmostByRE2(literals, ignoreCase, text, from))
          << "round " << round << " from " << from << " text '" << text << "' first literal '" << literals[0]
          << "'";
    }
  }
}

TEST(LiteralSetTest, Table) {
  struct Case {
    std::vector<std::string> literals;
    bool ignoreCase;
    std::string text;
    size_t from;
    size_t want;
  };
  const size_t none = std::string_view::npos;
  const std::string pad(40, '.');
  const std::vector<Case> cases = {
      {{"needle"}, false, "", 0, none},
      {{"needle"}, false, "needl", 0, none},
      {{"needle"}, false, "needle", 0, 0},
      {{"needle"}, false, pad + "needle" + pad, 0, 40},
      {{"needle"}, false, pad + "NEEDLE" + pad, 0, none},
      {{"needle"}, true, pad + "NeEdLe" + pad, 0, 40},
      {{"needle"}, false, pad + "needle" + pad + "needle", 41, 86},
      {{"needle"}, false, pad + "needle", 47, none},
      {{"x"}, false, pad + "x", 0, 40},
      // Only letters fold: "_" is not "\x7F", nor "@" a "`", whatever the case.
      {{"a_b"}, true, "A\x7F" "b a_B", 0, 4},
      {{"`x"}, true, "@X `X", 0, 3},
      // The leftmost of several, whichever is listed first.
      {{"zeta", "alpha", "beta"}, false, pad + "beta alpha zeta", 0, 40},
      {{"zeta", "alpha", "beta"}, false, pad + "beta alpha zeta", 41, 45},
      // A long literal reaching past the end of the text.
      {{std::string(100, 'q')}, false, pad + std::string(99, 'q'), 0, none},
      {{std::string(100, 'q')}, false, pad + std::string(101, 'q'), 0, 40},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LiteralSet(c.literals, c.ignoreCase).find(c.text, c.from), c.want)
        << c.literals[0] << " in '" << c.text << "' from " << c.from;
  }
}

}  // namespace
}  // namespace quenra::files
