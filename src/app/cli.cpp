/*
 * Turns the argument list into a CommandLine and supplies the help and version texts.
 * parseCommandLine walks the arguments once and passes each flag to the long or short helper,
 * which writes into the one result it owns. The first bad flag ends the walk with an error, and
 * the fields set so far are discarded. When a flag is repeated, the last one wins.
 */
#include "app/cli.h"

#include "app/version.h"

namespace quenra::app {

namespace {

// A boolean flag may be given a value: --agent=false.
Result<bool> boolValue(const std::string& flag, const std::string& value) {
  static const char* truthy[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* falsy[] = {"0", "f", "F", "FALSE", "false", "False"};
  // Only these exact spellings count, so "yes" or "tRUE" is an error.
  for (const char* t : truthy) {
    if (value == t) return true;
  }
  for (const char* f : falsy) {
    if (value == f) return false;
  }
  return fail(Error::plain("invalid argument \"" + value + "\" for \"" + flag +
                           "\" flag: strconv.ParseBool: parsing \"" + value + "\": invalid syntax"));
}

Status applyLongFlag(const std::string& arg, CommandLine& out) {
  std::string name = arg.substr(2);
  std::optional<std::string> value;
  // Splits at the first '=', so "--agent=a=b" has the value "a=b".
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  bool* target = nullptr;
  if (name == "agent") target = &out.agent;
  else if (name == "help") target = &out.help;
  else if (name == "version") target = &out.version;
  if (target == nullptr) return fail(Error::plain("unknown flag: --" + name));
  // The next argument is never taken as the value: "--agent false" turns agent on and leaves
  // "false" as a positional.
  if (!value) {
    *target = true;
    return {};
  }
  auto parsed = boolValue("--" + name, *value);
  if (!parsed) return fail(parsed.error());
  *target = *parsed;
  return {};
}

Status applyShortFlags(const std::string& arg, CommandLine& out) {
  // Letters can be combined, so "-hv" sets both fields.
  for (size_t i = 1; i < arg.size(); ++i) {
    char c = arg[i];
    if (c == 'h') out.help = true;
    else if (c == 'v') out.version = true;
    else return fail(Error::plain(std::string("unknown shorthand flag: '") + c + "' in " + arg));
  }
  return {};
}

}  // namespace

Result<CommandLine> parseCommandLine(const std::vector<std::string>& args) {
  CommandLine out;
  for (const auto& arg : args) {
    if (arg == "--") break;
    // Tested before the single dash, which would match these arguments too. A lone "-" fails both
    // tests and counts as positional.
    if (arg.rfind("--", 0) == 0) {
      if (auto s = applyLongFlag(arg, out); !s) return fail(s.error());
    } else if (arg.size() > 1 && arg[0] == '-') {
      if (auto s = applyShortFlags(arg, out); !s) return fail(s.error());
    }
    // anything else is a positional argument, accepted and ignored
  }
  return out;
}

std::string usageText() {
  return "Quenra is a Model Context Protocol server that exposes documentation lookup, web capabilities, "
         "database access, SSH, Redis, and optional agent tools (filesystem and shell).\n"
         "\n"
         "Usage:\n"
         "  quenra [flags]\n"
         "\n"
         "Flags:\n"
         "      --agent     Enable agent tools (filesystem access and shell execution)\n"
         "  -h, --help      help for quenra\n"
         "  -v, --version   version for quenra\n";
}

std::string versionLine() { return "quenra version " + versionString() + "\n"; }

}  // namespace quenra::app
