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

// One value after scanning into its class's destination.
struct ScannedValue {
  enum class Kind { Null, Bool, Int, Float, Text, Bytes, Time };
  Kind kind = Kind::Null;
  bool boolValue = false;
  int64_t intValue = 0;
  double floatValue = 0;
  std::string text;  // Text: exact text (decimals); Bytes: raw bytes
  TimeValue time;

  static ScannedValue null() { return {}; }
};

// The JSON value of a scanned value: binary as Base64 always; generic byte strings as their text
// when valid UTF-8, otherwise Base64; times by formatTime; SQL NULL as null.
Json convertScanned(TypeClass destination, ScannedValue value, std::string_view upperTypeName);

// A bind argument as text (what text-protocol clients send): null for JSON null, "true"/"false",
// integers exactly, doubles in their shortest exact form, strings as they are, arrays and objects
// as JSON text.
std::optional<std::string> bindArgText(const Json& arg);

}  // namespace quenra::db
