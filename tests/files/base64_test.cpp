/*
 * Checks that base64 encoding and decoding restore the exact bytes and that the decoder reports
 * where malformed text goes wrong.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace quenra {
namespace {

TEST(Base64Test, EncodesWithPaddingAndRoundTrips) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(c.bytes), c.text);
    auto back = base64::decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64::decode(base64::encode(all)), all);
}

TEST(Base64Test, RejectsMalformedTextWithTheOffendingOffset) {
  struct Case {
    const char* text;
    size_t offset;
  };
  // An incomplete last group is reported at its start, as in "Zm9vY" at 4. "Zh==" fails at 1
  // because "h" carries nonzero bits beyond the single byte.
  const Case cases[] = {{"Zm9", 0}, {"Zm9v!A==", 4}, {"Z=9v", 1}, {"Zh==", 1}, {"Zm9vY", 4}};
  for (const auto& c : cases) {
    // 99 is no expected offset, so one left unset fails the comparison.
    size_t offset = 99;
    EXPECT_FALSE(base64::decode(c.text, &offset).has_value()) << c.text;
    EXPECT_EQ(offset, c.offset) << c.text;
  }
}

}  // namespace
}  // namespace quenra
