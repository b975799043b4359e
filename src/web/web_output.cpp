/*
 * Turns the parts of a service answer that the web tools share into output fields, and an answer
 * too big for one reply into an error.
 */
#include "web/web_output.h"

#include "core/format.h"
#include "core/reply_budget.h"

namespace quenra::web {

std::string formatElapsed(const Json& responseTime) {
  return strprintf("%.2fs", responseTimeSeconds(responseTime));
}

std::optional<int64_t> creditsUsed(const std::optional<TavilyUsage>& usage) {
  if (!usage) return std::nullopt;
  return usage->credits;
}

std::optional<TruncationInfo> truncationOf(const exec::CaptureResult& capped) {
  if (!capped.truncated) return std::nullopt;
  TruncationInfo info;
  info.truncated = true;
  // An empty path means there is no file to point to, so savedPath stays unset instead of empty.
  if (!capped.savedPath.empty()) info.savedPath = capped.savedPath;
  return info;
}

std::optional<Error> checkFitsReply(std::string_view path, std::initializer_list<std::string_view> texts) {
  size_t bytes = 0;
  // Summed apart from the bytes: the cost decides, while the raw size only goes into the error
  // message.
  size_t cost = 0;
  for (auto t : texts) {
    bytes += t.size();
    cost += replyCostOfText(t);
  }
  if (cost <= structuredOutputBudget()) return std::nullopt;
  return Error::kinded(ErrorKind::API, strprintf("API response for %s is too large to return in one reply (%zu bytes)",
                                                 std::string(path).c_str(), bytes));
}

}  // namespace quenra::web
