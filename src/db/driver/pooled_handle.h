#pragma once

// The part every engine's DatabaseHandle shares: the pool of client connections, and one run()
// through which both kinds of statement go.

#include <memory>
#include <string_view>
#include <vector>

#include "db/driver/conn_pool.h"
#include "db/driver/driver.h"

namespace quenra::db {

class PooledDatabaseHandle : public DatabaseHandle {
 public:
  explicit PooledDatabaseHandle(const PoolLimits& limits)
      : pool_(limits, [this](const Context& ctx) { return dial(ctx); }) {}
  ~PooledDatabaseHandle() override { pool_.close(); }

  void close() override { pool_.close(); }
  ConnectionPool::Stats poolStats() const override { return pool_.stats(); }

  Status query(const Context& ctx, std::string_view sql, const std::vector<Json>& args, RowSink& sink,
               const StatementTraits& traits) override {
    return run(ctx, sql, args, &sink, traits).map([](const ExecResult&) {});
  }
  Result<ExecResult> execute(const Context& ctx, std::string_view sql, const std::vector<Json>& args,
                             const StatementTraits& traits) override {
    return run(ctx, sql, args, nullptr, traits);
  }

 protected:
  // Opens one new client connection for the pool.
  virtual Result<std::unique_ptr<PooledConnection>> dial(const Context& ctx) = 0;
  // Runs one statement on a pooled connection; rows go to sink, or are discarded when it is null.
  virtual Result<ExecResult> run(const Context& ctx, std::string_view sql, const std::vector<Json>& args,
                                 RowSink* sink, const StatementTraits& traits) = 0;

  ConnectionPool pool_;
};

}  // namespace quenra::db
