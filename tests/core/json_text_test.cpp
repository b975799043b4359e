// The piecewise JSON writer must produce the very bytes dumpJson produces: both end up in the same
// responses, and clients compare them.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json.h"
#include "core/json_text.h"

namespace quenra {
namespace {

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
  for (int c = 0; c < 256; ++c) cases.push_back(std::string("a") + char(c) + "b");
  for (const std::string& text : cases) {
    EXPECT_EQ(written(text), "prefix:" + dumpJson(Json(text))) << testing::PrintToString(text);
  }
}

TEST(JsonText, NumbersMatchDumpJson) {
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{42}, std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max()}) {
    std::string out;
    jsontext::appendInteger(out, v);
    EXPECT_EQ(out, dumpJson(Json(v)));
  }
  for (double v : {0.0, -0.0, 1.0, 1.5, 0.1, 1e20, 1e-7, 123456789.125, 5e-324, 1.7976931348623157e308,
                   std::nan(""), std::numeric_limits<double>::infinity()}) {
    std::string out;
    jsontext::appendDouble(out, v);
    EXPECT_EQ(out, dumpJson(Json(v))) << v;
  }
  std::string nan;
  jsontext::appendDouble(nan, std::nan(""));
  EXPECT_EQ(nan, "null");
}

}  // namespace
}  // namespace quenra
