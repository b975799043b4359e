#pragma once

// The AI roles' settings at start-up: their bounds, and the build's managed-AI mode, which can pin
// each role's provider, endpoint and model to values fixed when the program was built.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/error.h"

namespace quenra::app {

// The role names; each is also the first word of its role's messages.
inline constexpr std::string_view kResearchRole = "research";
inline constexpr std::string_view kAdvisorRole = "advisor";

// The smallest context window that a real model has.
inline constexpr int64_t kMinContextWindowTokens = 8000;

// One role's build-time profile, as the build wrote it (blanks are trimmed where it is read).
struct ManagedRoleProfile {
  std::string provider;
  std::string baseURL;
  std::string model;
  std::string contextWindow;  // a decimal text; blank means none
};

// The build-time settings: the mode ("open" or "locked"; blank means "open") and the profiles.
struct ManagedAIBuild {
  std::string mode;
  ManagedRoleProfile research;
  ManagedRoleProfile advisor;
};

// The settings this binary was built with (CMake cache variables QUENRA_MANAGED_AI_*).
const ManagedAIBuild& builtManagedAI();

// A role's resolved profile; contextWindow is 0 when the profile gives none.
struct ManagedAIProfile {
  std::string provider;
  std::string baseURL;
  std::string model;
  int64_t contextWindow = 0;
};

// Checks the research settings once the managed profile was applied.
Status validateResearchBounds(const std::optional<config::ResearchConfig>& research);
// Checks the advisor settings as configured.
Status validateAdvisorBounds(const std::optional<config::AdvisorConfig>& advisor);

// The build's mode, trimmed and in lower case; "open" when blank.
std::string managedAIMode(const ManagedAIBuild& build = builtManagedAI());

// In "locked" mode every configured role needs a complete profile and an API key of its own.
Status validateManagedAIConfig(const config::Config& config, const ManagedAIBuild& build = builtManagedAI());

// The role's build-time profile; only "locked" builds have one.
Result<ManagedAIProfile> resolveManagedAIProfile(std::string_view role,
                                                 const ManagedAIBuild& build = builtManagedAI());

// Copies of the settings that the agents receive: unchanged in "open" mode, otherwise with the
// provider, base URL and model (and the research context window, when the profile has one)
// replaced by the profile's. The API key always stays the configured one. Absent stays absent.
Result<std::optional<config::ResearchConfig>> resolveResearchConfigForRuntime(
    const std::optional<config::ResearchConfig>& research, const ManagedAIBuild& build = builtManagedAI());
Result<std::optional<config::AdvisorConfig>> resolveAdvisorConfigForRuntime(
    const std::optional<config::AdvisorConfig>& advisor, const ManagedAIBuild& build = builtManagedAI());

}  // namespace quenra::app
