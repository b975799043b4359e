#include "core/local_time_windows.h"

#include <map>
#include <mutex>
#include <optional>

#include "core/local_time.h"

namespace quenra {

namespace {

using namespace std::chrono;

// Seconds the zone's standard time lies east of UTC (the biases count minutes west).
int64_t standardOffset(const TIME_ZONE_INFORMATION& zone) {
  return -(static_cast<int64_t>(zone.Bias) + zone.StandardBias) * 60;
}

std::optional<SYSTEMTIME> toSystemTime(sys_seconds t) {
  const sys_days date = floor<days>(t);
  const year_month_day ymd{date};
  const int y = static_cast<int>(ymd.year());
  if (y < 1601 || y > 30827) return std::nullopt;
  const hh_mm_ss clock{t - date};
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(static_cast<unsigned>(ymd.month()));
  st.wDay = static_cast<WORD>(static_cast<unsigned>(ymd.day()));
  st.wDayOfWeek = static_cast<WORD>(weekday{date}.c_encoding());
  st.wHour = static_cast<WORD>(clock.hours().count());
  st.wMinute = static_cast<WORD>(clock.minutes().count());
  st.wSecond = static_cast<WORD>(clock.seconds().count());
  return st;
}

sys_seconds fromSystemTime(const SYSTEMTIME& st) {
  const sys_days date{year{st.wYear} / month{st.wMonth} / day{st.wDay}};
  return date + hours{st.wHour} + minutes{st.wMinute} + seconds{st.wSecond};
}

// The zone rules of the system, read once: Windows programs see a change of the zone only after a
// restart as well. The rules of a year are looked up once per year, because the zone's history
// (DST rules that changed) lives there.
class SystemZone {
 public:
  static SystemZone& instance() {
    static SystemZone zone;
    return zone;
  }

  std::optional<TIME_ZONE_INFORMATION> rulesFor(int y) {
    std::lock_guard lock(mu_);
    if (auto it = byYear_.find(y); it != byYear_.end()) return it->second;
    std::optional<TIME_ZONE_INFORMATION> rules = current_;
    TIME_ZONE_INFORMATION ofYear{};
    if (dynamic_ && y >= 1601 && y <= 30827 &&
        GetTimeZoneInformationForYear(static_cast<USHORT>(y), &*dynamic_, &ofYear)) {
      rules = ofYear;
    }
    // Bounded: list_dir over old and new files asks for a few dozen years at most.
    if (byYear_.size() < 512) byYear_[y] = rules;
    return rules;
  }

 private:
  SystemZone() {
    DYNAMIC_TIME_ZONE_INFORMATION dynamicZone{};
    if (GetDynamicTimeZoneInformation(&dynamicZone) != TIME_ZONE_ID_INVALID) dynamic_ = dynamicZone;
    TIME_ZONE_INFORMATION zone{};
    if (GetTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID) current_ = zone;
  }

  std::optional<DYNAMIC_TIME_ZONE_INFORMATION> dynamic_;
  std::optional<TIME_ZONE_INFORMATION> current_;
  // Guards byYear_; log lines and listings ask from many threads.
  std::mutex mu_;
  std::map<int, std::optional<TIME_ZONE_INFORMATION>> byYear_;
};

}  // namespace

int64_t zoneOffsetAt(const TIME_ZONE_INFORMATION& zone, sys_seconds t) {
  std::optional<SYSTEMTIME> utc = toSystemTime(t);
  SYSTEMTIME local{};
  if (!utc || !SystemTimeToTzSpecificLocalTime(&zone, &*utc, &local)) return standardOffset(zone);
  return (fromSystemTime(local) - t).count();
}

int64_t localUtcOffsetSeconds(sys_seconds t) {
  const int y = static_cast<int>(year_month_day{floor<days>(t)}.year());
  std::optional<TIME_ZONE_INFORMATION> rules = SystemZone::instance().rulesFor(y);
  return rules ? zoneOffsetAt(*rules, t) : 0;
}

}  // namespace quenra
