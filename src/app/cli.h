#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace quenra::app {

struct CommandLine {
  bool agent = false;
  bool help = false;
  bool version = false;
};

// Reads the flags of the `quenra` command: --agent, -h/--help, -v/--version. Positional arguments
// are accepted and ignored; "--" ends the flags. Unknown flags are errors.
Result<CommandLine> parseCommandLine(const std::vector<std::string>& args);

std::string usageText();
std::string versionLine();  // "quenra version <version text>\n"

}  // namespace quenra::app
