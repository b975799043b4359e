// The AI roles' bounds and the managed-AI mode, with build profiles given to the functions directly.

#include <gtest/gtest.h>

#include "app/managed_ai.h"

namespace quenra::app {
namespace {

using config::AdvisorConfig;
using config::Config;
using config::ResearchConfig;

// What a locked build with a managed endpoint for each role holds.
ManagedAIBuild lockedBuild() {
  // The stray blanks and the capital letter are deliberate: tests that use this build also check
  // trimming and the lower-casing of the mode. The advisor has no context window, which is valid
  // for that role.
  return ManagedAIBuild{" Locked ",
                        {" openai ", " https://research.example/v1 ", " gpt-5.6-terra ", " 800000 "},
                        {"anthropic", "https://advisor.example", "claude-opus-5", ""}};
}

// Keeps the complete profiles and blanks only the mode, so a different result from lockedBuild()
// can only come from the mode.
ManagedAIBuild openBuild() { return ManagedAIBuild{"", lockedBuild().research, lockedBuild().advisor}; }

// The values are given by position: provider, base URL, key, model, context window. The endpoint
// values differ from those of the managed profile, so a test can tell which of the two was used.
ResearchConfig research(std::string apiKey = "rk", std::optional<int64_t> window = std::nullopt) {
  return ResearchConfig{"gemini", "http://own-research", std::move(apiKey), "gemini-x", window};
}

// The numbers are maxTurns 3, maxToolTurns 7 and idleTTLMins 45. They differ from one another so
// that swapped fields would show.
AdvisorConfig advisor(std::string apiKey = "ak") {
  return AdvisorConfig{"openai", "http://own-advisor", std::move(apiKey), "gpt-own", 3, 7, 45, "/db/path"};
}

// Turns success into "ok", so a table can hold one expected string for good and bad cases alike.
std::string errorText(const Status& s) { return s ? std::string("ok") : s.error().text(); }
template <class T>
std::string errorText(const Result<T>& r) {
  return r ? std::string("ok") : r.error().text();
}

TEST(ManagedAIMode, TrimmedLowerCaseAndOpenWhenBlank) {
  struct Case {
    const char* setting;
    const char* want;
  } cases[] = {{"", "open"},        {"  \t", "open"},         {"open", "open"}, {" OPEN ", "open"},
               {" Locked ", "locked"}, {"LOCKED\n", "locked"}, {"Closed", "closed"}};
  // The function only normalises. "Closed" comes back as "closed" without an error, and refusing
  // an unknown mode is left to the functions that resolve or validate.
  for (const auto& c : cases) EXPECT_EQ(managedAIMode(ManagedAIBuild{c.setting, {}, {}}), c.want) << c.setting;
}

// The build's cache variables reach the program unchanged (this build uses the defaults).
TEST(ManagedAIMode, TheDefaultBuildIsOpenWithTheDocumentedProfile) {
  const ManagedAIBuild& build = builtManagedAI();
  // The expected values are macros rather than literals, so these comparisons also hold in a build
  // configured with another profile.
  EXPECT_EQ(build.mode, QUENRA_TEST_MANAGED_AI_MODE);
  EXPECT_EQ(build.research.provider, QUENRA_TEST_MANAGED_RESEARCH_PROVIDER);
  EXPECT_EQ(build.research.model, QUENRA_TEST_MANAGED_RESEARCH_MODEL);
  EXPECT_EQ(build.research.baseURL, QUENRA_TEST_MANAGED_RESEARCH_BASE_URL);
  EXPECT_EQ(build.research.contextWindow, QUENRA_TEST_MANAGED_RESEARCH_CONTEXT_WINDOW);
  EXPECT_EQ(build.advisor.provider, QUENRA_TEST_MANAGED_ADVISOR_PROVIDER);
  EXPECT_EQ(build.advisor.model, QUENRA_TEST_MANAGED_ADVISOR_MODEL);
  EXPECT_EQ(build.advisor.baseURL, QUENRA_TEST_MANAGED_ADVISOR_BASE_URL);
  // Without an argument the mode is that of the built-in profile.
  EXPECT_EQ(managedAIMode(), managedAIMode(build));
  // Holds for an open build only: the settings below have an empty key, which a locked build
  // refuses.
  if (managedAIMode() == "open") {
    Config cfg;
    cfg.research = research("");
    EXPECT_TRUE(validateManagedAIConfig(cfg));
    EXPECT_EQ((*resolveResearchConfigForRuntime(cfg.research))->provider, "gemini");
  }
}

TEST(ResearchBounds, TheContextWindowIsAtLeastARealModelsWindow) {
  struct Case {
    std::optional<ResearchConfig> settings;
    const char* want;
  } cases[] = {
      {std::nullopt, "ok"},
      {research("k"), "ok"},
      {research("k", 8000), "ok"},
      {research("k", 800000), "ok"},
      {research("k", 7999),
       "Configuration error: research.context_window_tokens must be at least 8000 (a real model context window), got 7999"},
      {research("k", 4000),
       "Configuration error: research.context_window_tokens must be at least 8000 (a real model context window), got 4000"},
      {research("k", 0),
       "Configuration error: research.context_window_tokens must be at least 8000 (a real model context window), got 0"},
      {research("k", -1),
       "Configuration error: research.context_window_tokens must be at least 8000 (a real model context window), got -1"},
  };
  // The limit is inclusive, so 8000 passes and 7999 does not. Absent settings and an absent window
  // both pass, but an explicit 0 is a value like any other and is refused.
  for (const auto& c : cases) EXPECT_EQ(errorText(validateResearchBounds(c.settings)), c.want);
}

TEST(AdvisorBounds, CheckedInOrder) {
  // Overwrites all three limits, with nullopt too, so none of the values 3, 7 and 45 from
  // advisor() remains in a case.
  auto with = [](std::optional<int64_t> ttl, std::optional<int64_t> turns, std::optional<int64_t> toolTurns) {
    AdvisorConfig a = advisor();
    a.idleTTLMins = ttl;
    a.maxTurns = turns;
    a.maxToolTurns = toolTurns;
    return std::optional<AdvisorConfig>(a);
  };
  // The idle time must be above zero, while both turn limits accept 0 as "no limit". That is why
  // the row with(1, 0, 0) passes.
  const std::string ttlZero = "Configuration error: advisor.idle_ttl_mins must be positive, got 0";
  const std::string turnsNegative = "Configuration error: advisor.max_turns must be >= 0 (0 disables the limit), got -1";
  const std::string toolsNegative =
      "Configuration error: advisor.max_tool_turns must be >= 0 (0 disables the limit), got -1";
  struct Case {
    std::optional<AdvisorConfig> settings;
    std::string want;
  } cases[] = {
      {std::nullopt, "ok"},
      {with(std::nullopt, std::nullopt, std::nullopt), "ok"},
      {with(1, 0, 0), "ok"},
      {with(30, 10, 20), "ok"},
      {with(0, std::nullopt, std::nullopt), ttlZero},
      {with(-5, std::nullopt, std::nullopt), "Configuration error: advisor.idle_ttl_mins must be positive, got -5"},
      {with(std::nullopt, -1, std::nullopt), turnsNegative},
      {with(std::nullopt, std::nullopt, -1), toolsNegative},
      {with(0, -1, -1), ttlZero},
      {with(1, -1, -1), turnsNegative},
  };
  // Only the first fault is reported: idle time, then turns, then tool turns. with(0, -1, -1)
  // gives the idle time message, and with(1, -1, -1) the one about turns.
  for (const auto& c : cases) EXPECT_EQ(errorText(validateAdvisorBounds(c.settings)), c.want);
}

TEST(ManagedAIProfile, ResolvedFromALockedBuild) {
  // The profile's strings come back trimmed, and " 800000 " is parsed into a number.
  auto r = resolveManagedAIProfile(kResearchRole, lockedBuild());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->provider, "openai");
  EXPECT_EQ(r->baseURL, "https://research.example/v1");
  EXPECT_EQ(r->model, "gpt-5.6-terra");
  EXPECT_EQ(r->contextWindow, 800000);

