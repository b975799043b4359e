#pragma once

// shell_execute: one command line through the local shell, with bounded output, a deadline and
// cancellation that kill the command's whole process tree.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/context.h"
#include "core/record.h"
#include "core/tool_types.h"

namespace quenra::exec {

struct ShellExecuteInput {
  std::string command;
  std::optional<std::string> workingDir;
  std::optional<int64_t> timeoutSecs;
  std::optional<bool> login;
};

struct ShellExecuteOutput {
  std::string message;
  std::string stdoutText;
  std::string stderrText;
  int64_t exitCode = 0;
  std::string elapsed;
  std::optional<TruncationInfo> stdoutTruncation;
  std::optional<TruncationInfo> stderrTruncation;
};

constexpr int64_t kShellDefaultTimeoutSecs = 60;
constexpr int64_t kShellMaxTimeoutSecs = 3600;
constexpr size_t kShellCaptureThreshold = 32768;

// The tool description; with an SSH server configured it points remote work to ssh_execute.
std::string shellExecuteDescription(bool sshConfigured);

// Bounds of the input schema.
RangeMap shellExecuteRanges();

// "Command %s with exit code %d, took %s", followed by " (output truncated, full output saved to
// file)" or the applicable one of the two notes.
std::string shellStatusMessage(const std::string& status, int64_t exitCode, const std::string& elapsed,
                               bool truncated, bool saved);

// Runs the command. A non-zero exit code is a success of the tool; a timeout or cancellation returns
// the output captured until then together with the error.
ToolOutcome<ShellExecuteOutput> shellExecute(const Context& ctx, const ShellExecuteInput& in);

inline auto shellExecuteTool(bool sshConfigured) {
  return toolSpec<ShellExecuteInput, ShellExecuteOutput>("shell_execute", shellExecuteDescription(sshConfigured),
                                                          &shellExecute, shellExecuteRanges());
}

}  // namespace quenra::exec

template <>
struct quenra::record::Describe<quenra::exec::ShellExecuteInput> {
  using T = quenra::exec::ShellExecuteInput;
  static constexpr auto fields = std::tuple{
      field("command", &T::command,
            "Shell command to execute via the system shell. Supports pipes, redirections, and shell built-ins"),
      field("working_dir", &T::workingDir,
            "Working directory for command execution. Defaults to the server's current working directory when "
            "omitted. Use an absolute path when possible; relative paths resolve from the server's current working "
            "directory. '~' is not expanded here"),
      field("timeout_secs", &T::timeoutSecs, "Timeout in seconds (min: 1, default: 60, max: 3600)"),
      field("login", &T::login, "Use login shell mode (default: true on POSIX systems)")};
};

template <>
struct quenra::record::Describe<quenra::exec::ShellExecuteOutput> {
  using T = quenra::exec::ShellExecuteOutput;
  static constexpr auto fields = std::tuple{
      field("message", &T::message, "Human-readable status message"),
      field("stdout", &T::stdoutText, "Standard output from the command (may be truncated)"),
      field("stderr", &T::stderrText, "Standard error from the command (may be truncated)"),
      field("exit_code", &T::exitCode,
            "Exit code of the command, or -1 when the command timed out or was cancelled before exiting"),
      field("elapsed", &T::elapsed, "Execution time"),
      field("stdout_truncation", &T::stdoutTruncation, "Truncation metadata for stdout"),
      field("stderr_truncation", &T::stderrTruncation, "Truncation metadata for stderr")};
};
