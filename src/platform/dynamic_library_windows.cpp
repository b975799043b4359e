/*
 * Loads the first DLL of a list that the system accepts and looks up symbols in it; nothing here
 * unloads a module again.
 */
#include <windows.h>

#include "platform/dynamic_library.h"

namespace quenra::platform {

Result<LoadedLibrary> loadLibrary(const std::vector<std::string>& names) {
  std::string reasons;
  for (const std::string& name : names) {
    if (HMODULE module = ::LoadLibraryA(name.c_str())) return LoadedLibrary{reinterpret_cast<void*>(module)};
    if (!reasons.empty()) reasons += "; ";
    reasons += name + ": cannot be loaded (error " + std::to_string(::GetLastError()) + ")";
  }
  // Each failed load adds text, so reasons is empty only when names was empty.
  return fail(Error::plain(reasons.empty() ? std::string("no library named") : reasons));
}

void* librarySymbol(const LoadedLibrary& library, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library.handle), name));
}

}  // namespace quenra::platform
