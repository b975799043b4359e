#include "web/web_output.h"

#include "core/format.h"
#include "core/reply_budget.h"
#include "core/json_text.h"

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
  if (!capped.savedPath.empty()) info.savedPath = capped.savedPath;
  return info;
}

std::optional<Error> checkFitsReply(std::string_view path, std::initializer_list<std::string_view> texts) {
  // A byte of text costs at most 13 bytes of reply (a control character written as \u00XX, once in
  // the structured content and once, escaped again, in the text item); only answers beyond that
  // bound are measured exactly.
  size_t bytes = 0;
  for (auto t : texts) bytes += t.size();
  const size_t budget = structuredOutputBudget();
  if (bytes * 13 <= budget) return std::nullopt;
  size_t cost = 0;
  for (auto t : texts) {
    std::string encoded;
    jsontext::appendString(encoded, t);
    cost += replyCostOfJson(encoded);
  }
  if (cost <= budget) return std::nullopt;
  return Error::kinded(ErrorKind::API, strprintf("API response for %s is too large to return in one reply (%zu bytes)",
                                                 std::string(path).c_str(), bytes));
}

}  // namespace quenra::web
