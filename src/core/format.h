#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

// MinGW's C++ runtime switches on its standard-conforming printf (%zu, %lld work), but GCC checks
// plain "printf" formats there against the older Microsoft rules: check them as GNU formats.
#if defined(__MINGW32__)
#define QUENRA_PRINTF_FORMAT gnu_printf
#else
#define QUENRA_PRINTF_FORMAT printf
#endif

namespace quenra {

// printf-style formatting into a std::string (%s takes a C string; use .c_str()).
std::string strprintf(const char* fmt, ...) __attribute__((format(QUENRA_PRINTF_FORMAT, 1, 2)));
std::string vstrprintf(const char* fmt, va_list args);

// A text in double quotes with backslash escapes, as Go's %q writes it: \a \b \f \n \r \t \v \\ \",
// \xNN for control bytes and bytes of invalid UTF-8, \uNNNN / \UNNNNNNNN for other unprintable
// characters; printable characters (ASCII and beyond) stay as they are.
std::string quote(std::string_view text);

// A duration as Go writes it: "0s", "1.5s", "30s", "1m0s", "1h0m0s", "2.5ms", "750µs", "12ns".
std::string formatDuration(std::chrono::nanoseconds d);

// "%.1f" / "%.2f" and friends.
std::string formatFixed(double value, int decimals);

// RFC 3339 with seconds: "2026-07-27T06:09:18Z" in UTC, "2026-07-27T08:09:18+02:00" in local time.
// Fractions of a second are dropped (rounding down). Never fails, whatever the time.
std::string formatRFC3339(std::chrono::system_clock::time_point t, bool utc);
// The same at a fixed offset east of UTC, in seconds ("Z" for 0; seconds of the offset are dropped).
std::string formatRFC3339InZone(std::chrono::system_clock::time_point t, int64_t offsetSeconds);
// The same for a time in whole seconds since 1970-01-01 UTC, at any distance from 1970: years
// beyond 9999 get more digits, years before 1 a minus sign.
std::string formatRFC3339Seconds(int64_t unixSeconds, bool utc);

// "YYYY/MM/DD HH:MM:SS" in local time, the prefix of every diagnostic line.
std::string formatLogTimestamp(std::chrono::system_clock::time_point t);

// Trims ASCII white space at both ends.
std::string_view trimSpace(std::string_view text);

std::string toLower(std::string_view text);

// The singular for a count of 1, the plural otherwise.
std::string_view pluralize(int64_t count, std::string_view singular, std::string_view plural);

// Elapsed times as the tools write them: milliseconds with two decimals, from whole microseconds
// ("12.35ms"; database and Redis calls), and seconds with two decimals ("0.02s"; processes, SSH,
// transfers and web calls).
std::string formatElapsedMillis(std::chrono::steady_clock::duration elapsed);
std::string formatElapsedSeconds(std::chrono::steady_clock::duration elapsed);

}  // namespace quenra
