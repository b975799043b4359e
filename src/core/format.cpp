/*
 * Turns values into the text used in messages, logs and replies: printf-style strings, quoted
 * text, durations, dates and elapsed times. The date functions reduce a time to whole seconds, add
 * an offset, split the sum with civilFromUnix and join the fields in formatCivil. Durations are
 * written backwards, from the end of a fixed buffer towards its start. Nothing here keeps state
 * between calls.
 */
#include "core/format.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "core/local_time.h"
#include "core/utf8.h"

namespace quenra {

std::string vstrprintf(const char* fmt, va_list args) {
  va_list copy;
  // The first vsnprintf uses up the list it is given, so it gets a copy and args stays fresh for a
  // second pass.
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  // The count leaves out the terminator: 255 characters still fit the 256-byte buffer, 256 do not
  // and need the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  // The extra byte is the string's own terminator position, where vsnprintf writes its zero.
  std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  return out;
}

std::string strprintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = vstrprintf(fmt, args);
  va_end(args);
  return out;
}

namespace {

// Characters Go does not count as printable beyond the C0/C1 controls: spaces other than U+0020,
// line and paragraph separators, format characters, private use, non-characters and the planes
// that hold no characters at all. Other unassigned code points are treated as printable, which
// keeps the table small.
struct RuneRange {
  int32_t first;
  int32_t last;
};
// The ranges must stay in ascending order without overlap, because isPrintableRune stops at the
// first range that begins beyond the character.
constexpr RuneRange kUnprintable[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0x40000, 0xDFFFF}, {0xE0000, 0xE00FF},
    {0xE01F0, 0x10FFFF},
};

bool isPrintableRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;                // C1 controls
  // The mask keeps the low 16 bits except the lowest, so one test catches both endings in every
  // plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF are non-characters
  for (const auto& range : kUnprintable) {
    if (r < range.first) return true;
    if (r <= range.last) return false;
  }
  return true;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  static const char* hex = "0123456789abcdef";
  // Takes the highest hex digit first and pads with zeros: 0xA0 with 4 digits gives "00a0".
  for (int i = digits - 1; i >= 0; --i) out += hex[(v >> (4 * i)) & 0xF];
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    auto d = utf8::decode(text, i);
    // A negative rune marks invalid UTF-8. Just one byte is escaped and skipped, so decoding
    // resumes at the very next byte and valid text after it is kept.
    if (d.rune < 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    int32_t r = d.rune;
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (isPrintableRune(r)) {
          // Copies the original bytes of the character, so nothing has to be encoded again.
          out.append(text.substr(i, d.size));
        } else if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          appendHex(out, static_cast<uint32_t>(r), 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, static_cast<uint32_t>(r), 4);
        } else {
          out += "\\U";
          appendHex(out, static_cast<uint32_t>(r), 8);
        }
    }
    i += d.size;
  }
  out += '"';
  return out;
}

