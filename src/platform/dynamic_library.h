#pragma once

// Shared libraries loaded while the program runs. The client libraries of PostgreSQL and of HTTP
// bring some thirty further libraries with them, whose loading and start-up code would otherwise
// make every start slower, also for sessions that never use them; they are loaded on first use.

#include <string>
#include <vector>

#include "core/error.h"

namespace quenra::platform {

// A library loaded for the rest of the process's life.
struct LoadedLibrary {
  void* handle = nullptr;
};

// The first of the file names (tried in order, by the system's search rules) that loads; the error
// gives the reason of each failure.
Result<LoadedLibrary> loadLibrary(const std::vector<std::string>& names);

// The address of a symbol of the library, or null when it has none of that name.
void* librarySymbol(const LoadedLibrary& library, const char* name);

}  // namespace quenra::platform
