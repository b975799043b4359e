/*
 * Pins down the exact output of the text helpers: quoting, durations, fixed decimals, printf-style
 * strings, timestamps, trimming and lowercasing. Most tests are tables of inputs with literal
 * expected text. Where the result depends on the machine's time zone, the test looks up the local
 * offset and takes the fixed-offset formatter as its reference, so that formatter's own table has
 * to hold first.
 */
#include "core/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "core/local_time.h"

namespace quenra {
namespace {

using namespace std::chrono_literals;

TEST(Quote, BehavesLikeGoPercentQ) {
  struct Case {
    // A std::string can carry an embedded NUL, which the case with an explicit length of 1 relies
    // on.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"it's", R"("it's")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\work\x)", R"("C:\\work\\x")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"a\xff" "b", R"("a\xffb")"},
      {"\xc3", R"("\xc3")"},                          // truncated two-byte sequence
      {"x\xe2\x82", R"("x\xe2\x82")"},                // truncated three-byte sequence
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\x80", R"("\x80")"},                          // lone continuation byte
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},             // é kept
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},  // 日本 kept
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},   // emoji kept
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // a real U+FFFD is printable
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},           // € kept
      {"\xcc\x81", "\"\xcc\x81\""},                   // combining accent kept
      {"\xf3\xa0\x84\x80", "\"\xf3\xa0\x84\x80\""},   // variation selector kept
      {"\xc2\x85", R"("\u0085")"},                    // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                    // no-break space
      {"\xc2\xad", R"("\u00ad")"},                    // soft hyphen
      {"\xe1\x9a\x80", R"("\u1680")"},                // ogham space mark
      {"\xe2\x80\x8b", R"("\u200b")"},                // zero width space
      {"\xe2\x80\xa8", R"("\u2028")"},                // line separator
      {"\xe3\x80\x80", R"("\u3000")"},                // ideographic space
      {"\xef\xbb\xbf", R"("\ufeff")"},                // byte-order mark
      {"\xee\x80\x80", R"("\ue000")"},                // private use
      {"\xef\xb7\x90", R"("\ufdd0")"},                // non-character
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},        // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},        // last code point, a non-character
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << "input bytes: " << c.in;
}

