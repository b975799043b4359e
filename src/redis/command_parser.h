#pragma once

// The command line of redis_execute, split the way a person types it into a Redis shell.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quenra::redis {

// Splits on runs of blanks and tabs outside quotes. Single quotes keep everything literally, a
// backslash included; double quotes keep everything but a backslash, which (outside single quotes)
// takes the next character literally: there are no escape sequences, "\n" gives the letter n.
// Quotes are dropped but start an argument ('' is an empty one) and join the text around them.
// Fails with the Validation errors "unclosed quote in command", "trailing backslash in command"
// and "command contains a NUL character".
Result<std::vector<std::string>> parseRedisCommand(std::string_view command);

}  // namespace quenra::redis
