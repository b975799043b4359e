/*
 * Converts raw cells into typed values according to the column's type class, and parses the time
 * texts of three engines. scanCell settles nulls first and then branches on the class; time
 * columns go on to scanTime, which picks the parser of the engine. The parsers move one Reader
 * through the text, date first, then clock, then zone, and fill the caller's TimeValue only once
 * the whole text has been accepted. A cell that does not fit its class ends in scanError, which
 * names the column and shows the value.
 */
#include "db/driver/scan.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/format.h"

namespace quenra::db {
namespace {

using config::DatabaseKind;

const char* cellTypeName(Cell::Type type) {
  switch (type) {
    case Cell::Type::Null: return "NULL";
    case Cell::Type::Integer: return "integer";
    case Cell::Type::Float: return "float";
    case Cell::Type::Text: return "text";
    case Cell::Type::Blob: return "bytes";
  }
  return "value";
}

std::string cellDisplay(const Cell& cell) {
  switch (cell.type) {
    case Cell::Type::Integer: return std::to_string(cell.intValue);
    case Cell::Type::Float: return strprintf("%g", cell.floatValue);
    // At most 64 bytes are quoted, so that a huge value does not swell the error message.
    default: return quote(cell.bytes.substr(0, 64));
  }
}

Error scanError(const ColumnInfo& column, size_t index, const Cell& cell, const char* destination) {
  // The temporary strings behind the c_str() calls live until this full expression ends, so the
  // formatting has to stay within it.
  return Error::plain(strprintf("scan error on column index %zu, name %s: cannot convert %s %s to %s", index,
                                quote(column.name).c_str(), cellTypeName(cell.type), cellDisplay(cell).c_str(),
                                destination));
}

// from_chars takes no leading plus, so it is removed first. The whole text must be used up:
// "12abc" is refused, as is 9223372036854775808, which is out of range. Read out only after true,
// since "12abc" has already stored 12 there.
bool parseInt64(std::string_view s, int64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// Works like parseInt64. from_chars also understands "inf" and "nan" in either case, so such texts
// become float values, while "1e400" is refused as out of range.
bool parseDouble(std::string_view s, double& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// Compares whole spellings, so "yes" or "tRUE" is no boolean. out is left alone when nothing
// matches.
bool parseBoolText(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

// Shortest text that reads back as the same double, as a decimal column shows a REAL value.
std::string shortestDouble(double v) {
  char buf[64];
  // Without a precision to_chars picks the shortest form: 0.1 gives "0.1", where %.17g would give
  // 0.10000000000000001.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : strprintf("%.17g", v);
}

ScannedValue boolValue(bool b) {
  ScannedValue v;
  v.kind = ScannedValue::Kind::Bool;
  v.boolValue = b;
  return v;
}
ScannedValue intValue(int64_t i) {
  ScannedValue v;
  v.kind = ScannedValue::Kind::Int;
  v.intValue = i;
  return v;
}
ScannedValue floatValue(double d) {
  ScannedValue v;
  v.kind = ScannedValue::Kind::Float;
  v.floatValue = d;
  return v;
}
// Text as the client delivered it.
ScannedValue clientText(ScannedValue::Kind kind, std::string_view bytes) {
  ScannedValue v;
  v.kind = kind;
  // Stores a view and no copy, so the scanned value must be used before the client's buffer moves
  // on to the next row.
  v.clientBytes = bytes;
  return v;
}
// Text that scanning made.
ScannedValue madeText(ScannedValue::Kind kind, std::string text) {
  ScannedValue v;
  v.kind = kind;
  v.madeText = std::move(text);
  return v;
}
ScannedValue timeValue(const TimeValue& t) {
  ScannedValue v;
  v.kind = ScannedValue::Kind::Time;
  v.time = t;
  return v;
}

// ---- time texts ----

struct Reader {
  // A cursor over the text. A failed take leaves pos alone, but failed digits may already have
  // moved it, so the callers give up on failure instead of trying another form.
  std::string_view s;
  size_t pos = 0;
  bool atEnd() const { return pos >= s.size(); }
  bool peek(char c) const { return pos < s.size() && s[pos] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos;
    return true;
  }
  // Exactly n digits (n > 0), or at least n when atLeast.
  bool digits(size_t n, int64_t& out, bool atLeast = false) {
    size_t start = pos;
    out = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && (atLeast || pos - start < n)) {
      // Eighteen digits fit in an int64_t; stopping at a nineteenth keeps the multiplication below
      // from overflowing.
      if (pos - start >= 18) return false;
      out = out * 10 + (s[pos] - '0');
      ++pos;
    }
    // With an exact n the loop leaves later digits for the next call, which is how "+0130" splits
    // into 01 and 30.
    return atLeast ? pos - start >= n : pos - start == n;
  }
};

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must lie in 1 to 12, as it indexes the table.
int daysInMonth(int64_t y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

bool readDate(Reader& r, TimeValue& t) {
  int64_t y, m, d;
  if (!r.digits(4, y, true) || !r.take('-') || !r.digits(2, m) || !r.take('-') || !r.digits(2, d)) return false;
  // The month is tested before daysInMonth uses it. 2024-02-29 passes and 2023-02-29 does not.
  if (m < 1 || m > 12 || d < 1 || d > daysInMonth(y, int(m))) return false;
  t.year = y;
  t.month = int(m);
  t.day = int(d);
  return true;
}

// HH:MM, then optionally :SS and a fraction of up to nine digits (more are cut).
bool readClock(Reader& r, TimeValue& t, bool secondsRequired) {
  int64_t h, mi, sec = 0;
  if (!r.digits(2, h) || !r.take(':') || !r.digits(2, mi)) return false;
  if (r.take(':')) {
    if (!r.digits(2, sec)) return false;
    if (r.take('.')) {
      int64_t frac = 0;
      int n = 0;
      while (!r.atEnd() && r.s[r.pos] >= '0' && r.s[r.pos] <= '9') {
        // Digits past the ninth are consumed without being counted, so that a zone after them can
        // still be read.
        if (n < 9) frac = frac * 10 + (r.s[r.pos] - '0'), ++n;
        ++r.pos;
      }
      if (n == 0) return false;
      // Scales the fraction to nanoseconds: ".25" leaves frac = 25 and n = 2, and seven more
      // factors of ten make 250000000.
      for (; n < 9; ++n) frac *= 10;
      t.nanosecond = int(frac);
    }
  } else if (secondsRequired) {
    return false;
  }
  if (h > 24 || mi > 59 || sec > 60) return false;
  t.hour = int(h);
  t.minute = int(mi);
  t.second = int(sec);
  return true;
}

// "Z", or +HH, +HH:MM, +HH:MM:SS, +HHMM (seconds of an offset are dropped, as RFC 3339 has none).
bool readZone(Reader& r, TimeValue& t, bool allowZ) {
  if (allowZ && (r.take('Z') || r.take('z'))) {
    t.offsetSeconds = 0;
    return true;
  }
  // A sign is required from here on. The clock fields stay as written and the offset is kept
  // beside them: "-03:30" gives -(10800 + 1800) = -12600.
  int sign = r.take('+') ? 1 : (r.take('-') ? -1 : 0);
  if (sign == 0) return false;
  int64_t h, m = 0, sec = 0;
  if (!r.digits(2, h)) return false;
  if (r.take(':')) {
    if (!r.digits(2, m)) return false;
    if (r.take(':') && !r.digits(2, sec)) return false;
  } else if (!r.atEnd() && r.s[r.pos] >= '0' && r.s[r.pos] <= '9') {
    if (!r.digits(2, m)) return false;
  }
  t.offsetSeconds = sign * int(h * 3600 + m * 60);
  return true;
}

// days since 1970-01-01 to civil date (proleptic Gregorian)
void civilFromDays(int64_t z, TimeValue& t) {
  // Moves day zero to 0000-03-01, so that a leap day is the last day of its counted year. Day 0
  // becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, which comes out as 1970-01-01.
  z += 719468;
  // An era is 400 years, or 146097 days. Division truncates towards zero, so negative days are
  // shifted first to round down; that keeps doe in 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February, which belong to the next
  // civil year.
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  t.year = yoe + era * 400 + (m <= 2 ? 1 : 0);
  t.month = int(m);
  t.day = int(d);
}

// Texts go to the parser of the engine, while numbers count as times for SQLite alone. Whatever is
// not converted on the way reaches the error at the end.
Result<ScannedValue> scanTime(DatabaseKind kind, const ColumnInfo& column, size_t index, const Cell& cell) {
  TimeValue t;
  if (cell.type == Cell::Type::Text || cell.type == Cell::Type::Blob) {
    bool ok = false;
    switch (kind) {
      case DatabaseKind::Postgres:
        // infinity and -infinity have no time value; their text is the honest answer
        if (cell.bytes == "infinity" || cell.bytes == "-infinity") return clientText(ScannedValue::Kind::Text, cell.bytes);
        ok = parsePostgresTime(cell.bytes, t);
        break;
      case DatabaseKind::MySQL: ok = parseMySQLTime(cell.bytes, t); break;
      case DatabaseKind::SQLite: ok = parseSQLiteTime(cell.bytes, t); break;
      default: break;
    }
    if (ok) return timeValue(t);
    return fail(scanError(column, index, cell, "a time"));
  }
  if (kind == DatabaseKind::SQLite && cell.type == Cell::Type::Integer) {
    return timeValue(timeFromUnixSeconds(cell.intValue));
  }
  if (kind == DatabaseKind::SQLite && cell.type == Cell::Type::Float && std::isfinite(cell.floatValue)) {
    // a REAL in a date column is a Julian day number, as julianday() writes it
    double unixSeconds = (cell.floatValue - 2440587.5) * 86400.0;
    // The bound keeps the cast to int64_t in range; a larger value falls through to the error. Day
    // 2440588.0 gives half a day, 43200 seconds, which is noon on 1970-01-01.
    if (std::fabs(unixSeconds) < 1e15) {
      // floor keeps the fraction from being negative: -0.25 seconds becomes second -1 plus 750
      // milliseconds.
      double whole = std::floor(unixSeconds);
      int nanos = int(std::lround((unixSeconds - whole) * 1e3)) * 1000000;  // millisecond precision
      int64_t secs = int64_t(whole);
      // Rounding can reach a full second, as .9996 becomes 1000 milliseconds, so it is carried
      // over.
      if (nanos >= 1000000000) secs += 1, nanos -= 1000000000;
      return timeValue(timeFromUnixSeconds(secs, nanos));
    }
  }
  return fail(scanError(column, index, cell, "a time"));
}

}  // namespace

TimeValue timeFromUnixSeconds(int64_t seconds, int nanosecond) {
  TimeValue t;
  // Rounds down for times before 1970, so that rest is not negative: -1 gives day -1 and rest
  // 86399, which is 23:59:59 on 1969-12-31.
  int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  int64_t rest = seconds - days * 86400;
  civilFromDays(days, t);
  t.hour = int(rest / 3600);
  t.minute = int(rest % 3600 / 60);
  t.second = int(rest % 60);
  t.nanosecond = nanosecond;
  return t;
}

// DATE "2024-03-09"; TIMESTAMP "2024-03-09 14:05:00.25"; TIMESTAMPTZ "2024-03-09 14:05:00.25+01";
// a trailing " BC" for years before 1 (DateStyle ISO). Times without a zone are UTC.
bool parsePostgresTime(std::string_view text, TimeValue& out) {
  TimeValue t;
  bool bc = false;
  constexpr std::string_view kBC = " BC";
  // The suffix follows the clock and zone, so it is cut off before the Reader starts.
  if (text.size() > kBC.size() && text.substr(text.size() - kBC.size()) == kBC) {
    bc = true;
    text.remove_suffix(kBC.size());
  }
  Reader r{text};
  if (!readDate(r, t)) return false;
  if (r.take(' ')) {
    if (!readClock(r, t, true)) return false;
    if (!r.atEnd() && !readZone(r, t, false)) return false;
  }
  if (!r.atEnd()) return false;
  // Year 1 BC is year 0 in this count, so 44 BC becomes 1 - 44 = -43.
  if (bc) t.year = 1 - t.year;
  out = t;
  return true;
}

// DATE "2024-03-09"; DATETIME and TIMESTAMP "2024-03-09 14:05:00[.ffffff]", delivered in UTC.
// The zero date 0000-00-00 reads as the zero time 0001-01-01T00:00:00Z.
bool parseMySQLTime(std::string_view text, TimeValue& out) {
  // Handled before readDate, which refuses month 0. Past the first 19 characters only zeros and a
  // point may follow: ".000000" still makes a zero date, while ".000001" falls through and is
  // refused.
  if (text == "0000-00-00" || text.substr(0, 19) == "0000-00-00 00:00:00") {
    bool allZero = true;
    for (char c : text.substr(std::min<size_t>(text.size(), 19))) allZero = allZero && (c == '0' || c == '.');
    if (allZero) {
      out = TimeValue{};
      return true;
    }
  }
  TimeValue t;
  Reader r{text};
  if (!readDate(r, t)) return false;
  if (r.take(' ') && !readClock(r, t, true)) return false;
  // No zone is read for this engine, so text after the clock is refused here.
  if (!r.atEnd()) return false;
  out = t;
  return true;
}

// The forms SQLite's date and time functions write, with T or a blank between date and time and an
// optional zone ("Z" or +HH:MM); a time of day alone lies on 0000-01-01. Without a zone: UTC.
bool parseSQLiteTime(std::string_view text, TimeValue& out) {
  TimeValue t;
  Reader r{text};
  // A colon at index 2 marks a time of day such as "14:05"; a date has a digit of its year there.
  if (text.size() >= 5 && text[2] == ':') {
    t.year = 0;
    if (!readClock(r, t, false)) return false;
  } else {
    if (!readDate(r, t)) return false;
    if (r.take(' ') || r.take('T')) {
      if (!readClock(r, t, false)) return false;
    }
  }
  // Stands outside both branches, so a zone may also follow a bare date, as in "2024-03-09Z".
  if (!r.atEnd() && !readZone(r, t, true)) return false;
  if (!r.atEnd()) return false;
  out = t;
  return true;
}

ColumnInfo describeColumn(DatabaseKind kind, std::string name, std::string upperTypeName) {
  ColumnInfo c;
  c.name = std::move(name);
  // Has to come before the next line, which moves upperTypeName away.
  c.typeClass = classifyColumnType(kind, upperTypeName);
  c.typeName = std::move(upperTypeName);
  return c;
}

Result<ScannedValue> scanCell(DatabaseKind kind, const ColumnInfo& column, size_t index, const Cell& cell) {
  // With nulls gone, a cell that is neither bytes nor an integer is a float, and the last return
  // of the Binary, Decimal and Generic cases relies on that.
  if (cell.type == Cell::Type::Null) return ScannedValue::null();
  const bool isBytes = cell.type == Cell::Type::Text || cell.type == Cell::Type::Blob;
  switch (column.typeClass) {
    case TypeClass::Boolean: {
      bool b;
      if (isBytes && parseBoolText(cell.bytes, b)) return boolValue(b);
      if (cell.type == Cell::Type::Integer && (cell.intValue == 0 || cell.intValue == 1)) {
        return boolValue(cell.intValue == 1);
      }
      // SQLite stores any integer in a column declared BOOLEAN: such a value is no boolean
      if (kind == DatabaseKind::SQLite && cell.type == Cell::Type::Integer) return intValue(cell.intValue);
      return fail(scanError(column, index, cell, "a boolean"));
    }
    case TypeClass::Integer: {
      int64_t i;
      if (cell.type == Cell::Type::Integer) return intValue(cell.intValue);
      if (isBytes && parseInt64(cell.bytes, i)) return intValue(i);
      // Accepts whole floats only: 3.0 becomes 3 and 3.5 is an error. The bound lies just under
      // 2^63, beyond which the cast would be undefined. NaN fails the first comparison and
      // infinity the second.
      if (cell.type == Cell::Type::Float && std::trunc(cell.floatValue) == cell.floatValue &&
          std::fabs(cell.floatValue) < 9.2e18) {
        return intValue(int64_t(cell.floatValue));
      }
      return fail(scanError(column, index, cell, "a 64-bit integer"));
    }
    case TypeClass::Float: {
      double d;
      if (cell.type == Cell::Type::Float) return floatValue(cell.floatValue);
      // Integers beyond 2^53 may be rounded to the nearest double.
      if (cell.type == Cell::Type::Integer) return floatValue(double(cell.intValue));
      if (isBytes && parseDouble(cell.bytes, d)) return floatValue(d);
      return fail(scanError(column, index, cell, "a float"));
    }
    case TypeClass::Time: return scanTime(kind, column, index, cell);
    case TypeClass::Binary:
      if (isBytes) return clientText(ScannedValue::Kind::Bytes, cell.bytes);
      if (cell.type == Cell::Type::Integer) return madeText(ScannedValue::Kind::Bytes, std::to_string(cell.intValue));
      return madeText(ScannedValue::Kind::Bytes, shortestDouble(cell.floatValue));
    case TypeClass::Decimal:
      // Decimals stay text, so "0.10" keeps its last zero and no digit is lost in a double.
      if (isBytes) return clientText(ScannedValue::Kind::Text, cell.bytes);
      if (cell.type == Cell::Type::Integer) return madeText(ScannedValue::Kind::Text, std::to_string(cell.intValue));
      return madeText(ScannedValue::Kind::Text, shortestDouble(cell.floatValue));
    case TypeClass::Generic:
      // Without a known class the cell's own type decides: numbers stay numbers, and text and
      // blobs alike are passed on as bytes.
      if (isBytes) return clientText(ScannedValue::Kind::Bytes, cell.bytes);
      if (cell.type == Cell::Type::Integer) return intValue(cell.intValue);
      return floatValue(cell.floatValue);
  }
  return ScannedValue::null();
}

}  // namespace quenra::db
