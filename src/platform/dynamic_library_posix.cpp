#include <dlfcn.h>

#include "platform/dynamic_library.h"

namespace quenra::platform {

Result<LoadedLibrary> loadLibrary(const std::vector<std::string>& names) {
  std::string reasons;
  for (const std::string& name : names) {
    // Local: the library's symbols serve its own users only, never the program's lookups.
    if (void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) return LoadedLibrary{handle};
    const char* why = ::dlerror();
    if (!reasons.empty()) reasons += "; ";
    reasons += why != nullptr ? why : name + ": cannot be loaded";
  }
  return fail(Error::plain(reasons.empty() ? std::string("no library named") : reasons));
}

void* librarySymbol(const LoadedLibrary& library, const char* name) { return ::dlsym(library.handle, name); }

}  // namespace quenra::platform
