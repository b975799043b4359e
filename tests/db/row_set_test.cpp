// RowSet: repeated column names, key order, truncation, large values, and JSON text that equals the
// general writer's output for the same objects.

#include <gtest/gtest.h>

#include "db/driver/row_set.h"

namespace quenra::db {
namespace {

std::string jsonText(const RowSet& rows) {
  std::string text;
  rows.appendJsonArray(text);
  return text;
}

// Builds the same array by the general route, through Json objects and later dumpJson. Comparing
// it with jsonText checks the direct writer against an independent result.
Json asObjects(const RowSet& rows) {
  Json out = Json::array();
  for (auto& object : rows.objects()) out.push_back(std::move(object));
  return out;
}

TEST(RowSet, LaterColumnOfANameWinsAndKeysAreSorted) {
  RowSet rows({"b", "a", "b", "Z", "\xc3\xa9"});
  // Five columns give four keys because b occurs twice. The order is by unsigned byte: Z (0x5A)
  // comes before a (0x61), and the two-byte UTF-8 name starting with 0xC3 comes last.
  EXPECT_EQ(rows.keys(), (std::vector<std::string>{"Z", "a", "b", "\xc3\xa9"}));
  // setValue takes only a column index and writes to the newest row, so addRow has to come first.
  rows.addRow();
  ASSERT_TRUE(rows.setValue(0, RowValue::integer(1)));
  ASSERT_TRUE(rows.setValue(1, RowValue::string("first")));
  ASSERT_TRUE(rows.setValue(2, RowValue::integer(2)));
  ASSERT_TRUE(rows.setValue(3, RowValue::boolean(true)));
  // column 4 left unset: null
  EXPECT_EQ(rows.row(0), Json({{"Z", true}, {"a", "first"}, {"b", 2}, {"\xc3\xa9", nullptr}}));
  ASSERT_TRUE(rows.find(0, "b"));
  EXPECT_EQ(rows.find(0, "b")->intValue, 2);
  EXPECT_FALSE(rows.find(0, "missing"));
  EXPECT_EQ(jsonText(rows), dumpJson(asObjects(rows)));
}

TEST(RowSet, TextIsCopiedAndSurvivesAMoveAcrossManyBlocks) {
  RowSet rows({"id", "text"});
  std::string big(200000, 'x');
  for (int i = 0; i < 3000; ++i) {
    // Rows 7, 1007 and 2007 get the 200000-byte text. The others carry quotes, a newline and a
    // multi-byte character, so the JSON comparison below also covers escaping.
    std::string text = i % 1000 == 7 ? big : "value \"" + std::to_string(i) + "\"\n\xe2\x82\xac";
    rows.addRow();
    ASSERT_TRUE(rows.setValue(0, RowValue::integer(i)));
    ASSERT_TRUE(rows.setValue(1, RowValue::string(text)));
    text.assign(text.size(), '?');  // the set must hold its own copy
  }
  RowSet moved = std::move(rows);
  ASSERT_EQ(moved.size(), 3000u);
  EXPECT_EQ(moved.find(2999, "text")->text, "value \"2999\"\n\xe2\x82\xac");
  EXPECT_EQ(moved.find(1007, "text")->text, big);
  EXPECT_EQ(jsonText(moved), dumpJson(asObjects(moved)));
}

TEST(RowSet, TruncateKeepsTheFirstRowsAndEmptyCasesWriteValidJson) {
  RowSet rows({"n"});
  for (int i = 0; i < 5; ++i) {
    rows.addRow();
    // Halves are exact in binary floating point, so the expected text has no rounding digits.
    ASSERT_TRUE(rows.setValue(0, RowValue::real(i + 0.5)));
  }
  rows.truncate(2);
  EXPECT_EQ(jsonText(rows), R"([{"n":0.5},{"n":1.5}])");
  // A limit above the current size leaves the two rows alone; it does not add rows.
  rows.truncate(10);
  EXPECT_EQ(rows.size(), 2u);

  RowSet noColumns(std::vector<std::string>{});
  noColumns.addRow();
  // A row without columns still counts as a row and becomes an empty object, unlike a set without
  // rows.
  EXPECT_EQ(jsonText(noColumns), "[{}]");
  EXPECT_EQ(jsonText(RowSet()), "[]");
}

TEST(RowValue, ConversionsWriteTheSameTextAsTheirJsonValues) {
  std::string scratch;
  ScannedValue bytes;
  bytes.kind = ScannedValue::Kind::Bytes;
  // The length is given because the first byte is zero; without it the view would end there and be
  // empty.
  bytes.clientBytes = std::string_view("\x00\xff", 2);
  ScannedValue time;
  time.kind = ScannedValue::Kind::Time;
  // The last two fields are nanoseconds and the UTC offset in seconds: 250000000 becomes .25 and
  // 3600 becomes +01:00 in the text expected below.
  time.time = TimeValue{2024, 3, 9, 14, 5, 0, 250000000, 3600};
  for (const auto& [cls, value, type] : {std::tuple{TypeClass::Binary, bytes, "BYTEA"},
                                          std::tuple{TypeClass::Generic, bytes, "BLOB"},
                                          std::tuple{TypeClass::Time, time, "TIMESTAMPTZ"},
                                          std::tuple{TypeClass::Time, time, "DATE"}}) {
    RowValue converted = convertScannedValue(cls, value, type, scratch);
    std::string text;
    appendJson(text, converted);
    EXPECT_EQ(text, dumpJson(convertScanned(cls, value, type))) << type;
  }
  EXPECT_EQ(convertScanned(TypeClass::Time, time, "TIMESTAMPTZ"), "2024-03-09T14:05:00.25+01:00");
  // Binary values become padded base64: the bytes 00 FF split into the six-bit groups 0, 15 and
  // 60, which are A, P and 8, plus one padding sign.
  EXPECT_EQ(convertScanned(TypeClass::Binary, bytes, "BYTEA"), "AP8=");
}

}  // namespace
}  // namespace quenra::db