namespace {

// Writes v/10^prec with the fraction's trailing zeros dropped, into buf ending at w (Go's fmtFrac).
// Returns the new w and the integer part.
size_t fmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

// The longest result, "-2562047h47m16.854775808s", has 25 characters and fits the buffer.
std::string formatDuration(std::chrono::nanoseconds d) {
  char buf[40];
  size_t w = sizeof buf;
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Negating the smallest 64-bit value directly would overflow. Adding 1 before the negation and 1
  // again as unsigned gives its magnitude, 2^63.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u < 1000000000ULL) {
    int prec = 0;
    w--;
    buf[w] = 's';
    // Reserves the byte before the "s" for the unit's prefix, which each branch below fills in.
    w--;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" is two bytes; write them backwards
      buf[w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec, &u);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9, &u);
    w = fmtInt(buf, w, u % 60);
    // Each division moves to the next larger unit, and smaller units are written even when zero.
    // 3600 seconds writes "0s", then "0m" from 60 minutes, then "1h", giving "1h0m0s".
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string formatFixed(double value, int decimals) { return strprintf("%.*f", decimals, value); }

namespace {

// A broken-down time by calendar arithmetic alone, which has no failure case (the C library's
// gmtime and localtime fail for some ranges, and the Windows ones before 1970).
struct CivilTime {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// The proleptic Gregorian date and time of a count of seconds since 1970 (H. Hinnant's
// civil_from_days), for every 64-bit count.
CivilTime civilFromUnix(int64_t secs) {
  int64_t days = secs / 86400;
  int64_t rest = secs % 86400;
  // Division truncates towards zero, so times before 1970 leave a negative rest. For -1 the
  // correction gives day -1 and second 86399, which is 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Moves the day count to start at 1 March of year 0, which puts the leap day at the end of each
  // shifted year. Day 0 becomes 719468: era 4, day of era 135080, year of era 369, day of year
  // 306, shifted month 10, and so 1 January 1970.
  days += 719468;
  // The adjustment makes the division round down for negative counts: day -1 belongs to era -1,
  // which keeps dayOfEra within 0 to 146096.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
  CivilTime out{};
  out.day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  out.month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  // January and February close the shifted year, so they belong to the next calendar year.
  out.year = static_cast<int64_t>(yearOfEra) + era * 400 + (out.month <= 2 ? 1 : 0);
  out.hour = static_cast<unsigned>(rest / 3600);
  out.minute = static_cast<unsigned>(rest % 3600 / 60);
  out.second = static_cast<unsigned>(rest % 60);
  return out;
}

// Years beyond 9999 get more digits, years before 1 a minus sign.
std::string formatCivil(const CivilTime& c, const char* dateSep, char between, const char* timeSep) {
  // The sign is written apart from the number because the field width would count it: year -5
  // gives "-0005", not "-005".
  std::string out = c.year < 0 ? strprintf("-%04lld", -static_cast<long long>(c.year))
                               : strprintf("%04lld", static_cast<long long>(c.year));
  return out + strprintf("%s%02u%s%02u%c%02u%s%02u%s%02u", dateSep, c.month, dateSep, c.day, between, c.hour,
                         timeSep, c.minute, timeSep, c.second);
}

// Rounds down, so that a time just before 1970 stays in 1969.
int64_t wholeSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// The local offset at a time, or 0 (showing UTC) where adding it would leave the 64-bit range.
int64_t localOffsetFor(int64_t unixSeconds) {
  const int64_t offset = localUtcOffsetSeconds(std::chrono::sys_seconds(std::chrono::seconds(unixSeconds)));
  int64_t shifted = 0;
  return __builtin_add_overflow(unixSeconds, offset, &shifted) ? 0 : offset;
}

std::string rfc3339AtOffset(int64_t unixSeconds, int64_t offsetSeconds) {
  // Adding the offset and splitting the sum as if it were UTC yields the clock time in that zone.
  std::string out = formatCivil(civilFromUnix(unixSeconds + offsetSeconds), "-", 'T', ":");
  if (offsetSeconds == 0) return out + "Z";
  const char sign = offsetSeconds < 0 ? '-' : '+';
  // The sign is already taken, so hours and minutes come from the magnitude: -12600 gives
  // "-03:30".
  const int64_t off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  return out + strprintf("%c%02lld:%02lld", sign, static_cast<long long>(off / 3600),
                         static_cast<long long>((off % 3600) / 60));
}

}  // namespace

std::string formatRFC3339InZone(std::chrono::system_clock::time_point t, int64_t offsetSeconds) {
  return rfc3339AtOffset(wholeSeconds(t), offsetSeconds);
}

std::string formatRFC3339Seconds(int64_t unixSeconds, bool utc) {
  return rfc3339AtOffset(unixSeconds, utc ? 0 : localOffsetFor(unixSeconds));
}

std::string formatRFC3339(std::chrono::system_clock::time_point t, bool utc) {
  return formatRFC3339Seconds(wholeSeconds(t), utc);
}

std::string formatLogTimestamp(std::chrono::system_clock::time_point t) {
  const int64_t secs = wholeSeconds(t);
  // Looks up the offset for this very time, not for the present, and shows none in the text.
  return formatCivil(civilFromUnix(secs + localOffsetFor(secs)), "/", ' ', ":");
}

// The result is a view into the caller's text and must not outlive it. Text of white space alone
// gives an empty view, as the first loop then runs up to e.
std::string_view trimSpace(std::string_view text) {
  auto isSpace = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t b = 0, e = text.size();
  while (b < e && isSpace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && isSpace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

std::string toLower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    // Only ASCII letters change, so the bytes of multi-byte UTF-8 characters pass through whatever
    // the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view pluralize(int64_t count, std::string_view singular, std::string_view plural) {
  // Zero and negative counts take the plural. The result refers to the caller's own text.
  return count == 1 ? singular : plural;
}

std::string formatElapsedMillis(std::chrono::steady_clock::duration elapsed) {
  // The cast drops what is below a microsecond before printf rounds: 1234567 ns becomes 1234 µs
  // and prints as "1.23ms".
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  return strprintf("%.2fms", static_cast<double>(micros) / 1000.0);
}

std::string formatElapsedSeconds(std::chrono::steady_clock::duration elapsed) {
  return formatFixed(std::chrono::duration<double>(elapsed).count(), 2) + "s";
}

}  // namespace quenra
