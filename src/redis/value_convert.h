#pragma once

// Redis replies as the JSON values the tools return.

#include <string>

#include "core/json.h"
#include "redis/resp_value.h"

namespace quenra::redis {

// null; text for strings that are valid UTF-8, {"type":"binary","base64":...} for others; integers
// exactly; doubles as numbers, except the infinities and NaN, which JSON cannot hold, as the texts
// "inf", "-inf" and "nan"; booleans; arrays, sets and pushes as arrays; maps as objects whose keys
// are the map keys as text (when two render alike, the later wins); an error inside an aggregate as
// {"error": text}; big numbers exactly when they fit 64 bits, otherwise as the nearest double.
// Consumes the value: its strings move into the result.
Json convertRedisValue(RespValue&& value);

// A map key as text: strings as they are (invalid UTF-8 replaced), integers in decimal, doubles in
// their shortest decimal form without exponent, booleans as true or false.
std::string redisMapKeyText(RespValue&& key);

}  // namespace quenra::redis
