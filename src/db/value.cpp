/*
 * Sorts column type names into classes for each database engine, turns scanned values into JSON,
 * and turns JSON arguments into bind text. classifyColumnType looks a name up in the engine's
 * table, and the resulting class comes back to convertScanned as the destination, where it decides
 * how raw bytes are written. Times go through formatTime, which joins the small date, clock,
 * fraction and zone formatters. The tables are built on first use and not changed afterwards.
 */
#include "db/value.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <unordered_map>

#include "core/utf8.h"
#include "core/base64.h"

namespace quenra::db {
namespace {

using config::DatabaseKind;
using TypeTable = std::unordered_map<std::string_view, TypeClass>;

// The keys are views, so the names must outlive the table; the string literals passed in below do.
// If a name were listed twice, emplace would keep the class given first.
TypeTable makeTable(std::initializer_list<std::pair<TypeClass, std::initializer_list<std::string_view>>> lists) {
  TypeTable table;
  for (const auto& [cls, names] : lists) {
    for (std::string_view name : names) table.emplace(name, cls);
  }
  return table;
}

const TypeTable& mysqlTypes() {
  static const TypeTable table = makeTable({
      {TypeClass::Binary, {"BINARY", "VARBINARY", "BLOB", "TINYBLOB", "MEDIUMBLOB", "LONGBLOB"}},
      {TypeClass::Decimal, {"DECIMAL", "NUMERIC"}},
      {TypeClass::Integer, {"TINYINT", "SMALLINT", "MEDIUMINT", "INT", "BIGINT", "YEAR"}},
      {TypeClass::Float, {"FLOAT", "DOUBLE"}},
      {TypeClass::Boolean, {"BOOLEAN"}},
      {TypeClass::Time, {"DATE", "DATETIME", "TIMESTAMP"}},
  });
  return table;
}

// Unlike the SQLite table, this one and the MySQL one have no "TIME" entry, so such a column is
// classified as Generic.
const TypeTable& postgresTypes() {
  static const TypeTable table = makeTable({
      {TypeClass::Binary, {"BYTEA"}},
      {TypeClass::Decimal, {"NUMERIC", "DECIMAL"}},
      {TypeClass::Integer,
       {"INT2", "INT4", "INT8", "SMALLINT", "INTEGER", "BIGINT", "SMALLSERIAL", "SERIAL", "BIGSERIAL", "OID"}},
      {TypeClass::Float, {"FLOAT4", "FLOAT8", "REAL", "DOUBLE PRECISION"}},
      {TypeClass::Boolean, {"BOOL"}},
      {TypeClass::Time, {"TIMESTAMP", "TIMESTAMPTZ", "DATE"}},
  });
  return table;
}

const TypeTable& sqliteTypes() {
  static const TypeTable table = makeTable({
      {TypeClass::Binary, {"BLOB"}},
      {TypeClass::Decimal, {"NUMERIC", "DECIMAL"}},
      {TypeClass::Integer, {"INTEGER", "INT", "BIGINT", "SMALLINT", "TINYINT", "MEDIUMINT", "INT2", "INT8"}},
      {TypeClass::Float, {"REAL", "FLOAT", "DOUBLE"}},
      {TypeClass::Boolean, {"BOOLEAN", "BOOL"}},
      {TypeClass::Time, {"DATE", "TIME", "DATETIME", "TIMESTAMP"}},
  });
  return table;
}

const TypeTable* tableFor(DatabaseKind kind) {
  switch (kind) {
    case DatabaseKind::MySQL: return &mysqlTypes();
    case DatabaseKind::Postgres: return &postgresTypes();
    case DatabaseKind::SQLite: return &sqliteTypes();
    // An engine without a table makes classifyColumnType answer Generic for each name.
    default: return nullptr;
  }
}

std::string formatYear(int64_t year) {
  char buf[32];
  // Negative years get their own format because a width of 4 counts the minus sign: -44 would
  // print as "-044", while here it becomes "-0044".
  if (year < 0) {
    std::snprintf(buf, sizeof buf, "-%04lld", static_cast<long long>(-year));
  } else {
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
  }
  return buf;
}

std::string formatDate(const TimeValue& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "-%02d-%02d", t.month, t.day);
  return formatYear(t.year) + buf;
}

std::string formatClock(const TimeValue& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return buf;
}

std::string formatFraction(int nanosecond) {
  if (nanosecond <= 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09d", nanosecond);
  // The value is above zero here, so at least one digit is not '0' and the trimming loop stops
  // before it reaches the dot: 120000000 becomes ".120000000" and then ".12".
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  return s;
}

// The sign is taken off first so that the division and remainder work on a positive number. 20700
// seconds are 345 minutes and give "+05:45"; seconds beyond a whole minute are dropped.
std::string formatZone(int offsetSeconds) {
  if (offsetSeconds == 0) return "Z";
  char sign = offsetSeconds < 0 ? '-' : '+';
  int minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, minutes / 60, minutes % 60);
  return buf;
}

Json bytesAsText(std::string bytes) {
  // JSON strings hold UTF-8, so other bytes have to be encoded. Nothing in the result tells a
  // reader which of the two forms was chosen.
  if (utf8::isValid(bytes)) return Json(std::move(bytes));
  return base64::encode(bytes);
}

}  // namespace

