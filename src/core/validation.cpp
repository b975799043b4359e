/*
 * Checks single tool arguments and builds the error text for those that fail. The
 * optional-returning checks give nullopt for a good value, so a caller passes on the error if
 * there is one and otherwise continues. resolveTimeoutSecs differs in that it also picks the value
 * to use. No check changes its input.
 */
#include "core/validation.h"

#include <string>

#include "core/format.h"
#include "core/path_rules.h"

namespace quenra {

// Trimming serves the test only: a value of blanks counts as missing, but a value with blanks
// around it passes and the caller still holds it untrimmed.
std::optional<Error> requireField(std::string_view name, std::string_view value) {
  if (!trimSpace(value).empty()) return std::nullopt;
  return Error::kinded(ErrorKind::Validation, "the '" + std::string(name) + "' parameter is required");
}

std::optional<Error> requireAbsolutePath(std::string_view path) {
  if (isAbsolutePath(path)) return std::nullopt;
  return Error::kinded(ErrorKind::Validation, "path must be absolute: " + std::string(path));
}

std::optional<Error> validateRange(std::string_view name, std::optional<int64_t> value, int64_t min, int64_t max) {
  if (!value || (*value >= min && *value <= max)) return std::nullopt;
  // A string_view need not end in a null byte, so the name is printed with its length through
  // %.*s, which takes an int. The casts make the int64_t arguments match %lld on platforms where
  // that type is long.
  return Error::kinded(ErrorKind::Validation,
                       strprintf("'%.*s' must be between %lld and %lld, got %lld", static_cast<int>(name.size()),
                                 name.data(), static_cast<long long>(min), static_cast<long long>(max),
                                 static_cast<long long>(*value)));
}

std::optional<Error> validateMin(std::string_view name, std::optional<int64_t> value, int64_t min) {
  if (!value || *value >= min) return std::nullopt;
  return Error::kinded(ErrorKind::Validation,
                       strprintf("'%.*s' must be at least %lld, got %lld", static_cast<int>(name.size()),
                                 name.data(), static_cast<long long>(min), static_cast<long long>(*value)));
}

std::optional<Error> validateRangeFloat(std::string_view name, std::optional<double> value, double min, double max) {
  // Written as a test for being inside the range, so NaN, which fails both comparisons, is
  // refused.
  if (!value || (*value >= min && *value <= max)) return std::nullopt;
  return Error::kinded(ErrorKind::Validation, strprintf("'%.*s' must be between %.1f and %.1f, got %.1f",
                                                        static_cast<int>(name.size()), name.data(), min, max, *value));
}

Result<std::chrono::seconds> resolveTimeoutSecs(std::string_view name, std::optional<int64_t> value,
                                                int64_t defaultSecs, int64_t maxSecs) {
  // Zero and negative values select the default instead of failing. The limit below applies to the
  // chosen value, so a default above maxSecs is refused too. With default 30 and maximum 600, 0
  // gives 30 and 900 fails.
  int64_t chosen = (value && *value > 0) ? *value : defaultSecs;
  if (chosen > maxSecs) {
    return fail(Error::kinded(ErrorKind::Validation,
                              strprintf("'%.*s' must be between 1 and %lld, got %lld", static_cast<int>(name.size()),
                                        name.data(), static_cast<long long>(maxSecs),
                                        static_cast<long long>(chosen))));
  }
  return std::chrono::seconds(chosen);
}

// The part of connectionNotFoundError that does not depend on the container type; the template in
// the header joins the names and passes them here. An empty list arrives as an empty string.
Error connectionNotFoundErrorFromList(std::string_view name, std::string_view joinedNames) {
  std::string available = joinedNames.empty() ? std::string("none configured") : std::string(joinedNames);
  return Error::kinded(ErrorKind::NotFound,
                       "connection '" + std::string(name) + "' not found (available: " + available + ")");
}

}  // namespace quenra
