#pragma once

// The rows of one query result. All rows share one list of keys, values are stored flat, and their
// text lives in large blocks owned by the set: reading a big result costs no allocation per value,
// and the rows are written as JSON text straight from there, as an output record's member
// (record::WritesOwnJson) as well.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/json_output.h"
#include "db/driver/value.h"

namespace quenra::db {

class RowSet {
 public:
  RowSet() = default;
  // Rows of a result with these columns, in the result's order. When names repeat, a row keeps the
  // value of the later column, as a map from name to value would.
  explicit RowSet(const std::vector<std::string>& columnNames);
  RowSet(RowSet&&) noexcept = default;
  RowSet& operator=(RowSet&&) noexcept = default;
  RowSet(const RowSet&) = delete;
  RowSet& operator=(const RowSet&) = delete;

  // The distinct column names in the order a JSON object lists its keys (sorted by their bytes).
  const std::vector<std::string>& keys() const { return keys_; }
  size_t size() const { return rowCount_; }
  bool empty() const { return rowCount_ == 0; }
  // Keeps the first rowCount rows.
  void truncate(size_t rowCount);
  // Whether rows of the result were left out because they did not fit (not set by a row limit,
  // which reads no further than the limit and cannot tell).
  bool rowsLeftOut() const { return rowsLeftOut_; }
  void markRowsLeftOut() { rowsLeftOut_ = true; }

  // Room for this many rows without moving the values again (address space only until used, and
  // no more than 64 MiB of it).
  void reserveRows(size_t rows) { values_.reserve(std::min(rows * keys_.size(), size_t{4} << 20)); }
  // Adds a row whose values are all null.
  void addRow();
  // Sets the value of result column `column` in the last row; the text is copied into the set.
  // Fails only for a text of 4 GiB or more, which no client delivers.
  Status setValue(size_t column, const RowValue& value);

  // The value under keys()[key] in a row; its text lives as long as the set.
  RowValue value(size_t row, size_t key) const;
  // The value under a name, or nothing when no column has that name.
  std::optional<RowValue> find(size_t row, std::string_view name) const;

  // A row as a JSON object.
  Json::object_t object(size_t row) const;
  Json row(size_t row) const { return object(row); }
  std::vector<Json::object_t> objects() const;

  // Compact JSON text, byte for byte as dumpJson writes the same objects.
  void appendRowJson(size_t row, std::string& out) const;
  void appendJsonArray(std::string& out) const;

  // What a row's JSON object costs in a reply (replyCostOfJson of its text), counted from the
  // values without writing them; and the whole array's.
  size_t rowReplyCost(size_t row) const;
  size_t replyCost() const;

  // As an output record's member: the rows as a JSON array of objects.
  void writeJson(jsontext::Output& out) const;
  Json toJson() const;
  static Json jsonSchema();

 private:
  static constexpr size_t kDropped = static_cast<size_t>(-1);

  // A value in 16 bytes: a large result holds millions of them.
  struct StoredValue {
    RowValue::Kind kind = RowValue::Kind::Null;
    bool boolValue = false;
    uint32_t textSize = 0;
    union {
      int64_t intValue = 0;
      double floatValue;
      const char* textData;
    };
  };

  const char* keep(std::string_view text);
  size_t estimatedJsonSize() const;

  std::vector<std::string> keys_;
  std::vector<std::string> keyPrefixes_;  // per key: the quoted name and a colon
  std::vector<size_t> keyPrefixCosts_;    // per key: what that text costs in a reply
  std::vector<size_t> keyOfColumn_;       // per result column: its key, or kDropped when a later column repeats it
  std::vector<StoredValue> values_;       // row after row, keys_.size() values each
  size_t rowCount_ = 0;
  bool rowsLeftOut_ = false;

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* blockFree_ = nullptr;
  size_t blockLeft_ = 0;
  size_t nextBlockSize_ = 16 * 1024;
  size_t textBytes_ = 0;
};

}  // namespace quenra::db
