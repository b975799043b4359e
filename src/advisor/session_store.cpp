/*
 * Converts session times between clock values and RFC 3339 text, and configured idle minutes into
 * a duration. Parsing has two stages: readTimeFields splits the text by its shape, then
 * parseSessionTime checks the calendar date, the time of day and the clock's range before it
 * builds a time point. The reading helpers share one position, which moves only when a read
 * succeeds, so a caller can try an alternative at the same place.
 */
#include "advisor/session_store.h"

#include <limits>

#include "core/format.h"

namespace quenra::advisor {

namespace {

// Reads exactly `digits` decimal digits at pos.
std::optional<int> readDigits(std::string_view text, size_t& pos, size_t digits) {
  if (pos + digits > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < digits; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += digits;
  return value;
}

bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

struct TimeFields {
  int year, month, day, hour, minute, second;
  int64_t nanos = 0;
  int offsetSeconds = 0;
};

std::optional<TimeFields> readTimeFields(std::string_view text) {
  size_t pos = 0;
  TimeFields f{};
  auto year = readDigits(text, pos, 4);
  if (!year || !expect(text, pos, '-')) return std::nullopt;
  auto month = readDigits(text, pos, 2);
  if (!month || !expect(text, pos, '-')) return std::nullopt;
  auto day = readDigits(text, pos, 2);
  if (!day || !(expect(text, pos, 'T') || expect(text, pos, 't'))) return std::nullopt;
  auto hour = readDigits(text, pos, 2);
  if (!hour || !expect(text, pos, ':')) return std::nullopt;
  auto minute = readDigits(text, pos, 2);
  if (!minute || !expect(text, pos, ':')) return std::nullopt;
  auto second = readDigits(text, pos, 2);
  if (!second) return std::nullopt;
  f = TimeFields{*year, *month, *day, *hour, *minute, *second};
  if (expect(text, pos, '.')) {
    size_t start = pos;
    // Weight of the first fraction digit in nanoseconds: ".25" gives 200000000 + 50000000. After
    // nine digits the weight is 0, so further digits are accepted but add nothing.
    int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      f.nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (expect(text, pos, 'Z') || expect(text, pos, 'z')) {
    return pos == text.size() ? std::optional(f) : std::nullopt;
  }
  // A time without a zone is refused, since it would not name one instant.
  if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
  int sign = text[pos++] == '-' ? -1 : 1;
  auto offHours = readDigits(text, pos, 2);
  if (!offHours || !expect(text, pos, ':')) return std::nullopt;
  auto offMinutes = readDigits(text, pos, 2);
  if (!offMinutes || pos != text.size() || *offHours > 23 || *offMinutes > 59) return std::nullopt;
  f.offsetSeconds = sign * (*offHours * 3600 + *offMinutes * 60);
  return f;
}

}  // namespace

std::string formatSessionTime(SessionClock::time_point t) { return formatRFC3339(t, true); }

Result<SessionClock::time_point> parseSessionTime(std::string_view text) {
  auto invalid = [&] {
    return fail(Error::plain(strprintf("parsing time %s: not an RFC 3339 time such as 2006-01-02T15:04:05Z",
                                       quote(text).c_str())));
  };
  auto f = readTimeFields(text);
  if (!f) return invalid();
  using namespace std::chrono;
  year_month_day date{year(f->year), month(static_cast<unsigned>(f->month)), day(static_cast<unsigned>(f->day))};
  // Catches what the digit reader lets through, such as February 30 or month 13. Second 60 is
  // refused too.
  if (!date.ok() || f->hour > 23 || f->minute > 59 || f->second > 59) return invalid();
  // The offset is subtracted to reach UTC: 08:09:18+02:00 becomes 06:09:18.
  auto secs = sys_days(date).time_since_epoch() + hours(f->hour) + minutes(f->minute) + seconds(f->second) -
              seconds(f->offsetSeconds);
  // The clock's range (about 1678 to 2262 with nanosecond ticks) bounds what can be represented.
  constexpr auto limit = duration_cast<seconds>(SessionClock::duration::max()) - seconds(1);
  // The check runs in whole seconds, before the conversion to clock ticks could overflow; the
  // second held back in limit leaves room for the fraction.
  if (secs > limit || secs < -limit) return invalid();
  return SessionClock::time_point(duration_cast<SessionClock::duration>(secs) +
                                  duration_cast<SessionClock::duration>(nanoseconds(f->nanos)));
}

SessionClock::duration idleTTLFromMinutes(int64_t minutes) {
  using Minutes = std::chrono::duration<int64_t, std::ratio<60>>;
  // The largest whole number of minutes the clock's duration can hold; from there on the result
  // saturates, so the multiplication below cannot overflow.
  constexpr int64_t most = std::chrono::duration_cast<Minutes>(SessionClock::duration::max()).count();
  if (minutes >= most) return SessionClock::duration::max();
  if (minutes <= -most) return SessionClock::duration::min();
  return std::chrono::duration_cast<SessionClock::duration>(Minutes(minutes));
}

}  // namespace quenra::advisor
