/*
 * Checks how an argument list becomes the agent, help and version flags, which arguments are
 * errors, and fixed parts of the usage and version texts.
 */
#include <gtest/gtest.h>

#include "app/cli.h"

namespace quenra::app {
namespace {

TEST(CommandLine, Flags) {
  struct Case {
    std::vector<std::string> args;
    bool agent, help, version;
  };
  // Shorthands may be combined, so "-hv" sets two flags. Positional arguments are accepted, and
  // after "--" nothing is read as a flag, which is why "--unknown" passes there.
  const Case cases[] = {
      {{}, false, false, false},
      {{"--agent"}, true, false, false},
      {{"--agent=false"}, false, false, false},
      {{"--agent=true", "positional", "args"}, true, false, false},
      {{"-h"}, false, true, false},
      {{"--help"}, false, true, false},
      {{"-v"}, false, false, true},
      {{"--version"}, false, false, true},
      {{"-hv"}, false, true, true},
      {{"--", "--unknown"}, false, false, false},
  };
  for (const auto& c : cases) {
    auto r = parseCommandLine(c.args);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->agent, c.agent);
    EXPECT_EQ(r->help, c.help);
    EXPECT_EQ(r->version, c.version);
  }
}

TEST(CommandLine, UnknownFlagsAreErrors) {
  EXPECT_EQ(parseCommandLine({"--verbose"}).error().text(), "unknown flag: --verbose");
  EXPECT_EQ(parseCommandLine({"-x"}).error().text(), "unknown shorthand flag: 'x' in -x");
  // The value of --agent must read as a boolean.
  EXPECT_FALSE(parseCommandLine({"--agent=maybe"}));
}

TEST(CommandLine, UsageAndVersion) {
  EXPECT_NE(usageText().find("      --agent     Enable agent tools (filesystem access and shell execution)\n"),
            std::string::npos);
  EXPECT_NE(usageText().find("  -h, --help      help for quenra\n"), std::string::npos);
  // Searching backwards from position 0 tests for a prefix and leaves the version itself open.
  EXPECT_EQ(versionLine().rfind("quenra version ", 0), 0u);
}

}  // namespace
}  // namespace quenra::app
