#include <ctime>

#include "core/local_time.h"

namespace quenra {

int64_t localUtcOffsetSeconds(std::chrono::sys_seconds t) {
  std::time_t secs = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  // localtime_r honours TZ and the zone database, also before 1970; it fails only for years it
  // cannot represent.
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

}  // namespace quenra
