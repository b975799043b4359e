#pragma once

// One increasing count for the progress of a call whose work reports from more than one counter
// (the advisor's loop, and a research run it delegates to, each count from 1).

#include <memory>
#include <mutex>

#include "core/reporter.h"

namespace quenra::advisor {

class ProgressSequence {
 public:
  explicit ProgressSequence(Reporter target);

  // A reporter whose progress reports take the next number of the sequence. With keepTotals, a
  // report that carries a total (the last one of a run) gets that same number as its total;
  // otherwise totals are dropped. Logs and confirmations pass through unchanged. The reporter may
  // outlive the sequence object.
  Reporter reporter(bool keepTotals) const;

 private:
  struct Shared {
    Reporter target;
    std::mutex mu;  // orders the numbers as they are sent
    double last = 0;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace quenra::advisor
