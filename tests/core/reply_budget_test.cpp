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

}  // namespace
}  // namespace quenra