TypeClass classifyColumnType(DatabaseKind kind, std::string_view upperTypeName) {
  const TypeTable* table = tableFor(kind);
  if (table == nullptr) return TypeClass::Generic;
  std::string_view name = upperTypeName;
  constexpr std::string_view kUnsigned = "UNSIGNED ";
  // "UNSIGNED INT" loses nine characters and is found as INT. "UNSIGNED BIGINT" keeps its prefix,
  // matches no entry and ends up Generic. Names match only as a whole, so one with a length or
  // precision attached is Generic too.
  if (name.substr(0, kUnsigned.size()) == kUnsigned && name != "UNSIGNED BIGINT") name.remove_prefix(kUnsigned.size());
  auto it = table->find(name);
  return it == table->end() ? TypeClass::Generic : it->second;
}

std::string formatTime(std::string_view upperTypeName, const TimeValue& t) {
  if (upperTypeName == "DATE") return formatDate(t);
  if (upperTypeName == "TIME") return formatClock(t);
  // Only this form carries the fraction and the zone, for example "2024-03-09T14:05:00.5+02:00"
  // for 500000000 nanoseconds and an offset of 7200 seconds.
  return formatDate(t) + "T" + formatClock(t) + formatFraction(t.nanosecond) + formatZone(t.offsetSeconds);
}

// The kind of the value picks the conversion. The destination matters only for Bytes and the type
// name only for Time. The value is taken by value so that its text can be moved into the result.
Json convertScanned(TypeClass destination, ScannedValue value, std::string_view upperTypeName) {
  using Kind = ScannedValue::Kind;
  switch (value.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return value.boolValue;
    case Kind::Int: return value.intValue;
    case Kind::Float: return value.floatValue;
    case Kind::Text: return std::move(value.text);
    case Kind::Time: return formatTime(upperTypeName, value.time);
    case Kind::Bytes:
      if (destination == TypeClass::Binary) return base64::encode(value.text);
      return bytesAsText(std::move(value.text));
  }
  return nullptr;
}

std::optional<std::string> bindArgText(const Json& arg) {
  switch (arg.type()) {
    case Json::value_t::null: return std::nullopt;
    case Json::value_t::boolean: return arg.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return std::to_string(arg.get<int64_t>());
    // Kept apart from signed integers so that values above the int64_t maximum, such as
    // 18446744073709551615, come out exactly.
    case Json::value_t::number_unsigned: return std::to_string(arg.get<uint64_t>());
    case Json::value_t::number_float: {
      char buf[64];
      // to_chars without a precision writes the shortest text that reads back as the same double,
      // so 0.1 stays "0.1".
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, arg.get<double>());
      return ec == std::errc() ? std::string(buf, end) : std::to_string(arg.get<double>());
    }
    case Json::value_t::string: return arg.get<std::string>();
    default: return arg.dump();
  }
}

}  // namespace quenra::db
