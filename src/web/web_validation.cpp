/*
 * Turns raw tool parameters into trimmed, checked values or an error that names the field. The URL
 * and date checks trim first and test the trimmed text, so surrounding blanks never reach the
 * caller. The list check runs the single URL check on its elements, and the range check compares
 * dates as text, so it needs both to have passed the date check already.
 */
#include "web/web_validation.h"

#include "core/format.h"

namespace quenra::web {

Error invalid(std::string message) { return Error::kinded(ErrorKind::Validation, std::move(message)); }

namespace {

// True for an empty string as well, so the caller must check the length itself.
bool isDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int daysInMonth(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap years only when 400 divides them: February has 28 days in 1900 and 29
  // in 2000.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month must be 1 to 12, or the index leaves the table.
  return month == 2 && leap ? 29 : days[month - 1];
}

bool isCalendarDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  std::string_view y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
  if (!isDigits(y) || !isDigits(m) || !isDigits(d)) return false;
  // The pieces hold two or four digits by now, so stoi can neither throw nor overflow.
  int year = std::stoi(std::string(y)), month = std::stoi(std::string(m)), day = std::stoi(std::string(d));
  // The month test must come before daysInMonth, which indexes with it. 2023-02-29 passes the
  // month test and fails because 29 > 28.
  return month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month);
}

}  // namespace

Result<std::string> validateURL(std::string_view field, std::string_view value) {
  std::string_view trimmed = trimSpace(value);
  if (trimmed.empty()) return fail(invalid(strprintf("'%s' must not be empty", std::string(field).c_str())));
  if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://")) {
    return fail(invalid(strprintf("'%s' must start with http:// or https://, got '%s'", std::string(field).c_str(),
                                  std::string(value).c_str())));
  }
  return std::string(trimmed);
}

Result<std::vector<std::string>> validateURLList(const std::vector<std::string>& urls, std::size_t cap) {
  if (urls.empty()) return fail(invalid("At least one URL is required in 'urls' parameter"));
  if (urls.size() > cap) return fail(invalid(strprintf("URLs maximum is %zu, got %zu", cap, urls.size())));
  std::vector<std::string> out;
  out.reserve(urls.size());
  for (const auto& url : urls) {
    auto checked = validateURL("urls", url);
    if (!checked) return fail(checked.error());
    out.push_back(std::move(*checked));
  }
  return out;
}

Result<std::optional<std::string>> validateDate(std::string_view field, const std::optional<std::string>& value) {
  if (!value) return std::optional<std::string>();
  std::string_view trimmed = trimSpace(*value);
  if (trimmed.empty()) return std::optional<std::string>();
  if (!isCalendarDate(trimmed)) {
    return fail(invalid(strprintf("'%s' must be in YYYY-MM-DD format, got '%s'", std::string(field).c_str(),
                                  std::string(trimmed).c_str())));
  }
  return std::optional<std::string>(std::string(trimmed));
}

std::optional<Error> validateDateRange(const std::optional<std::string>& start, const std::optional<std::string>& end) {
  // Zero-padded dates with the year first sort as text in calendar order, so 2024-09-30 is below
  // 2024-10-01. An absent side leaves the range open, and equal dates pass.
  if (start && end && *start > *end) {
    return invalid(strprintf("'start_date' (%s) must not be after 'end_date' (%s)", start->c_str(), end->c_str()));
  }
  return std::nullopt;
}

std::optional<Error> validateAPIKey(std::string_view key) {
  if (trimSpace(key).empty()) return Error::kinded(ErrorKind::Configuration, "QUENRA_WEB_SEARCH_API_KEY is required");
  return std::nullopt;
}

}  // namespace quenra::web
