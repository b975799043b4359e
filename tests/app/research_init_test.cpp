// Creation of the research agent at start-up: when it is attempted, what the construction receives,
// and the diagnostic line of a role that cannot be set up.

#include "app/research_init.h"

#include <gtest/gtest.h>

namespace quenra::app::research_init_tests {
namespace {

struct HookCall {
  config::ResearchConfig settings;
  std::string webKey;
};

class NoResearch : public ai::Researcher {
 public:
  Result<std::string> research(const Context&, std::string_view, const std::optional<std::string>&,
                               const Reporter&) override {
    return std::string("report");
  }
};

config::Config configured(std::string webKey, std::optional<config::ResearchConfig> research) {
  config::Config cfg;
  cfg.webSearchAPIKey = std::move(webKey);
  cfg.research = std::move(research);
  return cfg;
}

config::ResearchConfig openAI() {
  config::ResearchConfig r;
  r.provider = "openai";
  r.model = "research-model";
  r.apiKey = "sk-key";
  r.baseURL = "http://127.0.0.1:9/v1";
  r.contextWindowTokens = 128000;
  return r;
}

TEST(InitConfiguredResearcher, OnlyWithAWebKeyAndResearchSettings) {
  struct Case {
    const char* name;
    config::Config cfg;
    bool hookOutcome;  // the hook succeeds
    bool created;
    std::string diagnostic;
  };
  const std::vector<Case> cases = {
      {"both", configured("tvly", openAI()), true, true, ""},
      {"no web key", configured("", openAI()), true, false, ""},
      {"no research settings", configured("tvly", std::nullopt), true, false, ""},
      {"construction fails", configured("tvly", openAI()), false, false,
       "web_research: init failed, skipping tool: Validation error: unknown provider: azure\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HookCall> calls;
    ResearcherInitHook hook = [&](const Context&, const config::ResearchConfig& settings,
                                  const std::string& key) -> Result<std::shared_ptr<ai::Researcher>> {
      calls.push_back({settings, key});
      if (!c.hookOutcome) return fail(Error::kinded(ErrorKind::Validation, "unknown provider: azure"));
      return std::shared_ptr<ai::Researcher>(std::make_shared<NoResearch>());
    };
    ::testing::internal::CaptureStderr();
    auto researcher = initConfiguredResearcher(Context::background(), c.cfg, hook);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(researcher != nullptr, c.created);
    if (c.diagnostic.empty()) {
      EXPECT_EQ(err, "");
    } else {
      // after the date and time of the line, without the program's prefix
      EXPECT_TRUE(err.ends_with(c.diagnostic)) << err;
      EXPECT_EQ(err.find("quenra: "), std::string::npos);
    }
    const bool attempted = !c.cfg.webSearchAPIKey.empty() && c.cfg.research;
    ASSERT_EQ(calls.size(), attempted ? 1u : 0u);
    if (attempted) {
      EXPECT_EQ(calls[0].webKey, "tvly");
      EXPECT_EQ(calls[0].settings.model, "research-model");
      EXPECT_EQ(calls[0].settings.baseURL, "http://127.0.0.1:9/v1");
    }
  }
}

TEST(DefaultInitResearcher, BuildsTheModelOfTheSettings) {
  auto made = defaultInitResearcher(Context::background(), openAI(), "tvly");
  ASSERT_TRUE(made) << made.error().text();
  auto* researcher = dynamic_cast<ai::ModelResearcher*>(made->get());
  ASSERT_NE(researcher, nullptr);
  EXPECT_EQ(researcher->contextWindowTokens(), 128000);

  config::ResearchConfig noWindow = openAI();
  noWindow.contextWindowTokens.reset();
  made = defaultInitResearcher(Context::background(), noWindow, "tvly");
  ASSERT_TRUE(made);
  EXPECT_EQ(dynamic_cast<ai::ModelResearcher*>(made->get())->contextWindowTokens(), 0);

  config::ResearchConfig azure = openAI();
  azure.provider = " Azure ";
  made = defaultInitResearcher(Context::background(), azure, "tvly");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "Validation error: unknown provider: azure");
}

}  // namespace
}  // namespace quenra::app::research_init_tests