  auto a = resolveManagedAIProfile(kAdvisorRole, lockedBuild());
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->provider, "anthropic");
  EXPECT_EQ(a->baseURL, "https://advisor.example");
  EXPECT_EQ(a->model, "claude-opus-5");
  // 0 stands for "no window given".
  EXPECT_EQ(a->contextWindow, 0);
}

TEST(ManagedAIProfile, EveryFaultOfTheBuildProfile) {
  // Applies one change to a copy of the valid locked build, so each row states just what it
  // breaks.
  auto build = [](auto change) {
    ManagedAIBuild b = lockedBuild();
    change(b);
    return b;
  };
  struct Case {
    const char* name;
    ManagedAIBuild build;
    std::string role;
    std::string want;
  } cases[] = {
      {"open mode", openBuild(), "research", "Configuration error: unsupported managed AI mode \"open\""},
      {"unknown mode", build([](auto& b) { b.mode = " Strict\t"; }), "advisor",
       "Configuration error: unsupported managed AI mode \"strict\""},
      {"blank base URL", build([](auto& b) { b.research.baseURL = "  "; }), "research",
       "Configuration error: managed AI locked mode missing research base URL"},
      {"all blank", build([](auto& b) { b.advisor = {}; }), "advisor",
       "Configuration error: managed AI locked mode missing advisor provider, advisor base URL, advisor model"},
      {"provider and model", build([](auto& b) { b.research.provider = b.research.model = ""; }), "research",
       "Configuration error: managed AI locked mode missing research provider, research model"},
      {"unknown role", lockedBuild(), "critic",
       "Configuration error: managed AI locked mode missing critic provider, critic base URL, critic model"},
      {"window not a number", build([](auto& b) { b.research.contextWindow = " 800k "; }), "research",
       "Configuration error: managed AI research context window \"800k\" must be an integer of at least 8000 tokens"},
      {"window too small", build([](auto& b) { b.research.contextWindow = "7999"; }), "research",
       "Configuration error: managed AI research context window \"7999\" must be an integer of at least 8000 tokens"},
      {"window overflows", build([](auto& b) { b.research.contextWindow = "99999999999999999999"; }), "research",
       "Configuration error: managed AI research context window \"99999999999999999999\" must be an integer of at "
       "least 8000 tokens"},
      {"advisor window ignored", build([](auto& b) { b.advisor.contextWindow = "junk"; }), "advisor", "ok"},
      {"blank window", build([](auto& b) { b.research.contextWindow = " "; }), "research", "ok"},
      {"smallest window", build([](auto& b) { b.research.contextWindow = "8000"; }), "research", "ok"},
  };
  // Blank values are gathered into one message, in the order provider, base URL, model. An unknown
  // role such as "critic" is treated as a profile with everything blank. The window is read for
  // the research role only. Twenty nines do not fit 64 bits and give the same error as text that
  // is no number, and the message quotes the trimmed value, "800k" for " 800k ".
  for (const auto& c : cases) EXPECT_EQ(errorText(resolveManagedAIProfile(c.role, c.build)), c.want) << c.name;
}

