#pragma once

// Column type classes and the conversion of scanned column values into JSON values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/json.h"

namespace quenra::db {

// Where a column's values are scanned to, chosen from the column's database type name.
enum class TypeClass { Boolean, Integer, Float, Time, Binary, Decimal, Generic };

// The class of a column of the given engine by its upper-cased type name. "UNSIGNED X" is looked
// up as X, except "UNSIGNED BIGINT", whose values may not fit a signed 64-bit integer.
TypeClass classifyColumnType(config::DatabaseKind kind, std::string_view upperTypeName);

// A point in time as the client delivered it: wall-clock fields plus the zone offset they are in.
struct TimeValue {
  int64_t year = 1;  // astronomical numbering: 0 is 1 BC
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int offsetSeconds = 0;  // east of UTC; 0 prints as "Z"
};

// "DATE": 2024-03-09; "TIME": 14:05:00; anything else RFC 3339 with up to nine fraction digits
// (trailing zeros dropped) and "Z" or a signed hours:minutes offset.
std::string formatTime(std::string_view upperTypeName, const TimeValue& t);
void appendTime(std::string& out, std::string_view upperTypeName, const TimeValue& t);

// One value after scanning into its class's destination.
struct ScannedValue {
  enum class Kind { Null, Bool, Int, Float, Text, Bytes, Time };
  Kind kind = Kind::Null;
  bool boolValue = false;
  int64_t intValue = 0;
  double floatValue = 0;
  TimeValue time;
  // Text (exact text, as of decimals) and Bytes (raw bytes): the bytes as the client delivered
  // them, valid only while the row is being read; or, when scanning had to make the text (a
  // number read into a decimal column), that text.
  std::string_view clientBytes;
  std::optional<std::string> madeText;

  std::string_view text() const { return madeText ? std::string_view(*madeText) : clientBytes; }
  static ScannedValue null() { return {}; }
};

// A value of a row as it appears in JSON: null, a boolean, a signed 64-bit integer, a double or a
// string. The text of a string is borrowed: from the scanned value or from the buffer the
// conversion wrote it to.
struct RowValue {
  enum class Kind : uint8_t { Null, Bool, Int, Float, String };
  Kind kind = Kind::Null;
  bool boolValue = false;
  int64_t intValue = 0;
  double floatValue = 0;
  std::string_view text;

  static RowValue null() { return {}; }
  static RowValue boolean(bool b) { return {Kind::Bool, b, 0, 0, {}}; }
  static RowValue integer(int64_t i) { return {Kind::Int, false, i, 0, {}}; }
  static RowValue real(double d) { return {Kind::Float, false, 0, d, {}}; }
  static RowValue string(std::string_view s) { return {Kind::String, false, 0, 0, s}; }
};

Json toJson(const RowValue& value);
// The value's compact JSON text, byte for byte as dumpJson writes toJson(value).
void appendJson(std::string& out, const RowValue& value);

// The row value of a scanned value: binary as Base64 always; generic byte strings as their text
// when valid UTF-8, otherwise Base64; times by formatTime; SQL NULL as null; a float NaN or
// infinity as the text "NaN", "Infinity" or "-Infinity". Text that has to be
// made (Base64, times) is written to `scratch`, which the result then borrows from.
RowValue convertScannedValue(TypeClass destination, const ScannedValue& value, std::string_view upperTypeName,
                             std::string& scratch);

// The same as a JSON value.
Json convertScanned(TypeClass destination, const ScannedValue& value, std::string_view upperTypeName);

// A bind argument as text (what text-protocol clients send): null for JSON null, "true"/"false",
// integers exactly, doubles in their shortest exact form, strings as they are, arrays and objects
// as JSON text.
std::optional<std::string> bindArgText(const Json& arg);

}  // namespace quenra::db
