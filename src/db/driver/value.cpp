/*
 * Turns column values delivered by a database client into JSON-ready values, and JSON arguments
 * into bind text. A type name is first classified through a per-engine lookup table; that class
 * and the scanned value then go through convertScannedValue, which yields a RowValue whose text
 * may borrow from the scanned value or from a caller's scratch buffer. The result becomes a Json
 * object or is appended as JSON text. Because of the borrowing, a result has to be used before the
 * scratch buffer is written again or the row moves on.
 */
#include "db/driver/value.h"

#include <array>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "core/utf8.h"
#include "core/base64.h"
#include "core/json_text.h"

namespace quenra::db {
namespace {

using config::DatabaseKind;
using TypeTable = std::unordered_map<std::string_view, TypeClass>;

// Turns the class-to-names lists around into a name-to-class map. The keys are views, so the names
// must outlive the table, as the string literals passed below do. If a name were listed twice,
// emplace would keep the first class.
TypeTable makeTable(std::initializer_list<std::pair<TypeClass, std::initializer_list<std::string_view>>> lists) {
  TypeTable table;
  for (const auto& [cls, names] : lists) {
    for (std::string_view name : names) table.emplace(name, cls);
  }
  return table;
}

// Built on the first call and then shared; the language makes that initialization thread-safe. A
// name left out, such as "TIME" or "VARCHAR", ends up Generic in classifyColumnType.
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

// A kind without a table gives null, which classifyColumnType turns into Generic for every name.
const TypeTable* tableFor(DatabaseKind kind) {
  switch (kind) {
    case DatabaseKind::MySQL: return &mysqlTypes();
    case DatabaseKind::Postgres: return &postgresTypes();
    case DatabaseKind::SQLite: return &sqliteTypes();
    default: return nullptr;
  }
}

// Appends v in decimal with at least `width` digits, zero-padded; v >= 0.
void appendDigits(std::string& out, uint64_t v, int width) {
  // A uint64_t has at most 20 decimal digits and the widths used here go up to 9, so 24 bytes
  // suffice. Digits are filled in from the back, and the do-while makes 0 print as one digit
  // before padding.
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (end - p < width) *--p = '0';
  out.append(p, end);
}

// The sign is written apart so that the four digits of padding count only the year's digits: year
// -44 gives "-0044".
void appendDate(std::string& out, const TimeValue& t) {
  if (t.year < 0) out += '-';
  appendDigits(out, uint64_t(t.year < 0 ? -t.year : t.year), 4);
  out += '-';
  appendDigits(out, uint64_t(t.month), 2);
  out += '-';
  appendDigits(out, uint64_t(t.day), 2);
}

void appendClock(std::string& out, const TimeValue& t) {
  appendDigits(out, uint64_t(t.hour), 2);
  out += ':';
  appendDigits(out, uint64_t(t.minute), 2);
  out += ':';
  appendDigits(out, uint64_t(t.second), 2);
}

// ".25" for 250000000 ns: nine digits without their trailing zeros; nothing for a whole second.
void appendFraction(std::string& out, int nanosecond) {
  // Zero has to leave here, since the loop below would divide it by ten forever. For 5000000 the
  // loop strips six zeros, leaving 5 with digits at 3, and the padding makes it ".005".
  if (nanosecond <= 0) return;
  int digits = 9;
  while (nanosecond % 10 == 0) nanosecond /= 10, --digits;
  out += '.';
  appendDigits(out, uint64_t(nanosecond), digits);
}

void appendZone(std::string& out, int offsetSeconds) {
  if (offsetSeconds == 0) {
    out += 'Z';
    return;
  }
  out += offsetSeconds < 0 ? '-' : '+';
  // Dividing the absolute value keeps hours and minutes non-negative: -12600 seconds is 210
  // minutes, printed as "-03:30". Seconds beyond a whole minute are dropped.
  int minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  appendDigits(out, uint64_t(minutes / 60), 2);
  out += ':';
  appendDigits(out, uint64_t(minutes % 60), 2);
}

// JSON has no NaN or infinities: those come back as the texts PostgreSQL writes for them.
RowValue floatRowValue(double v) {
  if (std::isnan(v)) return RowValue::string("NaN");
  if (std::isinf(v)) return RowValue::string(v > 0 ? "Infinity" : "-Infinity");
  return RowValue::real(v);
}

// The result points into scratch, so it holds only until scratch is next changed or destroyed.
RowValue base64Of(std::string_view bytes, std::string& scratch) {
  scratch.clear();
  base64::appendEncoded(scratch, bytes);
  return RowValue::string(scratch);
}

}  // namespace

TypeClass classifyColumnType(DatabaseKind kind, std::string_view upperTypeName) {
  const TypeTable* table = tableFor(kind);
  if (table == nullptr) return TypeClass::Generic;
  std::string_view name = upperTypeName;
  constexpr std::string_view kUnsigned = "UNSIGNED ";
  // "UNSIGNED INT" is looked up as "INT" and becomes Integer. "UNSIGNED BIGINT" keeps its full
  // name, which is in no table, and so becomes Generic.
  if (name.substr(0, kUnsigned.size()) == kUnsigned && name != "UNSIGNED BIGINT") name.remove_prefix(kUnsigned.size());
  auto it = table->find(name);
  return it == table->end() ? TypeClass::Generic : it->second;
}

// The names are compared exactly, so the caller must pass them upper-cased. "DATE" drops clock and
// zone, and "TIME" drops date, fraction and zone; "DATETIME" takes the long form, as in
// 2024-03-09T14:05:00.25Z.
void appendTime(std::string& out, std::string_view upperTypeName, const TimeValue& t) {
  if (upperTypeName == "DATE") return appendDate(out, t);
  if (upperTypeName == "TIME") return appendClock(out, t);
  appendDate(out, t);
  out += 'T';
  appendClock(out, t);
  appendFraction(out, t.nanosecond);
  appendZone(out, t.offsetSeconds);
}

std::string formatTime(std::string_view upperTypeName, const TimeValue& t) {
  std::string out;
  appendTime(out, upperTypeName, t);
  return out;
}

Json toJson(const RowValue& value) {
  switch (value.kind) {
    case RowValue::Kind::Null: return nullptr;
    case RowValue::Kind::Bool: return value.boolValue;
    case RowValue::Kind::Int: return value.intValue;
    case RowValue::Kind::Float: return value.floatValue;
    // Copies the borrowed text, so the Json stays valid after the row or scratch buffer is gone.
    case RowValue::Kind::String: return std::string(value.text);
  }
  return nullptr;
}

// Writes straight into out without building a Json first. A change to how toJson maps a kind has
// to be made here too, or the two outputs drift apart.
void appendJson(std::string& out, const RowValue& value) {
  switch (value.kind) {
    case RowValue::Kind::Null: out += "null"; return;
    case RowValue::Kind::Bool: out += value.boolValue ? "true" : "false"; return;
    case RowValue::Kind::Int: jsontext::appendInteger(out, value.intValue); return;
    case RowValue::Kind::Float: jsontext::appendDouble(out, value.floatValue); return;
    case RowValue::Kind::String: jsontext::appendString(out, value.text); return;
  }
}

// The kind of the scanned value picks the conversion; the destination class matters only for
// Bytes, and the type name only for Time. The scratch buffer is left untouched for the other kinds
// and for bytes returned as text.
RowValue convertScannedValue(TypeClass destination, const ScannedValue& value, std::string_view upperTypeName,
                             std::string& scratch) {
  using Kind = ScannedValue::Kind;
  switch (value.kind) {
    case Kind::Null: return RowValue::null();
    case Kind::Bool: return RowValue::boolean(value.boolValue);
    case Kind::Int: return RowValue::integer(value.intValue);
    case Kind::Float: return floatRowValue(value.floatValue);
    case Kind::Text: return RowValue::string(value.text());
    case Kind::Time:
      scratch.clear();
      appendTime(scratch, upperTypeName, value.time);
      return RowValue::string(scratch);
    case Kind::Bytes:
      // Binary columns skip the UTF-8 test, so their encoding does not depend on the content: the
      // bytes "abc" are "YWJj" from a BLOB but "abc" from a Generic column.
      if (destination != TypeClass::Binary && utf8::isValid(value.text())) return RowValue::string(value.text());
      return base64Of(value.text(), scratch);
  }
  return RowValue::null();
}

// The buffer may be local because toJson copies the text before it is destroyed.
Json convertScanned(TypeClass destination, const ScannedValue& value, std::string_view upperTypeName) {
  std::string scratch;
  return toJson(convertScannedValue(destination, value, upperTypeName, scratch));
}

std::optional<std::string> bindArgText(const Json& arg) {
  switch (arg.type()) {
    case Json::value_t::null: return std::nullopt;
    case Json::value_t::boolean: return arg.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return std::to_string(arg.get<int64_t>());
    // Unsigned values have their own case because those above the signed 64-bit maximum would not
    // survive the int64_t read above.
    case Json::value_t::number_unsigned: return std::to_string(arg.get<uint64_t>());
    case Json::value_t::number_float: {
      char buf[64];
      // Without a precision, to_chars writes the shortest text that reads back as the same double,
      // so 0.1 gives "0.1".
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, arg.get<double>());
      return ec == std::errc() ? std::string(buf, end) : std::to_string(arg.get<double>());
    }
    case Json::value_t::string: return arg.get<std::string>();
    default: return arg.dump();
  }
}

}  // namespace quenra::db
