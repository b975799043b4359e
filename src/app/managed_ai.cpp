/*
 * Decides which provider, base URL and model the research and advisor roles use. The values set at
 * build time are gathered into one ManagedAIBuild, whose mode steers the rest. In open mode the
 * user's settings pass through; in locked mode a configured role's endpoint is replaced by the
 * build's profile, and validateManagedAIConfig also demands an API key from the user. Another mode
 * is refused. The two ForRuntime functions return changed copies, while the bounds checks look
 * only at numbers the user configured.
 */
#include "app/managed_ai.h"

#include <vector>

#include "config/decimal.h"
#include "core/format.h"

// The build sets these from its cache variables (src/app/CMakeLists.txt).
#ifndef QUENRA_MANAGED_AI_MODE
#define QUENRA_MANAGED_AI_MODE ""
#endif
#ifndef QUENRA_MANAGED_RESEARCH_PROVIDER
#define QUENRA_MANAGED_RESEARCH_PROVIDER ""
#endif
#ifndef QUENRA_MANAGED_RESEARCH_BASE_URL
#define QUENRA_MANAGED_RESEARCH_BASE_URL ""
#endif
#ifndef QUENRA_MANAGED_RESEARCH_MODEL
#define QUENRA_MANAGED_RESEARCH_MODEL ""
#endif
#ifndef QUENRA_MANAGED_RESEARCH_CONTEXT_WINDOW
#define QUENRA_MANAGED_RESEARCH_CONTEXT_WINDOW ""
#endif
#ifndef QUENRA_MANAGED_ADVISOR_PROVIDER
#define QUENRA_MANAGED_ADVISOR_PROVIDER ""
#endif
#ifndef QUENRA_MANAGED_ADVISOR_BASE_URL
#define QUENRA_MANAGED_ADVISOR_BASE_URL ""
#endif
#ifndef QUENRA_MANAGED_ADVISOR_MODEL
#define QUENRA_MANAGED_ADVISOR_MODEL ""
#endif

