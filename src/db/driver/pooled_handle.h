#pragma once

// The part every engine's DatabaseHandle shares: the pool of client connections, the session a
// series of statements runs in, and giving connections back in the state of new ones.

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

  // One statement in a session of its own.
  Status query(const Context& ctx, std::string_view sql, const std::vector<Json>& args, RowSink& sink,
               const StatementTraits& traits) override;
  Result<ExecResult> execute(const Context& ctx, std::string_view sql, const std::vector<Json>& args,
                             const StatementTraits& traits) override;
  std::unique_ptr<DatabaseHandle> pin() override;

 protected:
  friend class PinnedHandle;

  // Opens one new client connection for the pool.
  virtual Result<std::unique_ptr<PooledConnection>> dial(const Context& ctx) = 0;
  // Runs one statement on the leased connection; rows go to sink, or are discarded when it is
  // null. Sets sessionChanged when the statement may have left state in the session. A transaction
  // left open is rolled back at once and fails the statement (kTransactionLeftOpenMessage). A
  // connection in an unknown state is discarded from the lease.
  virtual Result<ExecResult> run(ConnectionPool::Lease& lease, const Context& ctx, std::string_view sql,
                                 const std::vector<Json>& args, RowSink* sink, const StatementTraits& traits,
                                 bool& sessionChanged) = 0;
  // Brings a connection whose session changed back to the state of a new one, or discards it.
  virtual void restore(ConnectionPool::Lease& lease) = 0;

  ConnectionPool pool_;
};

}  // namespace quenra::db
