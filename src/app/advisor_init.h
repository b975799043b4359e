#pragma once

// Creation of the advisor and its session store at start-up. Both exist only when the
// configuration has advisor settings; a role that cannot be set up is skipped with a diagnostic
// line, and the server starts without the advisor tools.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "advisor/advisor.h"
#include "advisor/session_store.h"
#include "ai/researcher.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"

namespace quenra::app {

inline constexpr std::string_view kDefaultAdvisorDBPath = "~/.quenra/advisor_sessions.db";
inline constexpr int64_t kDefaultAdvisorIdleTTLMins = 30;

// Builds the advisor from resolved settings, the web-search key (possibly empty) and the research
// agent (possibly null).
using AdvisorInitHook = std::function<Result<std::shared_ptr<advisor::Advisor>>(
    const Context& ctx, const config::AdvisorConfig& settings, const std::string& webSearchAPIKey,
    const std::shared_ptr<ai::Researcher>& researcher)>;

// The model client of the settings (provider, model, key, base URL) inside a ModelAdvisor with the
// web-search key, the research agent and the tool-turn limit (MaxToolTurns, or 20).
Result<std::shared_ptr<advisor::Advisor>> defaultInitAdvisor(const Context& ctx, const config::AdvisorConfig& settings,
                                                             const std::string& webSearchAPIKey,
                                                             const std::shared_ptr<ai::Researcher>& researcher);

// Both or neither.
struct AdvisorParts {
  std::shared_ptr<advisor::Advisor> advisor;
  std::shared_ptr<advisor::SessionStore> store;
};

// The advisor and its store opened at DBPath (or the default path) with the idle time-to-live
// (IdleTTLMins, or 30 minutes); neither when no advisor is configured or either cannot be set up.
AdvisorParts initConfiguredAdvisor(const Context& ctx, const config::Config& cfg,
                                   const std::shared_ptr<ai::Researcher>& researcher,
                                   const AdvisorInitHook& hook = defaultInitAdvisor);

}  // namespace quenra::app
