#pragma once

// Checks shared by the tool handlers; each failure is a Validation error without a cause.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace quenra {

// "the '%s' parameter is required" when the value is empty after trimming white space.
std::optional<Error> requireField(std::string_view name, std::string_view value);
// "path must be absolute: %s" when the path is not absolute by this platform's rule.
std::optional<Error> requireAbsolutePath(std::string_view path);
// "'%s' must be between %d and %d, got %d" when the value is present and outside [min, max].
std::optional<Error> validateRange(std::string_view name, std::optional<int64_t> value, int64_t min, int64_t max);
// "'%s' must be at least %d, got %d" when the value is present and below min.
std::optional<Error> validateMin(std::string_view name, std::optional<int64_t> value, int64_t min);
// "'%s' must be between %.1f and %.1f, got %.1f" when the value is present and outside [min, max].
std::optional<Error> validateRangeFloat(std::string_view name, std::optional<double> value, double min, double max);
// The given seconds when present and above 0, otherwise the default; more than the maximum fails with
// "'%s' must be between 1 and %d, got %d".
Result<std::chrono::seconds> resolveTimeoutSecs(std::string_view name, std::optional<int64_t> value,
                                                int64_t defaultSecs, int64_t maxSecs);

// The error of a tool call that names a connection that is not configured:
// "connection '%s' not found (available: %s)", the names joined by ", " or "none configured".
template <class Names>
Error connectionNotFoundError(std::string_view name, const Names& available);
Error connectionNotFoundErrorFromList(std::string_view name, std::string_view joinedNames);

template <class Names>
Error connectionNotFoundError(std::string_view name, const Names& available) {
  std::string joined;
  for (const auto& n : available) {
    if (!joined.empty()) joined += ", ";
    joined += n;
  }
  return connectionNotFoundErrorFromList(name, joined);
}

}  // namespace quenra
