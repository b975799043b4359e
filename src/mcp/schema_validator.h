#pragma once

#include <optional>
#include <string>

#include "core/json.h"

namespace quenra::mcp {

// Validates a value against the JSON Schema subset that tool and elicitation schemas use: boolean
// schemas, type (one or a list), properties, required, additionalProperties (boolean or schema),
// items, enum, const, minimum, maximum, exclusiveMinimum, exclusiveMaximum, minItems, maxItems,
// minLength, maxLength, anyOf, oneOf. Unknown keywords are ignored.
// Returns nothing when the value is valid, otherwise the first reason found, prefixed by the JSON
// pointer of the offending value ("/max_lines: maximum: 2000000 exceeds 1000000").
std::optional<std::string> validateAgainstSchema(const Json& schema, const Json& value);

// Fills in the `default` of every top-level property that the object lacks.
void applySchemaDefaults(const Json& schema, Json& value);

}  // namespace quenra::mcp
