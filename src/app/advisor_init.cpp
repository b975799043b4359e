/*
 * Sets up the advisor in three steps: resolve the settings, build the advisor through the hook,
 * then open the session store. Each step runs only if the one before succeeded, and a failure is
 * logged and gives empty parts instead of an error.
 */
#include "app/advisor_init.h"

#include "advisor/sqlite_session_store.h"
#include "ai/model_factory.h"
#include "app/managed_ai.h"
#include "core/log.h"

namespace quenra::app {

namespace {

void skipAdvisor(const Error& err) { logLine("advisor: init failed, skipping tools: " + err.text()); }

}  // namespace

Result<std::shared_ptr<advisor::Advisor>> defaultInitAdvisor(const Context& ctx, const config::AdvisorConfig& settings,
                                                             const std::string& webSearchAPIKey,
                                                             const std::shared_ptr<ai::Researcher>& researcher) {
  auto model = ai::newAgenticModel(ctx, settings.provider, settings.model, settings.apiKey, settings.baseURL);
  if (!model) return fail(model.error());
  return std::shared_ptr<advisor::Advisor>(advisor::newModelAdvisor(
      std::move(*model), webSearchAPIKey, researcher, settings.maxToolTurns.value_or(advisor::kDefaultMaxToolTurns)));
}

AdvisorParts initConfiguredAdvisor(const Context& ctx, const config::Config& cfg,
                                   const std::shared_ptr<ai::Researcher>& researcher, const AdvisorInitHook& hook) {
  // A missing advisor section is a normal choice and leaves no log line, unlike the failures
  // below.
  if (!cfg.advisor) return {};
  // The settings as the advisor receives them, with the build's managed profile applied.
  auto settings = resolveAdvisorConfigForRuntime(cfg.advisor);
  if (!settings) {
    skipAdvisor(settings.error());
    return {};
  }
  auto made = hook(ctx, **settings, cfg.webSearchAPIKey, researcher);
  if (!made) {
    skipAdvisor(made.error());
    return {};
  }
  const std::string dbPath = (*settings)->dbPath.empty() ? std::string(kDefaultAdvisorDBPath) : (*settings)->dbPath;
  // The default of 30 applies only when the value is absent; a configured 0 is passed on as 0. The
  // path differs: there an empty text selects the default.
  const int64_t ttlMins = (*settings)->idleTTLMins.value_or(kDefaultAdvisorIdleTTLMins);
  auto store = advisor::newSQLiteSessionStore(dbPath, advisor::idleTTLFromMinutes(ttlMins));
  // The advisor already built is released here, so callers never get one without a store.
  if (!store) {
    logLine("advisor: session store init failed, skipping tools: " + store.error().text());
    return {};
  }
  return AdvisorParts{std::move(*made), std::move(*store)};
}

}  // namespace quenra::app
