#pragma once

// Scanning of raw column values, as each client library delivers them, into the destination of
// the column's type class.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "db/driver/value.h"

namespace quenra::db {

// A raw value as the client delivered it. Text and Blob views point into the client's buffers and
// are valid only while the row is being read.
struct Cell {
  enum class Type { Null, Integer, Float, Text, Blob };
  Type type = Type::Null;
  int64_t intValue = 0;
  double floatValue = 0;
  std::string_view bytes;

  static Cell null() { return {}; }
  static Cell integer(int64_t v) { return {Type::Integer, v, 0, {}}; }
  static Cell real(double v) { return {Type::Float, 0, v, {}}; }
  static Cell text(std::string_view v) { return {Type::Text, 0, 0, v}; }
  static Cell blob(std::string_view v) { return {Type::Blob, 0, 0, v}; }
};

struct ColumnInfo {
  std::string name;
  std::string typeName;  // upper-cased, as the client reports it
  TypeClass typeClass = TypeClass::Generic;
};

// Names the type and class of each column for the engine.
ColumnInfo describeColumn(config::DatabaseKind kind, std::string name, std::string upperTypeName);

// Scans one raw value into its column's destination; a value the destination cannot hold (text
// that is no number in an integer column, say) is an error naming the column.
Result<ScannedValue> scanCell(config::DatabaseKind kind, const ColumnInfo& column, size_t columnIndex,
                              const Cell& cell);

// Time texts of each engine, exposed for tests. Empty result on text that is no such time.
bool parsePostgresTime(std::string_view text, TimeValue& out);
bool parseMySQLTime(std::string_view text, TimeValue& out);
bool parseSQLiteTime(std::string_view text, TimeValue& out);
// Seconds since 1970-01-01T00:00:00Z as a UTC time.
TimeValue timeFromUnixSeconds(int64_t seconds, int nanosecond = 0);

}  // namespace quenra::db
