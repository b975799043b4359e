#include "core/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace quenra {
namespace {

using namespace std::chrono_literals;

TEST(Quote, BehavesLikeGoPercentQ) {
  struct Case {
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

TEST(FormatDuration, BehavesLikeGoDurationString) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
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
  const Case cases[] = {
      {2.0, 1, "2.0"},        {150.0, 1, "150.0"}, {3.14159, 2, "3.14"}, {1234.5, 2, "1234.50"},
      {0.125, 2, "0.12"},     {0.375, 2, "0.38"},  {0.0, 2, "0.00"},     {12.345678, 2, "12.35"},
      {-1.25, 1, "-1.2"},     {999.96, 1, "1000.0"}, {7, 0, "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFixed(c.value, c.decimals), c.want) << c.value;
}

TEST(Strprintf, ShortAndLongOutput) {
  EXPECT_EQ(strprintf("%s=%d", "n", 42), "n=42");
  std::string longText(1000, 'x');
  std::string out = strprintf("[%s]", longText.c_str());
  EXPECT_EQ(out, "[" + longText + "]");
  EXPECT_EQ(strprintf("%s", ""), "");
}

// Sets TZ for the life of the object and restores the previous value.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) ::setenv("TZ", previous_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> previous_;
};

std::chrono::system_clock::time_point sampleTime() {
  using namespace std::chrono;
  return sys_days{year{2026} / 7 / 27} + 6h + 9min + 18s + 750ms;
}

TEST(FormatRFC3339, UtcEndsWithZ) {
  ScopedTimeZone tz("UTC-2");  // the UTC form must not depend on the local zone
  EXPECT_EQ(formatRFC3339(sampleTime(), true), "2026-07-27T06:09:18Z");
  using namespace std::chrono;
  EXPECT_EQ(formatRFC3339(sys_days{year{1999} / 12 / 31} + 23h + 59min + 59s, true), "1999-12-31T23:59:59Z");
  // Fractions are dropped by rounding down, also before 1970.
  EXPECT_EQ(formatRFC3339(sys_days{year{1970} / 1 / 1} - 1ms, true), "1969-12-31T23:59:59Z");
  EXPECT_EQ(formatRFC3339(sys_days{year{2026} / 1 / 1} - 1ns, true), "2025-12-31T23:59:59Z");
}

TEST(FormatRFC3339, LocalCarriesTheOffset) {
  struct Case {
    const char* tz;
    std::string want;
  };
  // POSIX TZ offsets count west of Greenwich: "UTC-2" is two hours east.
  const Case cases[] = {
      {"UTC-2", "2026-07-27T08:09:18+02:00"},
      {"XYZ+5:30", "2026-07-27T00:39:18-05:30"},
      {"ABC-5:45", "2026-07-27T11:54:18+05:45"},
      {"UTC0", "2026-07-27T06:09:18Z"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone tz(c.tz);
    EXPECT_EQ(formatRFC3339(sampleTime(), false), c.want) << c.tz;
  }
}

TEST(FormatLogTimestamp, LocalDateAndTime) {
  ScopedTimeZone tz("UTC-2");
  EXPECT_EQ(formatLogTimestamp(sampleTime()), "2026/07/27 08:09:18");
  ScopedTimeZone utc("UTC0");
  using namespace std::chrono;
  EXPECT_EQ(formatLogTimestamp(sys_days{year{2027} / 1 / 2} + 3h + 4min + 5s), "2027/01/02 03:04:05");
}

TEST(TextHelpers, TrimSpaceAndToLower) {
  EXPECT_EQ(trimSpace(" \t\r\n\v\fa b\n "), "a b");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace(""), "");
  EXPECT_EQ(trimSpace("x"), "x");
  EXPECT_EQ(toLower("MiXeD_Case-1 \xc3\x89"), "mixed_case-1 \xc3\x89");
}

}  // namespace
}  // namespace quenra
