#pragma once

// Checks of generated texts by their shape: in a shape, '9' stands for any decimal digit and 'x'
// for any lower-case hexadecimal digit; every other character stands for itself.

#include <string>
#include <string_view>

namespace quenra::advisor::testing {

inline bool hasShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    if (shape[i] == '9' ? !digit : shape[i] == 'x' ? !(digit || (c >= 'a' && c <= 'f')) : c != shape[i]) return false;
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SSZ", with a fraction of 1 to 9 digits before the "Z" when allowed.
inline bool isUTCTime(std::string_view text, bool fraction) {
  if (text.size() < 20 || text.back() != 'Z') return false;
  if (!hasShape(text.substr(0, 19), "9999-99-99T99:99:99")) return false;
  std::string_view rest = text.substr(19, text.size() - 20);
  if (rest.empty()) return true;
  if (!fraction || rest[0] != '.' || rest.size() < 2 || rest.size() > 10) return false;
  return hasShape(rest.substr(1), std::string(rest.size() - 1, '9'));
}

}  // namespace quenra::advisor::testing
