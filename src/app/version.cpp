/*
 * Picks the version text from macros the build may define, with defaults for those it leaves out.
 */
#include "app/version.h"

#ifndef QUENRA_VERSION
#define QUENRA_VERSION "dev"
#endif
#ifndef QUENRA_BUILD_TIME
#define QUENRA_BUILD_TIME ""
#endif
#ifndef QUENRA_MODULE_VERSION
#define QUENRA_MODULE_VERSION ""
#endif

namespace quenra::app {

std::string getVersion() {
  std::string version = QUENRA_VERSION;
  if (version != "dev") return version;
  std::string module = QUENRA_MODULE_VERSION;
  // A recorded "(devel)" counts as no version, so it gives "dev" just as an empty one does.
  if (module.empty() || module == "(devel)") return "dev";
  return module;
}

std::string versionString() {
  std::string buildTime = QUENRA_BUILD_TIME;
  if (buildTime.empty()) return getVersion();
  return getVersion() + " (built " + buildTime + ")";
}

}  // namespace quenra::app
