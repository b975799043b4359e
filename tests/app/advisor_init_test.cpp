// Creation of the advisor and its session store at start-up: when it is attempted, what the
// construction receives, where the store goes, and the diagnostic line of each part that cannot be
// set up.

#include "app/advisor_init.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "advisor/advisor.h"

namespace quenra::app::advisor_init_tests {
namespace {

// Lets the hook return a non-null advisor without a provider or a network connection.
class StubAdvisor : public advisor::Advisor {
 public:
  advisor::AdvisorCapabilities capabilities() const override { return {}; }
  Result<advisor::Consultation> consult(const Context&, const std::string&, const std::vector<ai::Message>&,
                                        const std::string&, const Reporter&) override {
    return advisor::Consultation{"advice", {}};
  }
};

class StubResearcher : public ai::Researcher {
 public:
  Result<std::string> research(const Context&, std::string_view, const std::optional<std::string>&,
                               const Reporter&) override {
    return std::string("report");
  }
};

// Each test gets its own temporary directory, which also serves as HOME. A store opened at the
// default path therefore lands in it and goes away with it in TearDown.
class AdvisorInit : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string, and root_
    // is taken from it only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "quenra-advisor-init-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Copied before setenv runs, because the pointer from getenv may no longer be valid once the
    // variable has been changed.
    if (const char* home = std::getenv("HOME")) oldHome_ = home;
    ::setenv("HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    if (oldHome_) ::setenv("HOME", oldHome_->c_str(), 1);
    std::filesystem::remove_all(root_);
  }

  // The hook in the first test compares the model and base URL with these same literals, so they
  // must be changed together. maxToolTurns is left unset on purpose: the second test relies on it.
  config::AdvisorConfig settings(std::string dbPath) {
    config::AdvisorConfig a;
    a.provider = "anthropic";
    a.model = "advisor-model";
    a.apiKey = "sk-ant";
    a.baseURL = "http://127.0.0.1:9";
    a.dbPath = std::move(dbPath);
    return a;
  }

