#pragma once

// What the local command tools share: the working-directory check, waiting for a command under the
// call's context, killing its process tree, and reading its exit code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "platform/process.h"

namespace quenra::exec {

// NotFound "working directory not found: %s" when the path cannot be queried, Validation "working
// directory is not a directory: %s" when it is something else. No tilde expansion; a relative path
// is taken from the server's current directory.
std::optional<Error> checkWorkingDir(const std::string& dir);

// Validation "the '%s' parameter contains a NUL character" when the text holds one: the process
// would see only the part before it, so `echo a\0; rm ...` would run something else than asked.
std::optional<Error> rejectNulCharacter(std::string_view name, std::string_view value);

// Kills the process and its whole tree. A process that was never started, or has already ended and
// been collected, reports AlreadyFinished. May be called several times for the same process.
platform::KillResult terminateShellCommand(platform::Process* process);

struct CommandRun {
  // The context ended before the process did and the tree was killed.
  bool interrupted = false;
  platform::ProcessExit exit;
};

// Waits for whichever comes first: the end of the process (with its output streams, or the grace
// period), or the end of ctx. When the context wins and the process has not finished by then, its
// tree is killed and the process awaited. Fails only when killing failed for another reason than
// the process having ended already.
Result<CommandRun> waitForCommand(platform::Process& process, const Context& ctx);

// The exit code of an ended process: its exit status, or -1 when there is none (ended by a signal
// on POSIX, or the wait itself failed).
int64_t deriveExitCode(const platform::ProcessExit& exit);

}  // namespace quenra::exec
