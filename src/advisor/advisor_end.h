#pragma once

// The advisor_end tool: closes a session. Closing one that is already closed or expired succeeds
// and changes nothing.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "advisor/advisor_tool_common.h"
#include "core/context.h"
#include "core/record.h"
#include "core/tool_types.h"

namespace quenra::advisor {

extern const std::string_view kAdvisorEndDescription;
// The reasons a session may be closed with, besides none.
const std::vector<std::string>& advisorEndReasons();

struct AdvisorEndInput {
  std::string sessionId;
  std::optional<std::string> reason;
};

struct AdvisorEndOutput {
  std::string message;
  std::string sessionId;
  std::string reason;
  std::string closedAt;
};

// RFC 3339 in UTC with the fraction of a second when there is one, trailing zeros dropped
// ("2026-07-27T06:09:18.25Z", "2026-07-27T06:09:18Z").
std::string formatClosedAt(SessionClock::time_point t);

ToolOutcome<AdvisorEndOutput> advisorEnd(const Context& ctx, SessionStore& store, const AdvisorEndInput& in);

inline auto advisorEndTool() {
  auto handler = [](const Context& ctx, const AdvisorEndInput& in, const std::shared_ptr<SessionStore>& store) {
    if (auto err = checkStore(store)) return ToolOutcome<AdvisorEndOutput>::failed(*err);
    return advisorEnd(ctx, *store, in);
  };
  return toolSpec<AdvisorEndInput, AdvisorEndOutput>("advisor_end", std::string(kAdvisorEndDescription), handler, {},
                                                     EnumMap{{"reason", advisorEndReasons()}});
}

}  // namespace quenra::advisor

template <>
struct quenra::record::Describe<quenra::advisor::AdvisorEndInput> {
  using T = quenra::advisor::AdvisorEndInput;
  static constexpr auto fields = std::tuple{
      field("session_id", &T::sessionId, "Session ID to close, from advisor_start or advisor_list_sessions"),
      field("reason", &T::reason, "Why you are closing. Must be one of: 'resolved', 'abandoned', 'switched_approach'")};
};

template <>
struct quenra::record::Describe<quenra::advisor::AdvisorEndOutput> {
  using T = quenra::advisor::AdvisorEndOutput;
  static constexpr auto fields =
      std::tuple{field("message", &T::message, "Human-readable status message"),
                 field("session_id", &T::sessionId, "Closed session ID"),
                 field("reason", &T::reason, "Echoed close reason; empty string when no reason was provided"),
                 field("closed_at", &T::closedAt, "Server timestamp when the session was closed")};
};
