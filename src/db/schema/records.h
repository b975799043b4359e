#pragma once

// What schema introspection returns: the tables of a schema, and one table's columns, secondary
// indexes and foreign keys. The records live in their own namespace because the drivers already
// have a ColumnInfo of their own (a result column's type class).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/record.h"

namespace quenra::db::catalog {

struct TableInfo {
  std::string name;
  std::optional<int64_t> rowCount;  // an estimate on PostgreSQL and MySQL, exact on SQLite

  bool operator==(const TableInfo&) const = default;
};

struct ColumnInfo {
  std::string name;
  std::string dataType;  // as the catalogue states it
  bool isNullable = false;
  std::optional<std::string> defaultValue;
  bool isPrimaryKey = false;

  bool operator==(const ColumnInfo&) const = default;
};

struct IndexInfo {
  std::string name;
  // Empty when the catalogue names no column (an index on expressions only): the output schema
  // wants an array here, never null.
  std::vector<std::string> columns;
  bool isUnique = false;

  bool operator==(const IndexInfo&) const = default;
};

struct ForeignKeyInfo {
  std::string column;
  std::string referencedTable;
  std::string referencedColumn;  // empty when the reference is implicitly the primary key

  bool operator==(const ForeignKeyInfo&) const = default;
};

// No columns means the table was not found.
struct TableSchema {
  std::vector<ColumnInfo> columns;
  std::vector<IndexInfo> indexes;           // the primary key's own index is never listed
  std::vector<ForeignKeyInfo> foreignKeys;  // one entry per referencing column

  bool operator==(const TableSchema&) const = default;
};

}  // namespace quenra::db::catalog

template <>
struct quenra::record::Describe<quenra::db::catalog::TableInfo> {
  using T = quenra::db::catalog::TableInfo;
  static constexpr auto fields = std::tuple{field("name", &T::name), field("row_count", &T::rowCount)};
};

template <>
struct quenra::record::Describe<quenra::db::catalog::ColumnInfo> {
  using T = quenra::db::catalog::ColumnInfo;
  static constexpr auto fields =
      std::tuple{field("name", &T::name), field("data_type", &T::dataType), field("is_nullable", &T::isNullable),
                 field("default", &T::defaultValue), field("is_primary_key", &T::isPrimaryKey)};
};

template <>
struct quenra::record::Describe<quenra::db::catalog::IndexInfo> {
  using T = quenra::db::catalog::IndexInfo;
  static constexpr auto fields =
      std::tuple{field("name", &T::name), field("columns", &T::columns), field("is_unique", &T::isUnique)};
};

template <>
struct quenra::record::Describe<quenra::db::catalog::ForeignKeyInfo> {
  using T = quenra::db::catalog::ForeignKeyInfo;
  static constexpr auto fields = std::tuple{field("column", &T::column), field("referenced_table", &T::referencedTable),
                                            field("referenced_column", &T::referencedColumn)};
};

template <>
struct quenra::record::Describe<quenra::db::catalog::TableSchema> {
  using T = quenra::db::catalog::TableSchema;
  static constexpr auto fields = std::tuple{field("columns", &T::columns), fieldOmitEmpty("indexes", &T::indexes),
                                            fieldOmitEmpty("foreign_keys", &T::foreignKeys)};
};
