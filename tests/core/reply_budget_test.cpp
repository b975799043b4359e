#include "core/reply_budget.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json.h"

namespace quenra {
namespace {

// The cost must cover the value written as JSON plus the same text written again as a JSON string.
TEST(ReplyBudget, CostCoversTheJsonAndItsEscapedCopy) {
  const Json values[] = {
      Json::object(),
      Json{{"path", "/a/\"b\"\\c"}, {"n", 3}},
      Json::array({"x", "y\nz", 1.5}),
  };
  for (const Json& value : values) {
    std::string text = dumpJson(value);
    std::string asString = dumpJson(Json(text));
    EXPECT_EQ(replyCostOfJson(text), text.size() + asString.size() - 2) << text;
  }
}

TEST(ReplyBudget, DefaultLeavesRoomForTheEnvelope) {
  EXPECT_GE(replyBudgetBytes(), kMinReplyBudgetBytes);
  EXPECT_LT(structuredOutputBudget(), replyBudgetBytes());
}

// A text's cost, counted from its bytes, is what its JSON string costs once written.
TEST(ReplyBudget, TextCostIsWhatItsJsonStringCosts) {
  const std::string texts[] = {"",
                               "plain text longer than eight bytes",
                               "\"quoted\" \\ back",
                               "line\nbreak\ttab\r\b\f",
                               std::string("nul \0 bell \a \x1f", 15),
                               "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                               "\x7f",
                               "bad \xff\xfe bytes, \xC3 cut, \xED\xA0\x80 surrogate"};
  for (const auto& t : texts) {
    const std::string written = dumpJson(Json(t));
    EXPECT_EQ(replyCostOfText(t), replyCostOfJson(written)) << written;
    EXPECT_EQ(jsonStringSize(t).bytes, written.size()) << written;
  }
}

TEST(ReplyBudget, HeadsAndTailsFitTheCostOnCharacterBoundaries) {
  const std::string text = "ab\"\xC3\xA9\n\xF0\x9F\x98\x80z";  // a b " é \n 😀 z
  auto inside = [](std::string_view s) { return replyCostOfText(s) - kReplyCostOfQuotes; };
  for (size_t cost = 0; cost <= inside(text) + 2; ++cost) {
    size_t head = headWithinCost(text, cost);
    size_t tail = tailWithinCost(text, cost);
    EXPECT_LE(inside(std::string_view(text).substr(0, head)), cost);
    EXPECT_LE(inside(std::string_view(text).substr(tail)), cost);
    for (size_t cut : {head, tail}) {
      EXPECT_TRUE(cut == text.size() || (static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) << cost;
    }
    // Nothing more would have fitted.
    if (head < text.size()) {
      size_t next = head + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      EXPECT_GT(inside(std::string_view(text).substr(0, next)), cost);
    }
    if (tail > 0) {
      size_t previous = tail - 1;
      while (previous > 0 && (static_cast<unsigned char>(text[previous]) & 0xC0) == 0x80) --previous;
      EXPECT_GT(inside(std::string_view(text).substr(previous)), cost);
    }
  }
  EXPECT_EQ(headWithinCost(text, 1000), text.size());
  EXPECT_EQ(tailWithinCost(text, 1000), 0u);
  EXPECT_EQ(headWithinCost(text, 4), 2u);   // "ab"
  EXPECT_EQ(tailWithinCost(text, 9), 10u);  // 😀 costs 8 and z 2: only "z" fits
  const std::string euro = "ab\xe2\x82\xac" "cd";
  EXPECT_EQ(headWithinCost(euro, inside("ab\xe2\x82\xac")), 5u);
  EXPECT_EQ(headWithinCost(euro, inside("ab\xe2\x82\xac") - 1), 2u);
  // An invalid byte costs what its U+FFFD costs.
  EXPECT_EQ(headWithinCost("a\xff" "b", 4), 1u);
  EXPECT_EQ(headWithinCost("a\xff" "b", 8), 2u);
}

TEST(ReplyBudget, RoomAndListsAreCountedAsTheyAreWritten) {
  EXPECT_EQ(replyRoomFor({}), structuredOutputBudget());
  EXPECT_EQ(replyRoomFor({"a\"b", ""}), structuredOutputBudget() - replyCostOfText("a\"b") - kReplyCostOfQuotes);
  const std::vector<std::string> texts = {"/a", "/b\"c", "/d"};
  // ["/a","/b\"c","/d"] with one comma per element counted: each element costs its string and 2
  const size_t first = replyCostOfText("/a") + 2, second = first + replyCostOfText("/b\"c") + 2;
  EXPECT_EQ(stringsWithinCost(texts, first - 1), 0u);
  EXPECT_EQ(stringsWithinCost(texts, first), 1u);
  EXPECT_EQ(stringsWithinCost(texts, second), 2u);
  EXPECT_EQ(stringsWithinCost(texts, 1000), 3u);
}

}  // namespace
}  // namespace quenra
