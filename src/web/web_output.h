#pragma once

// What the four web tools' outputs have in common: the service's reported time, the credits it
// charged, the truncation record of a capped text, and the check that an answer fits in one reply.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/tool_types.h"
#include "exec/output_files.h"
#include "web/tavily_records.h"

namespace quenra::web {

// The service's `response_time` as "%.2fs".
std::string formatElapsed(const Json& responseTime);
// The `credits` of the answer's usage, when the service sent them.
std::optional<int64_t> creditsUsed(const std::optional<TavilyUsage>& usage);
// Present only when the text was cut: `truncated`, and `saved_path` when the whole was saved.
std::optional<TruncationInfo> truncationOf(const exec::CaptureResult& capped);

// The capped fields keep an answer far below the reply budget, but a few fields come from the
// service uncapped. Fails with an API error naming the endpoint when the texts could not fit.
std::optional<Error> checkFitsReply(std::string_view path, std::initializer_list<std::string_view> texts);

}  // namespace quenra::web
