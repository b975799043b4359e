/*
 * Runs SQL through a connection handle and turns what comes back into results that own their data.
 * The handle pushes a result into a sink, first its columns and then row after row. One sink types
 * each cell by the driver's kind and fills a RowSet, the other keeps plain text for queryTextRows.
 * The drivers differ in their kind, their version query and, for PostgreSQL, in what execute
 * reports. A failed query returns only its error, not the rows read before it.
 */
#include "db/driver.h"

#include "db/value.h"

namespace quenra::db {
namespace {

// Scans rows into their columns' destinations and keeps their values in a RowSet.
class RowSetCollector : public RowSink {
 public:
  RowSetCollector(config::DatabaseKind kind, int64_t maxRows) : kind_(kind), maxRows_(maxRows) {}

  Status columns(const std::vector<RawColumn>& raw) override {
    columns_.clear();
    columns_.reserve(raw.size());
    std::vector<std::string> names;
    names.reserve(raw.size());
    for (const auto& c : raw) {
      columns_.push_back(describeColumn(kind_, c.name, c.typeName));
      names.push_back(c.name);
    }
    rows_ = RowSet(names);
    return {};
  }

  Result<bool> row(const std::vector<Cell>& cells) override {
    // The limit is checked before the row is added: with maxRows 2 the third call returns false
    // and the set keeps two rows. Zero or a negative limit reads everything.
    if (maxRows_ > 0 && int64_t(rows_.size()) >= maxRows_) return false;
    rows_.addRow();
    for (size_t i = 0; i < cells.size() && i < columns_.size(); ++i) {
      const ColumnInfo& col = columns_[i];
      auto scanned = scanCell(kind_, col, i, cells[i]);
      // The row is already in the set here, half filled, so the error has to abandon the whole
      // collector, as queryWith does.
      if (!scanned) return fail(scanned.error());
      auto stored = rows_.setValue(i, convertScannedValue(col.typeClass, *scanned, col.typeName, scratch_));
      if (!stored) return fail(stored.error());
    }
    return true;
  }

  RowSet take() { return std::move(rows_); }

 private:
  config::DatabaseKind kind_;
  int64_t maxRows_;
  std::vector<ColumnInfo> columns_;
  RowSet rows_;
  std::string scratch_;  // Base64 and time texts on their way into the set
};

// Has no row limit and ignores the type names: the text depends only on how the client delivered
// each cell, and SQL NULL stays distinct from an empty string.
class TextRowCollector : public RowSink {
 public:
  Status columns(const std::vector<RawColumn>& raw) override {
    result.columns.clear();
    for (const auto& c : raw) result.columns.push_back(c.name);
    return {};
  }
  Result<bool> row(const std::vector<Cell>& cells) override {
    auto& row = result.rows.emplace_back();
    row.reserve(cells.size());
    for (const Cell& c : cells) {
      switch (c.type) {
        case Cell::Type::Null: row.emplace_back(std::nullopt); break;
        case Cell::Type::Integer: row.emplace_back(std::to_string(c.intValue)); break;
        case Cell::Type::Float: row.emplace_back(bindArgText(Json(c.floatValue))); break;
        default: row.emplace_back(std::string(c.bytes)); break;
      }
    }
    return true;
  }
  TextRows result;
};

}  // namespace

Result<TextRows> queryTextRows(DatabaseHandle& db, const Context& ctx, std::string_view sql,
                               const std::vector<Json>& args) {
  TextRowCollector collector;
  if (auto st = db.query(ctx, sql, args, collector); !st) return fail(st.error());
  return std::move(collector.result);
}

Status BaseDriver::close() {
  db_->close();
  return {};
}

Result<ExecResult> BaseDriver::execute(const Context& ctx, std::string_view sql, const std::vector<Json>& args) {
  return db_->execute(ctx, sql, args);
}

Result<RowSet> BaseDriver::queryWith(config::DatabaseKind kind, const Context& ctx, std::string_view sql,
                                     const std::vector<Json>& args, int64_t maxRows) {
  RowSetCollector collector(kind, maxRows);
  if (auto st = db_->query(ctx, sql, args, collector); !st) return fail(st.error());
  return collector.take();
}

// Goes through query with a limit of 1, so a second row is never stored. A value that is not a
// string is written as its JSON text, so the integer 8 gives "8"; a result without rows or columns
// is an error.
Result<std::string> BaseDriver::singleText(const Context& ctx, std::string_view sql) {
  auto rows = query(ctx, sql, {}, 1);
  if (!rows) return fail(rows.error());
  if (rows->empty() || rows->keys().empty()) return fail(Error::plain("sql: no rows in result set"));
  const RowValue value = rows->value(0, 0);
  if (value.kind == RowValue::Kind::String) return std::string(value.text);
  std::string text;
  appendJson(text, value);
  return text;
}

Result<std::string> MySQLDriver::version(const Context& ctx) { return singleText(ctx, "SELECT VERSION()"); }

Result<ExecResult> PostgresDriver::execute(const Context& ctx, std::string_view sql, const std::vector<Json>& args) {
  auto result = BaseDriver::execute(ctx, sql, args);
  if (result) result->lastInsertId.reset();  // PostgreSQL has no last insert id
  return result;
}

Result<std::string> PostgresDriver::version(const Context& ctx) { return singleText(ctx, "SHOW server_version"); }

Result<std::string> SQLiteDriver::version(const Context& ctx) { return singleText(ctx, "SELECT sqlite_version()"); }

}  // namespace quenra::db
