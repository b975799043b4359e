#pragma once

// The advisor_list_sessions tool: the active sessions, most recently used first.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "advisor/advisor_tool_common.h"
#include "core/context.h"
#include "core/record.h"
#include "core/tool_types.h"

namespace quenra::advisor {

extern const std::string_view kAdvisorListSessionsDescription;

// One listed session; times in the stored form.
struct AdvisorSessionEntry {
  std::string id;
  std::string task;
  int64_t turn = 0;
  std::string createdAt;
  std::string lastUsedAt;
};

struct AdvisorListSessionsOutput {
  std::string message;
  std::vector<AdvisorSessionEntry> sessions;
  int64_t total = 0;
};

// Every active session, most recently used first. A listing too long for one reply keeps the most
// recently used sessions that fit; `total` still counts them all.
ToolOutcome<AdvisorListSessionsOutput> advisorListSessions(const Context& ctx, SessionStore& store);

inline auto advisorListSessionsTool() {
  auto handler = [](const Context& ctx, const NoArguments&, const std::shared_ptr<SessionStore>& store) {
    if (auto err = checkStore(store)) return ToolOutcome<AdvisorListSessionsOutput>::failed(*err);
    return advisorListSessions(ctx, *store);
  };
  return toolSpec<NoArguments, AdvisorListSessionsOutput>("advisor_list_sessions",
                                                          std::string(kAdvisorListSessionsDescription), handler);
}

}  // namespace quenra::advisor

template <>
struct quenra::record::Describe<quenra::advisor::AdvisorSessionEntry> {
  using T = quenra::advisor::AdvisorSessionEntry;
  static constexpr auto fields = std::tuple{field("id", &T::id), field("task", &T::task), field("turn", &T::turn),
                                            field("created_at", &T::createdAt), field("last_used_at", &T::lastUsedAt)};
};

template <>
struct quenra::record::Describe<quenra::advisor::AdvisorListSessionsOutput> {
  using T = quenra::advisor::AdvisorListSessionsOutput;
  static constexpr auto fields =
      std::tuple{field("message", &T::message, "Human-readable status message"),
                 field("sessions", &T::sessions, "Active advisor sessions, most recently used first"),
                 field("total", &T::total, "Total number of active advisor sessions")};
};