TEST(ManagedAIConfig, LockedModeNeedsACompleteProfileAndAKeyPerConfiguredRole) {
  // Builds a configuration in which either role may be absent, since validation depends on which
  // roles are configured.
  auto cfg = [](std::optional<ResearchConfig> r, std::optional<AdvisorConfig> a) {
    Config c;
    c.research = std::move(r);
    c.advisor = std::move(a);
    return c;
  };
  // Used by two rows: it is an error when research is configured, and goes unnoticed when only the
  // advisor is.
  ManagedAIBuild noResearchURL = lockedBuild();
  noResearchURL.research.baseURL = "";
  struct Case {
    const char* name;
    Config config;
    ManagedAIBuild build;
    std::string want;
  } cases[] = {
      {"open ignores everything", cfg(research(""), advisor("")), openBuild(), "ok"},
      {"open ignores a broken profile", cfg(research(), advisor()), ManagedAIBuild{"open", {}, {}}, "ok"},
      {"unknown mode fails every start", cfg(std::nullopt, std::nullopt), ManagedAIBuild{"Strict", {}, {}},
       "Configuration error: unsupported managed AI mode \"strict\""},
      {"locked without roles", cfg(std::nullopt, std::nullopt), ManagedAIBuild{"locked", {}, {}}, "ok"},
      {"locked with keys", cfg(research(), advisor()), lockedBuild(), "ok"},
      {"research key missing", cfg(research(""), advisor()), lockedBuild(),
       "Configuration error: managed AI locked mode requires research.api_key"},
      {"research key blank", cfg(research(" \t"), std::nullopt), lockedBuild(),
       "Configuration error: managed AI locked mode requires research.api_key"},
      {"advisor key missing", cfg(research(), advisor("")), lockedBuild(),
       "Configuration error: managed AI locked mode requires advisor.api_key"},
      {"profile before key", cfg(research(""), std::nullopt), noResearchURL,
       "Configuration error: managed AI locked mode missing research base URL"},
      {"unconfigured role's profile unchecked", cfg(std::nullopt, advisor()), noResearchURL, "ok"},
  };
  // An unknown mode fails even when no AI role is configured, whereas a locked build with empty
  // profiles passes as long as no role needs one. For a configured role the profile is checked
  // before the key, so an empty key together with a missing base URL reports the URL. A key made
  // up of blanks counts as missing.
  for (const auto& c : cases) EXPECT_EQ(errorText(validateManagedAIConfig(c.config, c.build)), c.want) << c.name;
}

