/*
 * Checks that parseJson accepts exactly one complete JSON value and turns anything else into an
 * error with readable text, and that dumpJson writes compact text with sorted keys. Many cases
 * send text through both functions, so a value damaged on the way in shows up in what is written.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace quenra {
namespace {

TEST(ParseJson, RejectsTextThatIsNotOneJsonValue) {
  const std::string cases[] = {
      "",
      "   \n\t ",
      "\xef\xbb\xbf{}",
      "\xef\xbb\xbf",
      "{",
      "{} {}",
      "{\"a\":1,}",
      "// comment\n{}",
      "{\"a\":\"\xff\"}",
      "nul",
  };
  for (const auto& text : cases) {
    auto r = parseJson(text);
    ASSERT_FALSE(r) << testing::PrintToString(text);
    EXPECT_FALSE(r.error().text().empty()) << testing::PrintToString(text);
    // The JSON library starts its exception messages with this tag; the parser's error text must
    // not pass it on to readers.
    EXPECT_EQ(r.error().text().find("[json.exception"), std::string::npos) << r.error().text();
  }
}

TEST(ParseJson, ByteOrderMarkGivesAReadableReason) {
  auto r = parseJson("\xef\xbb\xbf{\"a\":1}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("looking for beginning of value"), std::string::npos) << r.error().text();
}

TEST(ParseJson, AcceptsValuesWithSurroundingWhiteSpace) {
  struct Case {
    std::string text;
    std::string dumped;
  };
  const Case cases[] = {
      {"{}", "{}"},
      {" \n{ \"b\": [1, 2.5, true, null], \"a\": \"x\" }\n", R"({"a":"x","b":[1,2.5,true,null]})"},
      {"[]", "[]"},
      {"\"\\u00e9\"", "\"\xc3\xa9\""},
      {"0", "0"},
  };
  for (const auto& c : cases) {
    auto r = parseJson(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(dumpJson(*r), c.dumped);
  }
}

TEST(ParseJson, SixtyFourBitIntegersSurviveExactly) {
  const std::string cases[] = {
      std::to_string(std::numeric_limits<int64_t>::min()),
      std::to_string(std::numeric_limits<int64_t>::max()),
      std::to_string(std::numeric_limits<uint64_t>::max()),
      "9007199254740993",  // 2^53 + 1: lost by a double
      "-9007199254740993",
  };
  for (const auto& number : cases) {
    auto r = parseJson("{\"n\":" + number + "}");
    ASSERT_TRUE(r) << number;
    EXPECT_EQ(dumpJson(*r), "{\"n\":" + number + "}");
  }
  auto max = parseJson(std::to_string(std::numeric_limits<uint64_t>::max()));
  ASSERT_TRUE(max);
  // Reads the number back through its C++ type, in case the text survived but the stored value did
  // not.
  EXPECT_EQ(max->get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  auto min = parseJson(std::to_string(std::numeric_limits<int64_t>::min()));
  ASSERT_TRUE(min);
  EXPECT_EQ(min->get<int64_t>(), std::numeric_limits<int64_t>::min());
}

TEST(DumpJson, InvalidUtf8BecomesReplacementCharacter) {
  // Bad bytes stand both in a value and in a key, the latter a two-byte sequence cut short, since
  // either place could spoil the output.
  Json v = {{"text", "ok \xff\xfe end"}, {"k\xc3", 1}};
  std::string out;
  // By default the library throws when it writes invalid UTF-8. dumpJson must substitute U+FFFD,
  // the bytes ef bf bd, instead.
  ASSERT_NO_THROW(out = dumpJson(v));
  EXPECT_NE(out.find("ok \xef\xbf\xbd"), std::string::npos) << out;
  EXPECT_EQ(out.find('\xff'), std::string::npos);
  EXPECT_TRUE(parseJson(out)) << "the written text must parse again";
}

TEST(DumpJson, CompactSortedAndNotAsciiEscaped) {
  Json v = {{"z", 1}, {"a", {{"y", "\xe6\x97\xa5"}, {"b", Json::array()}}}, {"m", Json::object()}};
  EXPECT_EQ(dumpJson(v), "{\"a\":{\"b\":[],\"y\":\"\xe6\x97\xa5\"},\"m\":{},\"z\":1}");
  EXPECT_EQ(dumpJson(Json("line\nbreak \"q\" \x01")), R"("line\nbreak \"q\" \u0001")");
}

}  // namespace
}  // namespace quenra
