// The piecewise JSON writer must produce the very bytes dumpJson produces: both end up in the same
// responses, and clients compare them.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/json.h"
#include "core/json_text.h"

namespace quenra {
namespace {

// Starts from a non-empty buffer, so that a writer which overwrites its target instead of
// appending is caught.
std::string written(std::string_view text) {
  std::string out = "prefix:";
  jsontext::appendString(out, text);
  return out;
}

TEST(JsonText, StringsMatchDumpJsonForEveryByteAndSequence) {
  std::vector<std::string> cases = {
      "", "plain ascii", "quote \" and backslash \\", "tab\tnew\nline\rform\fback\b", "\x7f del",
      "\xe6\x97\xa5\xe6\x9c\xac", "emoji \xf0\x9f\x98\x80 end", "lone continuation \x80 byte",
      "truncated \xe6\x97", "overlong \xc0\xaf", "surrogate \xed\xa0\x80", "beyond \xf4\x90\x80\x80",
      "bad end \xff", std::string("nul \0 inside", 12), std::string(5000, 'x') + "\"" + std::string(5000, 'y'),
  };
  // Puts every byte value between two ASCII letters. From 80 upwards each is invalid there,
  // because the letter b can never continue a UTF-8 sequence.
  for (int c = 0; c < 256; ++c) cases.push_back(std::string("a") + char(c) + "b");
  for (const std::string& text : cases) {
    EXPECT_EQ(written(text), "prefix:" + dumpJson(Json(text))) << testing::PrintToString(text);
  }
}

TEST(JsonText, NumbersMatchDumpJson) {
  // Both ends of the range matter: the minimum cannot be negated within 64 bits, so a writer that
  // handles the sign first would go wrong on it.
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{42}, std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max()}) {
    std::string out;
    jsontext::appendInteger(out, v);
    EXPECT_EQ(out, dumpJson(Json(v)));
  }
  // Includes the negative zero, the smallest and largest positive finite doubles, and two values
  // that JSON cannot express as numbers.
  for (double v : {0.0, -0.0, 1.0, 1.5, 0.1, 1e20, 1e-7, 123456789.125, 5e-324, 1.7976931348623157e308,
                   std::nan(""), std::numeric_limits<double>::infinity()}) {
    std::string out;
    jsontext::appendDouble(out, v);
    EXPECT_EQ(out, dumpJson(Json(v))) << v;
  }
  std::string nan;
  jsontext::appendDouble(nan, std::nan(""));
  // The loop above only proves that both writers agree; this literal also fixes what they agree
  // on.
  EXPECT_EQ(nan, "null");
}

// Random documents: every kind of value, nested, with strings of random bytes (valid UTF-8 or not).
Json randomJson(std::mt19937& rng, int depth) {
  // Gives 0 to n - 1. The unsigned cast keeps the remainder in the generator's own unsigned
  // arithmetic.
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  auto text = [&] {
    // Holds whole characters as well as fragments, and neighbouring picks can join: e2 82 followed
    // by 80 becomes a valid three-byte character, while either one alone is invalid.
    static const std::vector<std::string> pieces = {"a", "Z", " ", "\"", "\\", "\n", "\x01", "\x7f", "\xc3\xa9",
                                                    "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff", "\xe2\x82", "\x80"};
    std::string s;
    for (int i = pick(12); i > 0; --i) s += pieces[size_t(pick(int(pieces.size())))];
    return s;
  };
  // Cases 7 and 8 build containers, so limiting the pick to 0 to 6 beyond depth 3 stops the
  // recursion: depth 4 holds only scalars and strings.
  switch (depth > 3 ? pick(7) : pick(9)) {
    case 0: return nullptr;
    case 1: return pick(2) == 1;
    case 2: return int64_t(rng()) - int64_t(rng()) * 4096;
    // Shifting a 32-bit draw by 33 sets the top bit whenever bit 30 was set, which gives values
    // above the signed maximum.
    case 3: return uint64_t(rng()) << 33;
    // Adding 1 keeps the divisor between 1 and 1000, never zero, and yields many fractions without
    // a short decimal form.
    case 4: return double(int64_t(rng())) / double(pick(1000) + 1);
    case 5:
    // Two of the case numbers lead here, so strings, the hardest part to write, come up twice as
    // often as any other scalar.
    case 6: return text();
    case 7: {
      Json array = Json::array();
      for (int i = pick(5); i > 0; --i) array.push_back(randomJson(rng, depth + 1));
      return array;
    }
    default: {
      Json object = Json::object();
      // Keys are random too and may be empty, invalid UTF-8 or repeated; a repeated key replaces
      // the earlier member, so the object can end up smaller than the count drawn.
      for (int i = pick(5); i > 0; --i) object[text()] = randomJson(rng, depth + 1);
      return object;
    }
  }
}

TEST(JsonText, WholeDocumentsMatchTheLibraryWriter) {
  // A fixed seed produces the same documents on every run with the same library, so the index
  // printed on failure leads back to the same document.
  std::mt19937 rng(20261222);
  for (int i = 0; i < 2000; ++i) {
    Json doc = randomJson(rng, 0);
    // Compares the piecewise writer with the library's own, and stops at the first difference
    // instead of reporting up to 2000 of them.
    ASSERT_EQ(dumpJson(doc), dumpJsonWithLibrary(doc)) << i;
  }
}

}  // namespace
}  // namespace quenra
