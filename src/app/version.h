#pragma once

#include <string>

namespace quenra::app {

// The build-time version; a build that says "dev" falls back to the version the build system
// recorded for the project, and to "dev" when there is none.
std::string getVersion();
// The version, followed by " (built %s)" when a build time was set.
std::string versionString();

}  // namespace quenra::app
