#pragma once

// Creation of the research agent at start-up. A research agent exists only when the configuration
// has a web-search key and research settings; one that cannot be set up is skipped with a
// diagnostic line, and the server starts without web_research.

#include <functional>
#include <memory>
#include <string>

#include "ai/researcher.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"

namespace quenra::app {

// Builds the research agent from resolved settings and the web-search key.
using ResearcherInitHook = std::function<Result<std::shared_ptr<ai::Researcher>>(
    const Context& ctx, const config::ResearchConfig& settings, const std::string& webSearchAPIKey)>;

// The model client of the settings (provider, model, key, base URL) inside a ModelResearcher with
// the web-search key and the settings' context window.
Result<std::shared_ptr<ai::Researcher>> defaultInitResearcher(const Context& ctx,
                                                              const config::ResearchConfig& settings,
                                                              const std::string& webSearchAPIKey);

// The research agent, or null when none is configured or it could not be set up.
std::shared_ptr<ai::Researcher> initConfiguredResearcher(const Context& ctx, const config::Config& cfg,
                                                         const ResearcherInitHook& hook = defaultInitResearcher);

}  // namespace quenra::app
