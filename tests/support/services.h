#pragma once
// Access to the test services started by scripts/services/start.sh, whose addresses arrive in
// QUENRA_TEST_* environment variables (source STATE_DIR/env before running the tests).
//
// A test that needs a service begins with QUENRA_REQUIRE_SERVICE("QUENRA_TEST_PG_URL"). Locally a
// missing service skips the test with a message saying how to start it; in CI (CI=true) every
// service must be there, so a missing one fails the test instead of passing it silently.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace quenra::test {

// The value of a service variable; nullopt when it is unset or empty.
inline std::optional<std::string> serviceEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

inline bool runningInCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

inline std::string missingServiceMessage(const char* name) {
  return std::string(name) +
         " is not set: start the test services with `scripts/services/start.sh build/services` "
         "and `source build/services/env`";
}

}  // namespace quenra::test

// Skips (locally) or fails (CI=true) the current test when the service variable is missing.
// Usable only in a function returning void, like GTEST_SKIP itself.
#define QUENRA_REQUIRE_SERVICE(name)                                                 \
  do {                                                                               \
    if (!::quenra::test::serviceEnv(name)) {                                         \
      if (::quenra::test::runningInCI()) {                                           \
        GTEST_FAIL() << ::quenra::test::missingServiceMessage(name) << " (CI=true)"; \
      } else {                                                                       \
        GTEST_SKIP() << ::quenra::test::missingServiceMessage(name);                 \
      }                                                                              \
    }                                                                                \
  } while (0)