namespace quenra::app {

namespace {

Error configurationError(std::string message) { return Error::kinded(ErrorKind::Configuration, std::move(message)); }

Error unsupportedMode(const std::string& mode) {
  return configurationError("unsupported managed AI mode " + quote(mode));
}

// Text made only of whitespace counts as missing, like an empty one.
bool isBlank(std::string_view text) { return trimSpace(text).empty(); }

// The role's profile; an unknown role has none (every value blank).
ManagedRoleProfile profileOf(std::string_view role, const ManagedAIBuild& build) {
  if (role == kResearchRole) return build.research;
  if (role == kAdvisorRole) return build.advisor;
  return {};
}

// A result of 0 means that no window was given, and resolveResearchConfigForRuntime then keeps the
// user's own setting.
Result<int64_t> profileContextWindow(std::string_view text) {
  std::string trimmed(trimSpace(text));
  if (trimmed.empty()) return 0;
  int64_t tokens = 0;
  // The number is compared only after a successful parse. Text that is not a number and a number
  // that is too small share one message.
  if (config::parseDecimal(trimmed, tokens) != config::DecimalParse::Ok || tokens < kMinContextWindowTokens) {
    return fail(configurationError(
        strprintf("managed AI research context window %s must be an integer of at least %lld tokens",
                  quote(trimmed).c_str(), static_cast<long long>(kMinContextWindowTokens))));
  }
  return tokens;
}

// Checks one configured role in locked mode: a complete profile, then an API key of its own.
Status requireLockedRole(std::string_view role, const std::string& apiKey, const ManagedAIBuild& build) {
  // The profile is resolved only to prove that it is complete, and the result is dropped. A gap in
  // the build is therefore reported before a missing key.
  if (auto profile = resolveManagedAIProfile(role, build); !profile) return fail(profile.error());
  if (isBlank(apiKey)) {
    return fail(configurationError("managed AI locked mode requires " + std::string(role) + ".api_key"));
  }
  return {};
}

// Overwrites the configured endpoint of a role's settings with its profile, unless the mode is open.
template <class Settings>
Result<std::optional<Settings>> resolveRole(const std::optional<Settings>& settings, std::string_view role,
                                            const ManagedAIBuild& build, ManagedAIProfile* resolved) {
  // A role that is not configured stays absent and needs no profile, so a build may leave out the
  // values of an unused role.
  if (!settings) return std::optional<Settings>();
  // Only the copy is changed. The API key and the other fields carry over from the user's
  // settings.
  Settings copy = *settings;
  // Compares with "open" and not with "locked" so that an unknown mode reaches
  // resolveManagedAIProfile and fails there, instead of letting the user's endpoint through.
  if (managedAIMode(build) != "open") {
    auto profile = resolveManagedAIProfile(role, build);
    if (!profile) return fail(profile.error());
    copy.provider = profile->provider;
    copy.baseURL = profile->baseURL;
    copy.model = profile->model;
    if (resolved) *resolved = *profile;
  }
  return std::optional<Settings>(std::move(copy));
}

}  // namespace

const ManagedAIBuild& builtManagedAI() {
  static const ManagedAIBuild build{
      QUENRA_MANAGED_AI_MODE,
      {QUENRA_MANAGED_RESEARCH_PROVIDER, QUENRA_MANAGED_RESEARCH_BASE_URL, QUENRA_MANAGED_RESEARCH_MODEL,
       QUENRA_MANAGED_RESEARCH_CONTEXT_WINDOW},
      {QUENRA_MANAGED_ADVISOR_PROVIDER, QUENRA_MANAGED_ADVISOR_BASE_URL, QUENRA_MANAGED_ADVISOR_MODEL, ""},
  };
  return build;
}

Status validateResearchBounds(const std::optional<config::ResearchConfig>& research) {
  // An unset window passes, and so does one exactly at the minimum.
  if (research && research->contextWindowTokens && *research->contextWindowTokens < kMinContextWindowTokens) {
    return fail(configurationError(
        strprintf("research.context_window_tokens must be at least %lld (a real model context window), got %lld",
                  static_cast<long long>(kMinContextWindowTokens),
                  static_cast<long long>(*research->contextWindowTokens))));
  }
  return {};
}

Status validateAdvisorBounds(const std::optional<config::AdvisorConfig>& advisor) {
  if (!advisor) return {};
  // Zero is refused here, unlike the two turn limits below, where 0 switches the limit off and
  // only negative values fail.
  if (advisor->idleTTLMins && *advisor->idleTTLMins <= 0) {
    return fail(configurationError(strprintf("advisor.idle_ttl_mins must be positive, got %lld",
                                             static_cast<long long>(*advisor->idleTTLMins))));
  }
  if (advisor->maxTurns && *advisor->maxTurns < 0) {
    return fail(configurationError(strprintf("advisor.max_turns must be >= 0 (0 disables the limit), got %lld",
                                             static_cast<long long>(*advisor->maxTurns))));
  }
  if (advisor->maxToolTurns && *advisor->maxToolTurns < 0) {
    return fail(configurationError(strprintf("advisor.max_tool_turns must be >= 0 (0 disables the limit), got %lld",
                                             static_cast<long long>(*advisor->maxToolTurns))));
  }
  return {};
}

std::string managedAIMode(const ManagedAIBuild& build) {
  // Case and outer spaces do not matter: " Locked " gives "locked". A blank mode means open, and
  // an unknown word is returned as it is for the callers to reject.
  std::string mode = toLower(trimSpace(build.mode));
  return mode.empty() ? "open" : mode;
}

Status validateManagedAIConfig(const config::Config& config, const ManagedAIBuild& build) {
  std::string mode = managedAIMode(build);
  // Open mode checks neither profiles nor keys.
  if (mode == "open") return {};
  if (mode != "locked") return fail(unsupportedMode(mode));
  // Research is checked before the advisor and the first failure is returned, so a problem with
  // both shows up one at a time.
  if (config.research) {
    if (auto ok = requireLockedRole(kResearchRole, config.research->apiKey, build); !ok) return ok;
  }
  if (config.advisor) {
    if (auto ok = requireLockedRole(kAdvisorRole, config.advisor->apiKey, build); !ok) return ok;
  }
  return {};
}

Result<ManagedAIProfile> resolveManagedAIProfile(std::string_view role, const ManagedAIBuild& build) {
  std::string mode = managedAIMode(build);
  // Open mode is refused here as well, so callers must handle it before asking for a profile.
  if (mode != "locked") return fail(unsupportedMode(mode));
  ManagedRoleProfile values = profileOf(role, build);
  // Gaps are collected so that one error names them all: with provider and model blank, both are
  // listed, joined by a comma. An unknown role has three blank values and also ends here.
  std::vector<std::string> missing;
  if (isBlank(values.provider)) missing.push_back(std::string(role) + " provider");
  if (isBlank(values.baseURL)) missing.push_back(std::string(role) + " base URL");
  if (isBlank(values.model)) missing.push_back(std::string(role) + " model");
  if (!missing.empty()) {
    std::string names;
    for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
    return fail(configurationError("managed AI locked mode missing " + names));
  }
  ManagedAIProfile profile{std::string(trimSpace(values.provider)), std::string(trimSpace(values.baseURL)),
                           std::string(trimSpace(values.model)), 0};
  // Only research uses a context window. For the advisor the text is never parsed and the window
  // stays 0.
  if (role == kResearchRole) {
    auto window = profileContextWindow(values.contextWindow);
    if (!window) return fail(window.error());
    profile.contextWindow = *window;
  }
  return profile;
}

Result<std::optional<config::ResearchConfig>> resolveResearchConfigForRuntime(
    const std::optional<config::ResearchConfig>& research, const ManagedAIBuild& build) {
  ManagedAIProfile profile;
  auto resolved = resolveRole(research, kResearchRole, build, &profile);
  // The order of the tests matters: the result must hold a value, and that value a configuration,
  // before it is written to. A window from the build replaces the user's. It has already passed
  // the same minimum in profileContextWindow, so it needs no second check.
  if (resolved && *resolved && profile.contextWindow > 0) (*resolved)->contextWindowTokens = profile.contextWindow;
  return resolved;
}

Result<std::optional<config::AdvisorConfig>> resolveAdvisorConfigForRuntime(
    const std::optional<config::AdvisorConfig>& advisor, const ManagedAIBuild& build) {
  // The advisor has no context window to carry over, so the profile itself is not asked for.
  return resolveRole(advisor, kAdvisorRole, build, nullptr);
}

}  // namespace quenra::app
