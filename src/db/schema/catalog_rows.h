#pragma once

// Catalogue rows as plain texts. The introspection queries read a handful of names, flags and
// counts, so each value is kept as the text the client delivered (or absent for SQL NULL) and read
// with the small helpers below, whatever the engine's wire types are.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "db/driver/driver.h"

namespace quenra::db::catalog {

using CatalogValue = std::optional<std::string>;
using CatalogRow = std::vector<CatalogValue>;

// Every row of one statement; each row holds at least `width` values (missing ones are NULL).
Result<std::vector<CatalogRow>> catalogQuery(const Context& ctx, DatabaseHandle& db, std::string_view sql,
                                             const std::vector<Json>& args, size_t width);

std::string textOf(const CatalogValue& v);
// PostgreSQL's t/true, MySQL's and SQLite's 1.
bool boolOf(const CatalogValue& v);
// Absent for NULL and for text that is no integer.
std::optional<int64_t> intOf(const CatalogValue& v);

}  // namespace quenra::db::catalog