// Below one second a single unit is used, the largest that gives at least 1. From one second up
// the text is split into hours, minutes and seconds, without leading zero units but keeping
// trailing ones: 60s is "1m0s". Fractions lose their trailing zeros, so 4500ms ends in "4.5s".
TEST(FormatDuration, BehavesLikeGoDurationString) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // The smallest 64-bit value has no positive counterpart, so negating it before formatting would
  // overflow. Its text therefore ends in 808s where the largest value ends in 807s.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xc2\xb5s"},
      {1500ns, "1.5\xc2\xb5s"},
      {1001ns, "1.001\xc2\xb5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {30s, "30s"},
      {59999ms, "59.999s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {2h + 3min + 4500ms, "2h3m4.5s"},
      {100h, "100h0m0s"},
      {1s + 1ns, "1.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {-90s, "-1m30s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count() << "ns";
}

TEST(FormatFixed, OneAndTwoDecimals) {
  struct Case {
    double value;
    int decimals;
    std::string want;
  };
  // 0.125, 0.375 and -1.25 are exact in binary and so true ties, which go to the even digit: 0.12,
  // 0.38 and -1.2. In 999.96 the rounding carries through every digit and makes the text longer.
  const Case cases[] = {
      {2.0, 1, "2.0"},        {150.0, 1, "150.0"}, {3.14159, 2, "3.14"}, {1234.5, 2, "1234.50"},
      {0.125, 2, "0.12"},     {0.375, 2, "0.38"},  {0.0, 2, "0.00"},     {12.345678, 2, "12.35"},
      {-1.25, 1, "-1.2"},     {999.96, 1, "1000.0"}, {7, 0, "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFixed(c.value, c.decimals), c.want) << c.value;
}

TEST(Strprintf, ShortAndLongOutput) {
  EXPECT_EQ(strprintf("%s=%d", "n", 42), "n=42");
  // The output of 1002 characters must come back whole, without being cut and without the
  // terminating NUL counted in.
  std::string longText(1000, 'x');
  std::string out = strprintf("[%s]", longText.c_str());
  EXPECT_EQ(out, "[" + longText + "]");
  EXPECT_EQ(strprintf("%s", ""), "");
}

std::chrono::system_clock::time_point sampleTime() {
  using namespace std::chrono;
  // The 750ms are there to be dropped: the expected texts all show second 18, not 19.
  return sys_days{year{2026} / 7 / 27} + 6h + 9min + 18s + 750ms;
}

TEST(FormatRFC3339, CalendarOfEveryRepresentableTime) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point t;
    std::string want;
  };
  // The C library's conversions fail before 1970 on Windows; the calendar arithmetic covers the
  // clock's whole range, leap days and fractions rounded down included.
  const Case cases[] = {
      {sampleTime(), "2026-07-27T06:09:18Z"},
      {sys_days{year{1999} / 12 / 31} + 23h + 59min + 59s, "1999-12-31T23:59:59Z"},
      {sys_days{year{1970} / 1 / 1} - 1ms, "1969-12-31T23:59:59Z"},
      {sys_days{year{2026} / 1 / 1} - 1ns, "2025-12-31T23:59:59Z"},
      {sys_days{year{1900} / 2 / 28} + 24h, "1900-03-01T00:00:00Z"},
      {sys_days{year{2000} / 2 / 28} + 24h, "2000-02-29T00:00:00Z"},
      {system_clock::time_point::min(), "1677-09-21T00:12:43Z"},
      {system_clock::time_point::max(), "2262-04-11T23:47:16Z"},
  };
  // True selects UTC. Rounding down matters before 1970: one millisecond before the epoch belongs
  // to 23:59:59 of the previous day, where cutting towards zero would give 00:00:00. The texts for
  // min() and max() are those of a 64-bit nanosecond clock.
  for (const auto& c : cases) EXPECT_EQ(formatRFC3339(c.t, true), c.want) << c.want;
}

// File times reach far beyond the years a nanosecond clock can count.
TEST(FormatRFC3339, WholeSecondsAtAnyDistanceFrom1970) {
  struct Case {
    int64_t seconds;
    const char* utc;
  };
  // The cases sit on the edges of the calendar: a leap day in a year divisible by 400, the step
  // from four to five year digits, and the steps from year 1 to year 0 and on to a negative year
  // with its sign and four digits.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {13569465600, "2400-01-01T00:00:00Z"},
      {-11676096000, "1600-01-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      {-62135596800, "0001-01-01T00:00:00Z"},
      {-62135596801, "0000-12-31T23:59:59Z"},
      {-62167219201, "-0001-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRFC3339Seconds(c.seconds, true), c.utc) << c.seconds;
  // The ends of the range come back as text, whatever the zone.
  EXPECT_FALSE(formatRFC3339Seconds(INT64_MAX, false).empty());
  // False asks for local time, which depends on the machine, so only the presence of a text can be
  // checked. Applying an offset at either end of the range could overflow.
  EXPECT_FALSE(formatRFC3339Seconds(INT64_MIN, false).empty());
}

TEST(FormatRFC3339, FixedOffsets) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point t;
    // Seconds east of UTC. The whole offset shifts the clock, but the suffix shows only hours and
    // minutes: 561 is 9 minutes 21 seconds, so midnight becomes 00:09:21 with the suffix +00:09.
    // For -19800, 06:09:18 becomes 00:39:18 with -05:30.
    int64_t offset;
    std::string want;
  };
  const Case cases[] = {
      {sampleTime(), 0, "2026-07-27T06:09:18Z"},
      {sampleTime(), 7200, "2026-07-27T08:09:18+02:00"},
      {sampleTime(), -(5 * 3600 + 30 * 60), "2026-07-27T00:39:18-05:30"},
      {sampleTime(), 5 * 3600 + 45 * 60, "2026-07-27T11:54:18+05:45"},
      {sampleTime(), 18 * 3600, "2026-07-28T00:09:18+18:00"},
      // a local mean time of the 19th century: the seconds of the offset are not written
      {sys_days{year{1850} / 1 / 1}, 561, "1850-01-01T00:09:21+00:09"},
      {sys_days{year{1970} / 1 / 1}, -3600, "1969-12-31T23:00:00-01:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRFC3339InZone(c.t, c.offset), c.want) << c.want;
}

// Whatever the machine's zone: both forms name the same instant, and a time the C library cannot
// convert still gets a full text.
TEST(FormatRFC3339, LocalAndLogTimesAgreeWithTheLocalOffset) {
  using namespace std::chrono;
  // One time after 1970, one before it, and one near the clock's lower end. The 24h margin there
  // leaves room for a negative offset, which would otherwise push the local time out of range.
  for (system_clock::time_point t : {sampleTime(), system_clock::time_point(sys_days{year{1950} / 6 / 1} + 1h),
                                     system_clock::time_point::min() + 24h}) {
    // Rounds down, as the formatter does, so that the offset is looked up for the same second that
    // is printed.
    const sys_seconds secs = floor<seconds>(t);
    const int64_t offset = localUtcOffsetSeconds(secs);
    EXPECT_LE(std::abs(offset), 18 * 3600);
    EXPECT_EQ(formatRFC3339(t, false), formatRFC3339InZone(t, offset));
    const std::string local = formatRFC3339InZone(t, offset);
    // The first 19 characters are the date and time without the offset. Replacing positions 4, 7
    // and 10 turns 2026-07-27T06:09:18 into the log form 2026/07/27 06:09:18.
    std::string want = local.substr(0, 19);
    want[4] = want[7] = '/';
    want[10] = ' ';
    EXPECT_EQ(formatLogTimestamp(t), want);
  }
}

TEST(TextHelpers, TrimSpaceAndToLower) {
  EXPECT_EQ(trimSpace(" \t\r\n\v\fa b\n "), "a b");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace(""), "");
  EXPECT_EQ(trimSpace("x"), "x");
  // Only ASCII letters change. The two bytes of the capital É pass through untouched, since
  // lowering single bytes could break the UTF-8.
  EXPECT_EQ(toLower("MiXeD_Case-1 \xc3\x89"), "mixed_case-1 \xc3\x89");
}

}  // namespace
}  // namespace quenra
