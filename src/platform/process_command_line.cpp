// Command-line text for Windows processes. Plain string work, compiled on every platform so that it
// is tested everywhere.

#include <string>

#include "platform/process.h"

namespace quenra::platform {

std::string buildWindowsShellCmdLine(std::string_view interpreter, std::string_view switches,
                                     std::string_view command) {
  std::string line;
  if (interpreter.find_first_of(" \t") != std::string_view::npos) {
    line += '"';
    line += interpreter;
    line += '"';
  } else {
    line += interpreter;
  }
  line += ' ';
  line += switches;
  line += ' ';
  line += command;
  return line;
}

std::string quoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  // Backslashes are literal except before a double quote, where they must be doubled; the quote
  // itself is escaped with one more backslash.
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

}  // namespace quenra::platform
