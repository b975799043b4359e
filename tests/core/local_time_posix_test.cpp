/*
 * Switches the process to given POSIX time zones and checks that the RFC 3339 and log formatters
 * print local time with the matching offset. Each test creates a ScopedTimeZone before it formats,
 * because the zone is process-wide state, and the object's destructor brings the old zone back.
 * Tests that share this state must not run at the same time in one process.
 */
#include "core/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "core/format.h"

namespace quenra {
namespace {

using namespace std::chrono;

// Sets TZ for the life of the object and restores the previous value.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied before setenv runs, since setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from TZ set to an empty string.
  std::optional<std::string> previous_;
};

// The 750 ms must vanish without rounding up: the texts expected below end in :18.
system_clock::time_point summerMorning() { return sys_days{year{2026} / 7 / 27} + 6h + 9min + 18s + 750ms; }

TEST(LocalTime, WholeSecondsFarFrom1970CarryTheOffset) {
  ScopedTimeZone tz("UTC-2");
  EXPECT_EQ(formatRFC3339Seconds(13569465600, false), "2400-01-01T02:00:00+02:00");
  EXPECT_EQ(formatRFC3339Seconds(-11676096000, false), "1600-01-01T02:00:00+02:00");
}

TEST(LocalTime, OffsetsFollowTheZone) {
  struct Case {
    const char* tz;
    system_clock::time_point t;
    std::string want;
  };
  // POSIX TZ offsets count west of Greenwich: "UTC-2" is two hours east.
  const Case cases[] = {
      {"UTC-2", summerMorning(), "2026-07-27T08:09:18+02:00"},
      {"XYZ+5:30", summerMorning(), "2026-07-27T00:39:18-05:30"},
      {"ABC-5:45", summerMorning(), "2026-07-27T11:54:18+05:45"},
      {"UTC0", summerMorning(), "2026-07-27T06:09:18Z"},
      // daylight saving time by the zone's rules, in summer and in winter
      {"CET-1CEST,M3.5.0,M10.5.0/3", summerMorning(), "2026-07-27T08:09:18+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", sys_days{year{2026} / 1 / 15} + 12h, "2026-01-15T13:00:00+01:00"},
      // before 1970 as well
      {"UTC-2", sys_days{year{1969} / 12 / 31} + 23h, "1970-01-01T01:00:00+02:00"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone tz(c.tz);
    EXPECT_EQ(formatRFC3339(c.t, false), c.want) << c.tz;
    EXPECT_EQ(formatRFC3339(c.t, true), formatRFC3339InZone(c.t, 0)) << "UTC must not follow " << c.tz;
  }
}

TEST(LocalTime, LogTimestampIsLocal) {
  ScopedTimeZone tz("UTC-2");
  EXPECT_EQ(formatLogTimestamp(summerMorning()), "2026/07/27 08:09:18");
  EXPECT_EQ(formatLogTimestamp(sys_days{year{1960} / 1 / 2} + 3h + 4min + 5s), "1960/01/02 05:04:05");
  // Nested on purpose: destructors run in reverse order, so UTC-2 comes back first and then the
  // zone from before the test.
  ScopedTimeZone utc("UTC0");
  EXPECT_EQ(formatLogTimestamp(sys_days{year{2027} / 1 / 2} + 3h + 4min + 5s), "2027/01/02 03:04:05");
}

}  // namespace
}  // namespace quenra
