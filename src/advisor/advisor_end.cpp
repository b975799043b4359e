/*
 * Closes a session by id, with an optional reason from a fixed list. advisorEnd checks the id and
 * the reason before it touches the store, then takes the session's lock and holds it through the
 * close. The reply echoes the reason and carries the time as text from formatClosedAt.
 */
#include "advisor/advisor_end.h"

#include <algorithm>
#include <chrono>

#include "core/format.h"
#include "core/validation.h"

namespace quenra::advisor {

const std::string_view kAdvisorEndDescription =
    "Close a consultation session and free its resources. Optional but recommended when done, to keep the "
    "workspace tidy and prevent accidental token spend on stale sessions. Closing an already-closed session is a "
    "no-op.";

// This list also feeds the enum of the tool's schema, while the error text in advisorEnd spells
// the values out by hand and must change with it.
const std::vector<std::string>& advisorEndReasons() {
  static const std::vector<std::string> reasons = {"resolved", "abandoned", "switched_approach"};
  return reasons;
}

std::string formatClosedAt(SessionClock::time_point t) {
  using namespace std::chrono;
  const auto since = duration_cast<nanoseconds>(t.time_since_epoch());
  auto nanos = (since % seconds(1)).count();
  // The remainder takes the sign of the time, so 0.25 s before the epoch gives -250000000, which
  // becomes 750000000.
  if (nanos < 0) nanos += 1000000000;
  std::string text = formatRFC3339(t, true);
  if (nanos == 0) return text;
  // Padding to nine digits keeps leading zeros: 50 ms gives ".050000000", trimmed to ".05". The
  // loop ends before the dot because nanos is not zero here.
  std::string fraction = strprintf(".%09lld", static_cast<long long>(nanos));
  while (fraction.back() == '0') fraction.pop_back();
  text.insert(text.size() - 1, fraction);  // before the "Z"
  return text;
}

ToolOutcome<AdvisorEndOutput> advisorEnd(const Context& ctx, SessionStore& store, const AdvisorEndInput& in) {
  using Outcome = ToolOutcome<AdvisorEndOutput>;
  if (auto err = requireField("session_id", in.sessionId)) return Outcome::failed(*err);
  // An absent reason and an empty one are the same from here on: both skip the list check.
  const std::string reason = in.reason.value_or("");
  const auto& allowed = advisorEndReasons();
  if (!reason.empty() && std::find(allowed.begin(), allowed.end(), reason) == allowed.end()) {
    return Outcome::failed(
        Error::kinded(ErrorKind::Validation,
                      "invalid reason " + quote(reason) + ": must be resolved, abandoned, or switched_approach"));
  }

  auto lock = store.tryLock(in.sessionId);
  if (!lock) return Outcome::failed(lock.error());
  if (auto closed = store.close(ctx, in.sessionId, reason); !closed) return Outcome::failed(closed.error());

  AdvisorEndOutput out;
  out.message = "Session " + in.sessionId + " closed";
  out.sessionId = in.sessionId;
  out.reason = reason;
  out.closedAt = formatClosedAt(SessionClock::now());
  return Outcome::ok(std::move(out));
}

}  // namespace quenra::advisor
