#pragma once
// The dialects a case of the SQL text tests holds for, as a set of bits.

#include <utility>

#include "db/sql/dialect.h"

namespace quenra::db::test {

enum Dialects : unsigned { PG = 1, My = 2, Lite = 4, All = 7 };

inline constexpr std::pair<SQLDialect, unsigned> kDialects[] = {
    {SQLDialect::Postgres, PG}, {SQLDialect::MySQL, My}, {SQLDialect::SQLite, Lite}};

}  // namespace quenra::db::test
