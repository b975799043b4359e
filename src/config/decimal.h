#pragma once

#include <cstdint>
#include <string_view>

namespace quenra::config {

enum class DecimalParse { Ok, Invalid, OutOfRange };

// A decimal integer with an optional "+" or "-" sign and nothing else (no blanks, no fraction) that
// fits a signed 64-bit number.
DecimalParse parseDecimal(std::string_view text, int64_t& out);

// "invalid syntax" or "value out of range".
std::string_view decimalParseReason(DecimalParse result);

}  // namespace quenra::config
