/*
 * Drives the argument validators and the path rules through tables of inputs, each with its
 * expected outcome. The validators return either nothing or an error whose whole text is compared,
 * so a change of wording breaks these tests as surely as a change of limits. The timeout resolver
 * differs in returning a value on success, and the connection error builders always give an error.
 * Cases cluster at the edges: blank text, absent values, both sides of each bound and the extremes
 * of a 64-bit integer.
 */
#include "core/validation.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/path_rules.h"

namespace quenra {
namespace {

// Every helper fails with a Validation error that has no cause; returns its text.
std::string validationText(const std::optional<Error>& e) {
  // The marker lets a table row state success in the same string column as an error text.
  if (!e) return "<none>";
  // Non-fatal checks are needed here: googletest's ASSERT macros return without a value and so
  // don't compile in a function returning a string.
  EXPECT_TRUE(e->isKinded());
  EXPECT_EQ(e->kind(), ErrorKind::Validation);
  EXPECT_EQ(e->cause(), nullptr);
  return e->text();
}

TEST(RequireField, BlankValuesFail) {
  struct Case {
    std::string value;
    bool fails;
  };
  const Case cases[] = {{"", true}, {"   ", true}, {"\t\n\r ", true}, {"x", false}, {"  x  ", false}};
  for (const auto& c : cases) {
    auto e = requireField("path", c.value);
    // PrintToString quotes and escapes the value, so a failing case made of tabs or spaces can
    // still be read in the log.
    EXPECT_EQ(e.has_value(), c.fails) << testing::PrintToString(c.value);
    if (c.fails) {
      EXPECT_EQ(validationText(e), "Validation error: the 'path' parameter is required");
    }
  }
}

// The two paths swap roles between platforms, so each build proves that it rejects the other one's
// absolute form.
TEST(RequireAbsolutePath, UsesThisPlatformsRule) {
#ifdef _WIN32
  const char* absolute = "C:\\work";
  const char* relative = "/work";
#else
  const char* absolute = "/work";
  const char* relative = "C:\\work";
#endif
  EXPECT_FALSE(requireAbsolutePath(absolute));
  EXPECT_EQ(validationText(requireAbsolutePath(relative)),
            std::string("Validation error: path must be absolute: ") + relative);
  EXPECT_EQ(validationText(requireAbsolutePath("")), "Validation error: path must be absolute: ");
  EXPECT_EQ(validationText(requireAbsolutePath("relative/x")), "Validation error: path must be absolute: relative/x");
}

TEST(PathRules, PosixAndWindowsTables) {
  struct Case {
    std::string path;
    bool posix;
    bool windows;
  };
  // Both rule sets are tested on every platform. "//x" satisfies both, while "\work" and "C:work"
  // satisfy neither: a Windows path needs a drive with a separator after it, or two leading
  // separators.
  const Case cases[] = {
      {"C:\\work", false, true},
      {"C:/work", false, true},
      {"c:\\", false, true},
      {"\\\\server\\share", false, true},
      {"//x", true, true},
      {"\\\\?\\C:\\x", false, true},
      {"/work", true, false},
      {"\\work", false, false},
      {"C:work", false, false},
      {"C:", false, false},
      {"1:\\x", false, false},
      {"", false, false},
      {"relative", false, false},
      {"./x", false, false},
      {"~/x", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isAbsolutePathPosix(c.path), c.posix) << c.path;
    EXPECT_EQ(isAbsolutePathWindows(c.path), c.windows) << c.path;
#ifdef _WIN32
    EXPECT_EQ(isAbsolutePath(c.path), c.windows) << c.path;
#else
    EXPECT_EQ(isAbsolutePath(c.path), c.posix) << c.path;
#endif
  }
}

TEST(ValidateRange, IntegerBounds) {
  struct Case {
    std::optional<int64_t> value;
    std::string want;
  };
  // Both bounds are inclusive, and an absent value passes because the parameter is optional.
  const Case cases[] = {
      {std::nullopt, "<none>"},
      {1, "<none>"},
      {100, "<none>"},
      {0, "Validation error: 'max_entries' must be between 1 and 100, got 0"},
      {101, "Validation error: 'max_entries' must be between 1 and 100, got 101"},
      {-7, "Validation error: 'max_entries' must be between 1 and 100, got -7"},
  };
  for (const auto& c : cases) EXPECT_EQ(validationText(validateRange("max_entries", c.value, 1, 100)), c.want);
  EXPECT_EQ(validationText(validateRange("n", INT64_MIN, -1, 1)),
            "Validation error: 'n' must be between -1 and 1, got -9223372036854775808");
}

TEST(ValidateMin, LowerBoundOnly) {
  struct Case {
    std::optional<int64_t> value;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "<none>"},
      {0, "<none>"},
      {INT64_MAX, "<none>"},
      {-1, "Validation error: 'offset' must be at least 0, got -1"},
  };
  for (const auto& c : cases) EXPECT_EQ(validationText(validateMin("offset", c.value, 0)), c.want);
}

TEST(ValidateRangeFloat, OneDecimalEach) {
  struct Case {
    std::optional<double> value;
    std::string want;
  };
  // The comparison uses the exact value and only the message is rounded. So 0.99 fails yet is
  // printed as 1.0, and -3.25, an exact tie, is printed as -3.2.
  const Case cases[] = {
      {std::nullopt, "<none>"},
      {1.0, "<none>"},
      {150.0, "<none>"},
      {75.25, "<none>"},
      {200.0, "Validation error: 'temperature' must be between 1.0 and 150.0, got 200.0"},
      {0.99, "Validation error: 'temperature' must be between 1.0 and 150.0, got 1.0"},
      {150.01, "Validation error: 'temperature' must be between 1.0 and 150.0, got 150.0"},
      {-3.25, "Validation error: 'temperature' must be between 1.0 and 150.0, got -3.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(validationText(validateRangeFloat("temperature", c.value, 1, 150)), c.want);
}

TEST(ResolveTimeoutSecs, DefaultMaximumAndTooLarge) {
  struct Case {
    std::optional<int64_t> given;
    int64_t wantSecs;  // -1: fails
  };
  // An absent, zero or negative timeout takes the default of 30 instead of failing; only a value
  // above 600 is an error.
  const Case cases[] = {
      {std::nullopt, 30}, {0, 30}, {-5, 30}, {1, 1}, {45, 45}, {600, 600}, {601, -1}, {INT64_MAX, -1},
  };
  for (const auto& c : cases) {
    auto r = resolveTimeoutSecs("timeout_secs", c.given, 30, 600);
    if (c.wantSecs < 0) {
      // Reading the optional is valid because both failing rows, 601 and INT64_MAX, hold a value.
      ASSERT_FALSE(r) << *c.given;
      EXPECT_EQ(r.error().text(), "Validation error: 'timeout_secs' must be between 1 and 600, got " +
                                      std::to_string(*c.given));
      EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
      EXPECT_EQ(r.error().cause(), nullptr);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->count(), c.wantSecs);
    }
  }
  // A default above the maximum is reported with the chosen (default) value.
  auto r = resolveTimeoutSecs("t", std::nullopt, 900, 600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Validation error: 't' must be between 1 and 600, got 900");
}

TEST(ConnectionNotFound, ListsNamesOrNoneConfigured) {
  Error none = connectionNotFoundError("prod", std::vector<std::string>{});
  EXPECT_EQ(none.text(), "Not found: connection 'prod' not found (available: none configured)");
  EXPECT_TRUE(none.hasKind(ErrorKind::NotFound));
  EXPECT_EQ(none.cause(), nullptr);

  Error two = connectionNotFoundError("prod", std::vector<std::string>{"dev", "test"});
  EXPECT_EQ(two.text(), "Not found: connection 'prod' not found (available: dev, test)");

  // A set is accepted as well as a vector; the last check passes the names as one ready-made
  // string, where empty again reads as "none configured".
  Error fromSet = connectionNotFoundError("x", std::set<std::string>{"only"});
  EXPECT_EQ(fromSet.text(), "Not found: connection 'x' not found (available: only)");
  EXPECT_EQ(connectionNotFoundErrorFromList("y", "").text(),
            "Not found: connection 'y' not found (available: none configured)");
}

}  // namespace
}  // namespace quenra
