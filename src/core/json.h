#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace quenra {

// Objects keep their keys sorted, which is the order the wire uses at every level.
using Json = nlohmann::json;

// Compact JSON text; invalid UTF-8 inside strings is written as U+FFFD instead of failing.
std::string dumpJson(const Json& value);
// The same text, appended.
void appendJson(std::string& out, const Json& value);
// The same text as written by the JSON library itself.
std::string dumpJsonWithLibrary(const Json& value);

// Parses one JSON text; the error names the position and the reason. A UTF-8 byte-order mark is not
// JSON and is rejected.
Result<Json> parseJson(std::string_view text);

}  // namespace quenra