  std::string root_;
  std::optional<std::string> oldHome_;
};

TEST_F(AdvisorInit, WhichPartsStartAndTheLineOfEachThatCannot) {
  // A regular file used as a parent directory makes directory creation fail even for a privileged
  // user, which a permission-based set-up would not.
  const std::string file = root_ + "/a-file";
  std::ofstream(file) << "not a directory";
  const std::string corrupt = root_ + "/corrupt/advisor_sessions.db";
  std::filesystem::create_directories(root_ + "/corrupt");
  // These bytes lack the header of an SQLite file. The directory does exist, so this case gets
  // past directory creation and fails on opening the file.
  std::ofstream(corrupt) << std::string(4096, 'x');
  struct Case {
    const char* name;
    bool configured;
    std::string dbPath;
    bool hookSucceeds;
    bool started;
    std::string line;    // the end of the diagnostic line; empty: none
    std::string dbFile;  // where the store was opened
  } cases[] = {
      {"not configured", false, "", true, false, "", ""},
      {"both start", true, root_ + "/sessions/db.sqlite", true, true, "", root_ + "/sessions/db.sqlite"},
      {"the default path", true, "", true, true, "", root_ + "/.quenra/advisor_sessions.db"},
      {"the advisor cannot be built", true, root_ + "/never/db.sqlite", false, false,
       "advisor: init failed, skipping tools: Validation error: unknown provider: azure\n", ""},
      {"the store directory cannot be made", true, file + "/sub/db.sqlite", true, false,
       "advisor: session store init failed, skipping tools: create advisor db dir: ", ""},
      {"the store file is no database", true, corrupt, true, false,
       "advisor: session store init failed, skipping tools: ", ""},
  };
  // One object shared by all cases, so the hook can compare pointers and show that it was handed
  // this very researcher.
  auto researcher = std::make_shared<StubResearcher>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    // Set in the unconfigured case too, which leaves the absent advisor settings as the only
    // reason for nothing to start.
    cfg.webSearchAPIKey = "tvly";
    if (c.configured) cfg.advisor = settings(c.dbPath);
    int calls = 0;
    AdvisorInitHook hook = [&](const Context&, const config::AdvisorConfig& s, const std::string& key,
                               const std::shared_ptr<ai::Researcher>& r) -> Result<std::shared_ptr<advisor::Advisor>> {
      ++calls;
      EXPECT_EQ(s.model, "advisor-model");
      EXPECT_EQ(s.baseURL, "http://127.0.0.1:9");
      EXPECT_EQ(key, "tvly");
      EXPECT_EQ(r.get(), researcher.get());
      // Only the text after the prefix is given here. The "Validation error: " in the expected
      // line comes from the error's kind.
      if (!c.hookSucceeds) return fail(Error::kinded(ErrorKind::Validation, "unknown provider: azure"));
      return std::shared_ptr<advisor::Advisor>(std::make_shared<StubAdvisor>());
    };
    ::testing::internal::CaptureStderr();
    AdvisorParts parts = initConfiguredAdvisor(Context::background(), cfg, researcher, hook);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The count is 1 in the two store failures as well, so the advisor is constructed there even
    // though it is not handed out.
    EXPECT_EQ(calls, c.configured ? 1 : 0);
    // Advisor and store come as a pair: when the store fails, the advisor that was already built
    // is dropped, and the caller sees two null pointers.
    EXPECT_EQ(parts.advisor != nullptr, c.started);
    EXPECT_EQ(parts.store != nullptr, c.started);
    if (c.line.empty()) {
      EXPECT_EQ(err, "");
    } else {
      // A search rather than an equality, since the store cases end in system or SQLite text that
      // the table leaves open. The single newline counted below still limits the output to one
      // line. The temporary path contains "quenra-" but not "quenra: ", so it cannot trip the
      // prefix check.
      EXPECT_NE(err.find(c.line), std::string::npos) << err;
      EXPECT_EQ(err.find("quenra: "), std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    if (!c.dbFile.empty()) {
      EXPECT_TRUE(std::filesystem::exists(c.dbFile)) << c.dbFile;
    }
    // Shut down within its own case, before TearDown deletes the directory that holds the database
    // file.
    if (parts.store) {
      EXPECT_TRUE(parts.store->shutdown());
    }
  }
  // The file that was no database is left as it was.
  std::ifstream in(corrupt);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, std::string(4096, 'x'));
}

TEST_F(AdvisorInit, DefaultHookBuildsTheModelAdvisorOfTheSettings) {
  auto researcher = std::make_shared<StubResearcher>();
  config::AdvisorConfig a = settings("");
  auto made = defaultInitAdvisor(Context::background(), a, "tvly", researcher);
  ASSERT_TRUE(made) << made.error().text();
  auto* model = dynamic_cast<advisor::ModelAdvisor*>(made->get());
  ASSERT_NE(model, nullptr);
  // With maxToolTurns unset the advisor gets 20. The explicit 0 further down stays 0, so zero is
  // not taken for "unset".
  EXPECT_EQ(model->maxToolTurns(), 20);
  EXPECT_TRUE(model->capabilities().webSearch);
  EXPECT_TRUE(model->capabilities().webResearch);

  a.maxToolTurns = 0;
  // An empty search key together with a null researcher leaves the advisor without tools, and
  // construction still succeeds.
  made = defaultInitAdvisor(Context::background(), a, "", nullptr);
  ASSERT_TRUE(made);
  model = dynamic_cast<advisor::ModelAdvisor*>(made->get());
  EXPECT_EQ(model->maxToolTurns(), 0);
  EXPECT_FALSE(model->capabilities().hasAnyTool());

  // The error names "azure", which shows that the provider is trimmed and lower-cased before it is
  // looked up.
  a.provider = " Azure ";
  made = defaultInitAdvisor(Context::background(), a, "tvly", nullptr);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "Validation error: unknown provider: azure");
}

}  // namespace
}  // namespace quenra::app::advisor_init_tests
