/*
 * Checks a command's inputs before it starts, then sees the running process to its end.
 * waitForCommand waits under the context, falls back to terminateShellCommand when the wait is cut
 * short, and collects the exit state that deriveExitCode turns into a number.
 */
#include "exec/command_run.h"

#include <filesystem>

#include "core/format.h"

namespace quenra::exec {

std::optional<Error> checkWorkingDir(const std::string& dir) {
  // The error_code overload does not throw. It follows symbolic links, so a link to a directory
  // passes.
  std::error_code ec;
  auto status = std::filesystem::status(dir, ec);
  if (ec || !std::filesystem::exists(status)) {
    return Error::kinded(ErrorKind::NotFound, "working directory not found: " + dir);
  }
  if (!std::filesystem::is_directory(status)) {
    return Error::kinded(ErrorKind::Validation, "working directory is not a directory: " + dir);
  }
  return std::nullopt;
}

std::optional<Error> rejectNulCharacter(std::string_view name, std::string_view value) {
  if (value.find('\0') == std::string_view::npos) return std::nullopt;
  return Error::kinded(ErrorKind::Validation, "the '" + std::string(name) + "' parameter contains a NUL character");
}

platform::KillResult terminateShellCommand(platform::Process* process) {
  if (process == nullptr) return {platform::KillOutcome::AlreadyFinished, std::nullopt};
  return process->killTree();
}

Result<CommandRun> waitForCommand(platform::Process& process, const Context& ctx) {
  CommandRun run;
  if (!process.waitUntil(ctx)) {
    auto killed = terminateShellCommand(&process);
    // Returns without the final wait, which might block on a process that could not be killed.
    if (killed.outcome == platform::KillOutcome::Failed) return fail(*killed.error);
    run.interrupted = true;
  }
  // Reached on both paths, so a killed process is collected too.
  run.exit = process.wait();
  return run;
}

int64_t deriveExitCode(const platform::ProcessExit& exit) { return exit.hasState ? exit.exitCode : -1; }

}  // namespace quenra::exec
