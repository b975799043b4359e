/*
 * Sets up the research agent in two steps: the configured settings are resolved against the
 * build's managed profile, then a hook makes the model client and wraps it. A failure in either
 * step is logged and turned into null, so callers see no error.
 */
#include "app/research_init.h"

#include "ai/model_factory.h"
#include "app/managed_ai.h"
#include "core/log.h"

namespace quenra::app {

namespace {

void skipResearch(const Error& err) { logLine("web_research: init failed, skipping tool: " + err.text()); }

}  // namespace

Result<std::shared_ptr<ai::Researcher>> defaultInitResearcher(const Context& ctx,
                                                              const config::ResearchConfig& settings,
                                                              const std::string& webSearchAPIKey) {
  auto model = ai::newAgenticModel(ctx, settings.provider, settings.model, settings.apiKey, settings.baseURL);
  if (!model) return fail(model.error());
  // An unset context window is passed on as 0.
  return std::shared_ptr<ai::Researcher>(
      ai::newModelResearcher(std::move(*model), webSearchAPIKey, settings.contextWindowTokens.value_or(0)));
}

std::shared_ptr<ai::Researcher> initConfiguredResearcher(const Context& ctx, const config::Config& cfg,
                                                         const ResearcherInitHook& hook) {
  // Nothing is logged here, because a missing key or section is not a failure.
  if (cfg.webSearchAPIKey.empty() || !cfg.research) return nullptr;
  // The settings as the agent receives them, with the build's managed profile applied.
  auto settings = resolveResearchConfigForRuntime(cfg.research);
  if (!settings) {
    skipResearch(settings.error());
    return nullptr;
  }
  // The first star opens the Result, the second the optional, which holds a value because
  // cfg.research was checked above.
  auto researcher = hook(ctx, **settings, cfg.webSearchAPIKey);
  if (!researcher) {
    skipResearch(researcher.error());
    return nullptr;
  }
  return *researcher;
}

}  // namespace quenra::app
