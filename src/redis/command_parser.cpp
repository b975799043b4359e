#include "redis/command_parser.h"

namespace quenra::redis {

Result<std::vector<std::string>> parseRedisCommand(std::string_view command) {
  if (command.find('\0') != std::string_view::npos) {
    return fail(Error::kinded(ErrorKind::Validation, "command contains a NUL character"));
  }
  // Byte by byte: every character that matters is ASCII, and the bytes of any other UTF-8
  // character are all taken as they are, so characters pass through whole.
  std::vector<std::string> args;
  std::string current;
  bool inSingle = false, inDouble = false, escaped = false, started = false;
  for (char c : command) {
    if (escaped) {
      current += c;
      escaped = false;
    } else if (c == '\\' && !inSingle) {
      escaped = true;
      started = true;
    } else if (c == '\'' && !inDouble) {
      inSingle = !inSingle;
      started = true;
    } else if (c == '"' && !inSingle) {
      inDouble = !inDouble;
      started = true;
    } else if ((c == ' ' || c == '\t') && !inSingle && !inDouble) {
      if (started) args.push_back(std::move(current));
      current.clear();
      started = false;
    } else {
      current += c;
      started = true;
    }
  }
  if (inSingle || inDouble) return fail(Error::kinded(ErrorKind::Validation, "unclosed quote in command"));
  if (escaped) return fail(Error::kinded(ErrorKind::Validation, "trailing backslash in command"));
  if (started) args.push_back(std::move(current));
  return args;
}

}  // namespace quenra::redis
