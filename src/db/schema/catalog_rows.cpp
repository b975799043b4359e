/*
 * Runs a catalogue statement and collects its rows as optional texts, which small readers then
 * turn into strings, flags and integers. The collector is the sink that the query fills; its rows
 * are moved out once the query has succeeded, and on failure they are dropped with it.
 */
#include "db/schema/catalog_rows.h"

#include <algorithm>
#include <charconv>

#include "core/format.h"

namespace quenra::db::catalog {
namespace {

class CatalogRowCollector : public RowSink {
 public:
  explicit CatalogRowCollector(size_t width) : width_(width) {}

  Status columns(const std::vector<RawColumn>&) override { return {}; }

  Result<bool> row(const std::vector<Cell>& cells) override {
    // Pads short rows with NULL so that callers can index up to width - 1 unchecked: width 5 with
    // 3 cells leaves r[3] and r[4] absent.
    CatalogRow row(std::max(width_, cells.size()));
    for (size_t i = 0; i < cells.size(); ++i) row[i] = textOfCell(cells[i]);
    rows_.push_back(std::move(row));
    return true;
  }

  std::vector<CatalogRow> take() { return std::move(rows_); }

 private:
  static CatalogValue textOfCell(const Cell& c) {
    switch (c.type) {
      case Cell::Type::Null: return std::nullopt;
      case Cell::Type::Integer: return std::to_string(c.intValue);
      // 17 significant digits are enough to restore the same double.
      case Cell::Type::Float: return strprintf("%.17g", c.floatValue);
      case Cell::Type::Text:
      case Cell::Type::Blob: return std::string(c.bytes);
    }
    return std::nullopt;
  }

  size_t width_;
  std::vector<CatalogRow> rows_;
};

}  // namespace

Result<std::vector<CatalogRow>> catalogQuery(const Context& ctx, DatabaseHandle& db, std::string_view sql,
                                             const std::vector<Json>& args, size_t width) {
  CatalogRowCollector collector(width);
  if (auto st = db.query(ctx, sql, args, collector, StatementTraits::plainRead()); !st) return fail(st.error());
  return collector.take();
}

// NULL and empty text look the same afterwards; test the value itself where that matters.
std::string textOf(const CatalogValue& v) { return v.value_or(""); }

bool boolOf(const CatalogValue& v) {
  if (!v) return false;
  const std::string lower = toLower(trimSpace(*v));
  return lower == "t" || lower == "true" || lower == "1";
}

std::optional<int64_t> intOf(const CatalogValue& v) {
  if (!v) return std::nullopt;
  std::string_view text = trimSpace(*v);
  int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be a number in range: "12" gives 12, while "12.5", "12a" and "" give
  // nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

}  // namespace quenra::db::catalog
