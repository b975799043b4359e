#pragma once

// Input checks shared by the web tools; every failure is a Validation error without a cause, except
// the key check, which is a Configuration error.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quenra::web {

inline constexpr std::size_t kMaxExtractURLs = 20;

// A Validation error with this message.
Error invalid(std::string message);

// The trimmed URL, which must begin with "http://" or "https://".
Result<std::string> validateURL(std::string_view field, std::string_view value);
// One to `cap` URLs, each passing validateURL under the name "urls"; the trimmed URLs.
Result<std::vector<std::string>> validateURLList(const std::vector<std::string>& urls, std::size_t cap);
// Absent or blank: no filter (nullopt). Otherwise the trimmed value, a real date in YYYY-MM-DD form.
Result<std::optional<std::string>> validateDate(std::string_view field, const std::optional<std::string>& value);
// The start date must not sort after the end date.
std::optional<Error> validateDateRange(const std::optional<std::string>& start, const std::optional<std::string>& end);
std::optional<Error> validateAPIKey(std::string_view key);

}  // namespace quenra::web
