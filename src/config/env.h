#pragma once

// The environment laid over the configuration file: single settings, integer settings and lists of
// connection strings.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/redact.h"
#include "core/format.h"

namespace quenra::config {

// Applies the QUENRA_* variables to the configuration in their fixed order and returns the first
// error (a Configuration error); the overlay stops there.
Status overlayEnv(Config& config);

// Reads one integer variable: empty or unset changes nothing; otherwise the value must be a decimal
// integer with an optional sign and no blanks, or the result is the Configuration error
// "invalid %s=%q: %v". The number is handed to the setter unchecked.
Status applyEnvIntSetting(const std::string& name, const std::function<void(int64_t)>& setter);

// True when the variable's value, lower-cased, is "1", "yes" or "true".
bool envBool(const std::string& name);

// The pieces between ";", each trimmed of white space, empty ones dropped, in order.
std::vector<std::string> splitSemicolon(std::string_view text);

// Parses each connection string of a semicolon-separated variable and stores the entry under its
// name, replacing any earlier entry of that name whole. A string that does not parse stops with the
// Configuration error "invalid <label> <piece> from <variable>: <reason>", piece and reason with
// their passwords hidden.
template <class Entry>
Status overlayParsedCollection(std::string_view value, std::string_view variable, std::string_view label,
                               MessageResult<Entry> (*parse)(std::string_view),
                               const std::function<void(Entry)>& store) {
  for (const std::string& piece : splitSemicolon(value)) {
    auto entry = parse(piece);
    if (!entry) {
      std::string message = strprintf("invalid %.*s %s from %.*s: %s", static_cast<int>(label.size()), label.data(),
                                      quote(redactPasswords(piece)).c_str(), static_cast<int>(variable.size()),
                                      variable.data(), redactMessage(entry.error(), piece).c_str());
      return fail(Error::kinded(ErrorKind::Configuration, std::move(message)));
    }
    store(std::move(*entry));
  }
  return {};
}

}  // namespace quenra::config