TEST(RuntimeResolution, OpenModeHandsOnTheConfiguredSettings) {
  // The first dereference opens the result and leaves an optional. Absent settings are thus a
  // success holding nothing, not an error.
  EXPECT_FALSE(*resolveResearchConfigForRuntime(std::nullopt, openBuild()));
  EXPECT_FALSE(*resolveAdvisorConfigForRuntime(std::nullopt, openBuild()));
  // A window below the limit passes through unchanged: resolving does not check bounds, so
  // validateResearchBounds has to be run on what it returns.
  auto r = resolveResearchConfigForRuntime(research("rk", 4000), openBuild());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->provider, "gemini");
  EXPECT_EQ((*r)->baseURL, "http://own-research");
  EXPECT_EQ((*r)->model, "gemini-x");
  EXPECT_EQ((*r)->contextWindowTokens, 4000);
  // which the bounds then refuse
  EXPECT_EQ(errorText(validateResearchBounds(*r)),
            "Configuration error: research.context_window_tokens must be at least 8000 (a real model context window), got 4000");
  auto a = resolveAdvisorConfigForRuntime(advisor(), openBuild());
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->model, "gpt-own");
}

TEST(RuntimeResolution, LockedModeReplacesTheEndpointAndKeepsTheKey) {
  // The configured 4000 would fail the bounds check, but the profile's 800000 replaces it. The
  // bounds therefore have to be checked after resolving; checked earlier, they would refuse a
  // value that is never used.
  auto r = resolveResearchConfigForRuntime(research("my-key", 4000), lockedBuild());
  ASSERT_TRUE(r && *r) << errorText(r);
  EXPECT_EQ((*r)->provider, "openai");
  EXPECT_EQ((*r)->baseURL, "https://research.example/v1");
  EXPECT_EQ((*r)->model, "gpt-5.6-terra");
  EXPECT_EQ((*r)->apiKey, "my-key");
  EXPECT_EQ((*r)->contextWindowTokens, 800000);
  EXPECT_TRUE(validateResearchBounds(*r)) << "the profile's window replaces the configured 4000";

  // With no window in the profile the configured one stays, here 9000. If neither gives one it
  // remains unset rather than becoming 0, which the bounds check would refuse.
  ManagedAIBuild noWindow = lockedBuild();
  noWindow.research.contextWindow = "";
  EXPECT_EQ((*resolveResearchConfigForRuntime(research("k", 9000), noWindow))->contextWindowTokens, 9000);
  EXPECT_FALSE((*resolveResearchConfigForRuntime(research("k"), noWindow))->contextWindowTokens);

  auto a = resolveAdvisorConfigForRuntime(advisor("adv-key"), lockedBuild());
  ASSERT_TRUE(a && *a) << errorText(a);
  EXPECT_EQ((*a)->provider, "anthropic");
  EXPECT_EQ((*a)->baseURL, "https://advisor.example");
  EXPECT_EQ((*a)->model, "claude-opus-5");
  EXPECT_EQ((*a)->apiKey, "adv-key");
  // Only provider, base URL and model come from the profile. The key, the limits and the store
  // path remain the user's own.
  EXPECT_EQ((*a)->maxTurns, 3);
  EXPECT_EQ((*a)->maxToolTurns, 7);
  EXPECT_EQ((*a)->idleTTLMins, 45);
  EXPECT_EQ((*a)->dbPath, "/db/path");
}

TEST(RuntimeResolution, ProfileErrorsAreReturned) {
  // The profiles are empty as well, yet the error names the mode, so the mode is checked before
  // the profile's values.
  ManagedAIBuild strict{"strict", {}, {}};
  EXPECT_EQ(errorText(resolveResearchConfigForRuntime(research(), strict)),
            "Configuration error: unsupported managed AI mode \"strict\"");
  // Here the mode is valid, so the same empty profile is reported by its missing values.
  EXPECT_EQ(errorText(resolveAdvisorConfigForRuntime(advisor(), ManagedAIBuild{"locked", {}, {}})),
            "Configuration error: managed AI locked mode missing advisor provider, advisor base URL, advisor model");
  // absent settings need no profile at all
  EXPECT_TRUE(resolveResearchConfigForRuntime(std::nullopt, strict));
}

}  // namespace
}  // namespace quenra::app
