#pragma once

// The three SQL dialects whose text the database tools read: each engine lexes its scripts by its
// own rules, and the tools must read them as that engine does.

#include "config/config.h"

namespace quenra::db {

enum class SQLDialect { Postgres, MySQL, SQLite };

inline SQLDialect sqlDialectOf(config::DatabaseKind kind) {
  switch (kind) {
    case config::DatabaseKind::MySQL: return SQLDialect::MySQL;
    case config::DatabaseKind::SQLite: return SQLDialect::SQLite;
    default: return SQLDialect::Postgres;
  }
}

}  // namespace quenra::db
