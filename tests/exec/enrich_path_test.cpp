/*
 * Checks that enrichPath appends .local/bin and .cargo/bin under HOME to PATH, in that order, when
 * they exist as directories and are not listed yet. The tests set HOME and PATH, call enrichPath,
 * then compare the PATH read back from the environment. That environment belongs to the whole
 * process, so the setup must come before the call.
 */
#include "exec/enrich_path.h"

#include <cstdlib>
#include <fstream>
#include <filesystem>

#include <gtest/gtest.h>

#include "exec/test_support.h"

namespace quenra::exec {
namespace {

using quenra::testing::ScopedEnv;
using quenra::testing::TempDir;

// getenv returns null for an unset variable, and a std::string must not be built from null.
std::string currentPath() {
  const char* p = std::getenv("PATH");
  return p ? p : "";
}

TEST(EnrichPath, AppendsExistingUserToolDirectories) {
  TempDir home;
  ScopedEnv homeEnv("HOME", home.path().c_str());
  const std::string local = home.path() + "/.local/bin";
  const std::string cargo = home.path() + "/.cargo/bin";

  struct Case {
    const char* name;
    std::vector<std::string> dirs;  // directories that exist
    std::string pathBefore;
    std::string pathAfter;
  };
  const Case cases[] = {
      {"none exists", {}, "/usr/bin:/bin", "/usr/bin:/bin"},
      {"one exists", {local}, "/usr/bin:/bin", "/usr/bin:/bin:" + local},
      {"both, in order", {cargo, local}, "/usr/bin", "/usr/bin:" + local + ":" + cargo},
      {"already listed", {local, cargo}, local + ":/usr/bin", local + ":/usr/bin:" + cargo},
      {"all listed", {local, cargo}, cargo + ":" + local, cargo + ":" + local},
      {"listed with other spelling", {local}, local + "/", local + "/:" + local},
      {"empty PATH gets no empty entry", {local}, "", local},
  };
  for (const auto& c : cases) {
    // The home directory outlives the loop, so a .cargo/bin left from an earlier row would be
    // appended in the sixth, which expects only .local/bin.
    std::filesystem::remove_all(home.path() + "/.local");
    std::filesystem::remove_all(home.path() + "/.cargo");
    for (const auto& d : c.dirs) std::filesystem::create_directories(d);
    ScopedEnv path("PATH", c.pathBefore.c_str());
    enrichPath();
    EXPECT_EQ(currentPath(), c.pathAfter) << c.name;
  }
}

TEST(EnrichPath, AFileIsNotADirectory) {
  TempDir home;
  ScopedEnv homeEnv("HOME", home.path().c_str());
  std::filesystem::create_directories(home.path() + "/.local");
  // The path exists but as a regular file, so a bare existence check would append it.
  std::ofstream(home.path() + "/.local/bin") << "x";
  ScopedEnv path("PATH", "/usr/bin");
  enrichPath();
  EXPECT_EQ(currentPath(), "/usr/bin");
}

TEST(EnrichPath, NoHomeDoesNothing) {
  ScopedEnv homeEnv("HOME", nullptr);
  ScopedEnv path("PATH", "/usr/bin");
  enrichPath();
  EXPECT_EQ(currentPath(), "/usr/bin");
}

}  // namespace
}  // namespace quenra::exec
