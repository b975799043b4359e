#pragma once

// How a long or risky tool call talks back to the client while it runs: progress, log messages and
// confirmation questions. Every callback may be absent; the report is then simply not made.

#include <functional>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace quenra {

using ProgressFunc =
    std::function<void(const Context& ctx, double progress, double total, const std::string& message)>;
// level is "debug", "info" or "warning"; logger names the sender.
using LogFunc = std::function<void(const Context& ctx, const std::string& level, const std::string& logger,
                                   const std::string& message)>;

struct ConfirmResult {
  bool supported = false;  // false when no question could be asked
  std::string action;      // "accept", "decline" or "cancel"
  std::optional<Json> content;
};
using ConfirmFunc =
    std::function<Result<ConfirmResult>(const Context& ctx, const std::string& message, const Json& requestedSchema)>;

// A small value, copied freely; its callbacks serve the one call they were built for.
struct Reporter {
  ProgressFunc progress;
  LogFunc log;
  ConfirmFunc confirm;
};

inline void reportProgress(const Reporter& r, const Context& ctx, double progress, double total,
                           const std::string& message) {
  if (r.progress) r.progress(ctx, progress, total, message);
}

inline void reportLog(const Reporter& r, const Context& ctx, const std::string& level, const std::string& logger,
                      const std::string& message) {
  if (r.log) r.log(ctx, level, logger, message);
}

// Without a way to ask, the answer is "accept" with supported false: callers proceed (fail-open).
inline Result<ConfirmResult> askConfirm(const Reporter& r, const Context& ctx, const std::string& message,
                                        const Json& requestedSchema) {
  if (!r.confirm) return ConfirmResult{false, "accept", std::nullopt};
  return r.confirm(ctx, message, requestedSchema);
}

}  // namespace quenra
