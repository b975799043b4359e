// The store's time form, the expiry interval and the URI file name: small pure functions that the
// rest of the store leans on.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include "advisor/session_store.h"
#include "advisor/sqlite_session_store.h"

namespace quenra::advisor {
namespace time_tests {

using namespace std::chrono;

// Builds a UTC instant: sys_days knows no time zone, so the machine's zone does not matter. The
// fields are not checked, so callers pass real dates.
SessionClock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return SessionClock::time_point(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s));
}

TEST(SessionTime, StoredFormIsUTCWithWholeSecondsAndSortsAsText) {
  EXPECT_EQ(formatSessionTime(at(2026, 7, 27, 6, 9, 18) + milliseconds(999)), "2026-07-27T06:09:18Z");
  // Text order equals time order because the form has a fixed width and puts the largest unit
  // first. Without zero padding, "2026-10" would sort before "2026-2".
  std::vector<SessionClock::time_point> times = {
      at(2025, 12, 31, 23, 59, 59), at(2026, 1, 1, 0, 0, 0),   at(2026, 1, 1, 0, 0, 1),
      at(2026, 1, 2, 9, 0, 0),      at(2026, 10, 1, 0, 0, 0),  at(2026, 2, 28, 12, 30, 0),
      at(1999, 6, 15, 18, 45, 30),  at(2100, 3, 1, 1, 2, 3),
  };
  std::vector<std::string> texts;
  for (auto t : times) texts.push_back(formatSessionTime(t));
  std::sort(times.begin(), times.end());
  std::sort(texts.begin(), texts.end());
  for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(texts[i], formatSessionTime(times[i]));
}

// The offset is subtracted to reach UTC: 08:09:18+02:00 and 01:39:18-04:30 both come to 06:09:18.
// A fraction survives parsing, though formatting drops it.
TEST(SessionTime, ParsesRFC3339) {
  struct Case {
    const char* text;
    SessionClock::time_point want;
  } cases[] = {
      {"2026-07-27T06:09:18Z", at(2026, 7, 27, 6, 9, 18)},
      {"2026-07-27t06:09:18z", at(2026, 7, 27, 6, 9, 18)},
      {"2026-07-27T08:09:18+02:00", at(2026, 7, 27, 6, 9, 18)},
      {"2026-07-27T01:39:18-04:30", at(2026, 7, 27, 6, 9, 18)},
      {"2026-07-27T06:09:18.5Z", at(2026, 7, 27, 6, 9, 18) + milliseconds(500)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    auto got = parseSessionTime(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// The last entry is well formed and names a real date, yet must fail: SessionClock takes
// nanoseconds, and 64 bits of them counted from 1970 end in 2262.
TEST(SessionTime, RejectsWhatIsNoRFC3339Time) {
  for (const char* text : {"", "yesterday", "2026-07-27", "2026-07-27 06:09:18Z", "2026-07-27T06:09:18",
                           "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2025-02-29T00:00:00Z",
                           "2026-07-27T24:00:00Z", "2026-07-27T06:60:00Z", "2026-07-27T06:09:60Z",
                           "2026-07-27T06:09:18.Z", "2026-07-27T06:09:18Zjunk", "2026-07-27T06:09:18+2:00",
                           "2026-7-27T06:09:18Z", "9999-12-31T23:59:59Z"}) {
    auto got = parseSessionTime(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text().rfind("parsing time \"", 0), 0u) << got.error().text();
  }
}

// A 3 minute idle time gives 90 seconds; 10 seconds halve to 5 and are raised to 30. Zero and
// negative idle times take the upper bound, while one nanosecond, still positive, takes the lower.
TEST(CleanupInterval, HalfTheIdleTimeWithinThirtySecondsAndFiveMinutes) {
  struct Case {
    SessionClock::duration ttl;
    milliseconds want;
  } cases[] = {
      {minutes(30), minutes(5)}, {minutes(1), seconds(30)},      {minutes(4), minutes(2)},
      {minutes(10), minutes(5)}, {seconds(10), seconds(30)},     {minutes(3), seconds(90)},
      {seconds(0), minutes(5)},  {-minutes(1), minutes(5)},      {hours(24 * 365), minutes(5)},
      {nanoseconds(1), seconds(30)}, {SessionClock::duration::max(), minutes(5)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanupInterval(c.ttl), c.want) << duration_cast<seconds>(c.ttl).count() << "s";
  }
}

// The clock counts in finer units than minutes, so the extreme int64 values cannot be multiplied
// out; they clamp to the duration's own limits.
TEST(IdleTTL, MinutesSaturateInsteadOfOverflowing) {
  EXPECT_EQ(idleTTLFromMinutes(30), minutes(30));
  EXPECT_EQ(idleTTLFromMinutes(1), minutes(1));
  EXPECT_EQ(idleTTLFromMinutes(std::numeric_limits<int64_t>::max()), SessionClock::duration::max());
  EXPECT_EQ(idleTTLFromMinutes(std::numeric_limits<int64_t>::min()), SessionClock::duration::min());
}

TEST(SQLiteFileURI, EncodesEverythingThatCouldChangeWhatIsOpened) {
  struct Case {
    const char* path;
    const char* uri;
  } cases[] = {
      {"/home/u/.quenra/advisor_sessions.db", "file:///home/u/.quenra/advisor_sessions.db"},
      {"/tmp/a?mode=ro#x%41 b.db", "file:///tmp/a%3Fmode%3Dro%23x%2541%20b.db"},
      {"relative/x.db", "file:relative/x.db"},
      {"//host/share/x.db", "file:////host/share/x.db"},
      {":memory:", "file:./%3Amemory%3A"},
      {"C:\\Users\\u\\x.db", "file:C%3A%5CUsers%5Cu%5Cx.db"},
      {"/t/\xc3\xa9t\xc3\xa9.db", "file:///t/%C3%A9t%C3%A9.db"},
  };
  for (const auto& c : cases) EXPECT_EQ(sqliteFileURI(c.path), c.uri) << c.path;
}

}  // namespace time_tests
}  // namespace quenra::advisor
