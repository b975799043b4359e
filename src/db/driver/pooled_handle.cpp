#include "db/driver/pooled_handle.h"

#include <optional>

namespace quenra::db {

// Holds one connection of the pool from the first statement until it is closed; a connection
// that broke on the way is replaced by a new one at the next statement.
class PinnedHandle : public DatabaseHandle {
 public:
  explicit PinnedHandle(PooledDatabaseHandle& owner) : owner_(owner) {}
  ~PinnedHandle() override { close(); }

  config::DatabaseKind kind() const override { return owner_.kind(); }
  ConnectionPool::Stats poolStats() const override { return owner_.poolStats(); }
  std::unique_ptr<DatabaseHandle> pin() override { return owner_.pin(); }

  Status query(const Context& ctx, std::string_view sql, const std::vector<Json>& args, RowSink& sink,
               const StatementTraits& traits) override {
    return run(ctx, sql, args, &sink, traits).map([](const ExecResult&) {});
  }
  Result<ExecResult> execute(const Context& ctx, std::string_view sql, const std::vector<Json>& args,
                             const StatementTraits& traits) override {
    return run(ctx, sql, args, nullptr, traits);
  }

  void close() override {
    if (lease_ && changed_) owner_.restore(*lease_);
    lease_.reset();
    changed_ = false;
  }

 private:
  Result<ExecResult> run(const Context& ctx, std::string_view sql, const std::vector<Json>& args, RowSink* sink,
                         const StatementTraits& traits) {
    if (auto err = ctx.err()) return fail(*err);
    if (!lease_) {
      auto lease = owner_.pool_.acquire(ctx);
      if (!lease) return fail(lease.error());
      lease_ = std::move(*lease);
    }
    bool changed = false;
    auto result = owner_.run(*lease_, ctx, sql, args, sink, traits, changed);
    changed_ = changed_ || changed;
    if (lease_->discarded()) {
      lease_.reset();  // closed now; its session is gone with it
      changed_ = false;
    }
    return result;
  }

  PooledDatabaseHandle& owner_;
  std::optional<ConnectionPool::Lease> lease_;
  bool changed_ = false;  // a statement may have left state in the session
};

Status PooledDatabaseHandle::query(const Context& ctx, std::string_view sql, const std::vector<Json>& args,
                                   RowSink& sink, const StatementTraits& traits) {
  return PinnedHandle(*this).query(ctx, sql, args, sink, traits);
}

Result<ExecResult> PooledDatabaseHandle::execute(const Context& ctx, std::string_view sql,
                                                 const std::vector<Json>& args, const StatementTraits& traits) {
  return PinnedHandle(*this).execute(ctx, sql, args, traits);
}

std::unique_ptr<DatabaseHandle> PooledDatabaseHandle::pin() { return std::make_unique<PinnedHandle>(*this); }

}  // namespace quenra::db
