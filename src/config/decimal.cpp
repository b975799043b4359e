/*
 * Parses signed decimal text by taking off the sign, reading the digits as an unsigned magnitude
 * and then checking the signed range.
 */
#include "config/decimal.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace quenra::config {

DecimalParse parseDecimal(std::string_view text, int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Checked first because from_chars stops at the first non-digit and would read "12x" as 12.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return DecimalParse::Invalid;
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  (void)end;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative side reaches one further: 9223372036854775808 is accepted after "-" and out of
  // range without it.
  if (ec == std::errc::result_out_of_range || magnitude > kMaxPositive + (negative ? 1 : 0)) {
    return DecimalParse::OutOfRange;
  }
  // Negating while still unsigned avoids signed overflow for that lowest value.
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return DecimalParse::Ok;
}

std::string_view decimalParseReason(DecimalParse result) {
  switch (result) {
    case DecimalParse::Ok: return "";
    case DecimalParse::OutOfRange: return "value out of range";
    case DecimalParse::Invalid: break;
  }
  return "invalid syntax";
}

}  // namespace quenra::config
