#include "core/local_time_windows.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "core/format.h"
#include "core/local_time.h"

namespace quenra {
namespace {

using namespace std::chrono;

// Central European rules: UTC+1, and UTC+2 from the last Sunday of March 02:00 to the last Sunday
// of October 03:00.
TIME_ZONE_INFORMATION centralEurope() {
  TIME_ZONE_INFORMATION zone{};
  zone.Bias = -60;
  zone.StandardBias = 0;
  zone.DaylightBias = -60;
  zone.StandardDate = SYSTEMTIME{0, 10, 0, 5, 3, 0, 0, 0};
  zone.DaylightDate = SYSTEMTIME{0, 3, 0, 5, 2, 0, 0, 0};
  std::wcscpy(zone.StandardName, L"Test Standard Time");
  std::wcscpy(zone.DaylightName, L"Test Daylight Time");
  return zone;
}

TIME_ZONE_INFORMATION fixed(LONG biasMinutes) {
  TIME_ZONE_INFORMATION zone{};
  zone.Bias = biasMinutes;
  return zone;
}

TEST(WindowsLocalTime, ZoneRulesGiveTheOffset) {
  struct Case {
    TIME_ZONE_INFORMATION zone;
    sys_seconds t;
    int64_t offset;
  };
  const Case cases[] = {
      {centralEurope(), sys_days{year{2026} / 7 / 27} + 6h, 7200},
      {centralEurope(), sys_days{year{2026} / 1 / 15} + 12h, 3600},
      {centralEurope(), sys_days{year{1965} / 7 / 1}, 7200},  // before 1970, which the C library refuses
      {fixed(-330), sys_days{year{2026} / 7 / 27}, 19800},     // UTC+5:30
      {fixed(300), sys_days{year{1969} / 12 / 31} + 23h, -18000},
      {fixed(0), sys_days{year{1700} / 1 / 1}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zoneOffsetAt(c.zone, c.t), c.offset) << formatRFC3339InZone(c.t, 0);
  }
}

// The system converts only from 1601 on: earlier times take the zone's standard offset.
TEST(WindowsLocalTime, BeforeTheSystemsRangeTheStandardOffsetApplies) {
  const sys_seconds early = sys_days{year{1500} / 7 / 1};
  EXPECT_EQ(zoneOffsetAt(centralEurope(), early), 3600);
  EXPECT_EQ(zoneOffsetAt(fixed(-330), early), 19800);
}

// The machine's own zone: every time of the clock's range gets a full text, also where the C
// runtime's localtime_s fails (before 1970).
TEST(WindowsLocalTime, TheSystemZoneNeverFails) {
  for (system_clock::time_point t : {system_clock::time_point::min(),
                                     system_clock::time_point(sys_days{year{1969} / 12 / 31} + 23h),
                                     system_clock::now(), system_clock::time_point::max()}) {
    const int64_t offset = localUtcOffsetSeconds(floor<seconds>(t));
    EXPECT_LE(offset < 0 ? -offset : offset, 18 * 3600);
    const std::string text = formatRFC3339(t, false);
    EXPECT_TRUE(text.size() == 20 || text.size() == 25) << text;
    EXPECT_EQ(formatLogTimestamp(t).size(), 19u);
  }
}

}  // namespace
}  // namespace quenra
