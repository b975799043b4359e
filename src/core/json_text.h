#pragma once

// JSON text written piece by piece, for callers that produce large documents without building a
// Json value first. Every function writes exactly the bytes dumpJson writes for the same value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quenra::jsontext {

// How many of the bytes from p on (up to end) are written as themselves inside a JSON string: no
// control character, quote, backslash or non-ASCII byte among them.
size_t plainRunLength(const char* p, const char* end);

// A JSON string: quotes, the escapes \" \\ \b \f \n \r \t and \u00XX for the other control
// characters; all else as it is. Invalid UTF-8 is written as dumpJson writes it (U+FFFD).
void appendString(std::string& out, std::string_view text);

void appendInteger(std::string& out, int64_t value);
void appendUnsigned(std::string& out, uint64_t value);

// The shortest text that reads back as the same double ("1.0" for a whole number); null for NaN
// and the infinities, which JSON cannot hold.
void appendDouble(std::string& out, double value);

}  // namespace quenra::jsontext
