#include "db/driver/driver.h"

#include <algorithm>

#include "core/reply_budget.h"
#include "db/driver/value.h"

namespace quenra::db {
namespace {

// Rows reserved ahead at most: as many as database_execute may return.
constexpr int64_t kReservedRows = 100001;

// Scans rows into their columns' destinations and keeps their values in a RowSet.
class RowSetCollector : public RowSink {
 public:
  RowSetCollector(config::DatabaseKind kind, const RowLimits& limits) : kind_(kind), limits_(limits) {}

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
    // A row limit tells how many rows may come: their values are not moved as the set grows.
    if (limits_.maxRows > 0) rows_.reserveRows(static_cast<size_t>(std::min<int64_t>(limits_.maxRows, kReservedRows)));
    return {};
  }

  Result<bool> row(const std::vector<Cell>& cells) override {
    if (limits_.maxRows > 0 && int64_t(rows_.size()) >= limits_.maxRows) return false;
    rows_.addRow();
    for (size_t i = 0; i < cells.size() && i < columns_.size(); ++i) {
      const ColumnInfo& col = columns_[i];
      auto scanned = scanCell(kind_, col, i, cells[i]);
      if (!scanned) return fail(scanned.error());
      auto stored = rows_.setValue(i, convertScannedValue(col.typeClass, *scanned, col.typeName, scratch_));
      if (!stored) return fail(stored.error());
    }
    return limits_.maxCost == 0 || fitsCost();
  }

  RowSet take() { return std::move(rows_); }

 private:
  // Whether the row just added keeps the set within its cost (each row also costs its comma in the
  // array); a row that does not fit is taken out again and ends the reading.
  bool fitsCost() {
    const size_t cost = rows_.rowReplyCost(rows_.size() - 1) + replyCostOfJson(",");
    if (cost_ + cost > limits_.maxCost) {
      rows_.truncate(rows_.size() - 1);
      rows_.markRowsLeftOut();
      return false;
    }
    cost_ += cost;
    return true;
  }

  config::DatabaseKind kind_;
  RowLimits limits_;
  size_t cost_ = 0;
  std::vector<ColumnInfo> columns_;
  RowSet rows_;
  std::string scratch_;  // Base64 and time texts on their way into the set
};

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
  if (auto st = db.query(ctx, sql, args, collector, StatementTraits::plainRead()); !st) return fail(st.error());
  return std::move(collector.result);
}

Status BaseDriver::close() {
  db_->close();
  return {};
}

Result<ExecResult> BaseDriver::execute(const Context& ctx, std::string_view sql, const std::vector<Json>& args,
                                       const StatementTraits& traits) {
  return db_->execute(ctx, sql, args, traits);
}

Result<RowSet> BaseDriver::queryWith(config::DatabaseKind kind, const Context& ctx, std::string_view sql,
                                     const std::vector<Json>& args, const RowLimits& limits,
                                     const StatementTraits& traits) {
  RowSetCollector collector(kind, limits);
  if (auto st = db_->query(ctx, sql, args, collector, traits); !st) return fail(st.error());
  return collector.take();
}

Result<std::string> BaseDriver::singleText(const Context& ctx, std::string_view sql) {
  auto rows = query(ctx, sql, {}, RowLimits::rows(1), StatementTraits::plainRead());
  if (!rows) return fail(rows.error());
  if (rows->empty() || rows->keys().empty()) return fail(Error::plain("sql: no rows in result set"));
  const RowValue value = rows->value(0, 0);
  if (value.kind == RowValue::Kind::String) return std::string(value.text);
  std::string text;
  appendJson(text, value);
  return text;
}

std::unique_ptr<DatabaseDriver> makeDatabaseDriver(config::DatabaseKind kind, std::unique_ptr<DatabaseHandle> db) {
  switch (kind) {
    case config::DatabaseKind::MySQL: return std::make_unique<MySQLDriver>(std::move(db));
    case config::DatabaseKind::SQLite: return std::make_unique<SQLiteDriver>(std::move(db));
    default: return std::make_unique<PostgresDriver>(std::move(db));
  }
}

Result<std::string> MySQLDriver::version(const Context& ctx) { return singleText(ctx, "SELECT VERSION()"); }

Result<ExecResult> PostgresDriver::execute(const Context& ctx, std::string_view sql, const std::vector<Json>& args,
                                           const StatementTraits& traits) {
  auto result = BaseDriver::execute(ctx, sql, args, traits);
  if (result) result->lastInsertId.reset();  // PostgreSQL has no last insert id
  return result;
}

Result<std::string> PostgresDriver::version(const Context& ctx) { return singleText(ctx, "SHOW server_version"); }

Result<std::string> SQLiteDriver::version(const Context& ctx) { return singleText(ctx, "SELECT sqlite_version()"); }

}  // namespace quenra::db
