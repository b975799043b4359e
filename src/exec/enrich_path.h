#pragma once

namespace quenra::exec {

// Appends the user-level tool directories that exist and are not on the search path yet (see
// platform::knownBinDirs) to PATH, so that programs such as uv are found by the server and by the
// commands it starts. Changes the process environment: call it first thing at start-up, before any
// other thread runs. Never fails; without a home directory it does nothing.
void enrichPath();

}  // namespace quenra::exec
