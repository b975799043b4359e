/*
 * Holds the checks and the reply fitting that the advisor tools have in common: the checks return
 * an error to pass on, or nothing when the call may go ahead.
 */
#include "advisor/advisor_tool_common.h"

#include "ai/web_research.h"
#include "core/format.h"

namespace quenra::advisor {

std::optional<Error> checkByteCap(std::string_view name, std::string_view value, size_t cap) {
  // The cap is inclusive and counts bytes, not characters.
  if (value.size() <= cap) return std::nullopt;
  // The length is passed to %.*s because a string_view need not end in NUL.
  return Error::kinded(ErrorKind::Validation,
                       strprintf("%.*s exceeds %zu bytes (got %zu); trim or spill large context to a file the "
                                 "executor reads back for the advisor",
                                 static_cast<int>(name.size()), name.data(), cap, value.size()));
}

std::string fitAdviceToReply(std::string advice, std::string_view otherTexts) {
  return ai::fitReportToReply(std::move(advice), otherTexts);
}

std::optional<Error> checkStore(const std::shared_ptr<SessionStore>& store) {
  if (!store) return Error::kinded(ErrorKind::Configuration, "advisor session store is not configured");
  return std::nullopt;
}

std::optional<Error> checkBinding(const AdvisorBinding& binding) {
  // A binding that lacks both objects reports the advisor.
  if (!binding.advisor) return Error::kinded(ErrorKind::Configuration, "advisor is not configured");
  return checkStore(binding.store);
}

}  // namespace quenra::advisor
