/*
 * Renumbers progress reports from several sources into one rising count that the reporters it
 * hands out share.
 */
#include "advisor/progress_sequence.h"

namespace quenra::advisor {

ProgressSequence::ProgressSequence(Reporter target) : shared_(std::make_shared<Shared>()) {
  shared_->target = std::move(target);
}

Reporter ProgressSequence::reporter(bool keepTotals) const {
  Reporter r = shared_->target;
  if (!r.progress) return r;
  r.progress = [shared = shared_, keepTotals](const Context& ctx, double, double total, const std::string& message) {
    std::lock_guard lock(shared->mu);
    const double next = shared->last + 1;
    shared->last = next;
    // With last at 4, a report with total 7 goes out as 5 of 5 if totals are kept, else as 5 with
    // total 0.
    shared->target.progress(ctx, next, keepTotals && total > 0 ? next : 0, message);
  };
  return r;
}

}  // namespace quenra::advisor
