#pragma once

// ssh_execute: one command through the remote user's shell on a pooled connection, with bounded
// output, a deadline, and cancellation that sends KILL and gives the connection up when the
// server does not confirm the end.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "config/config.h"
#include "core/context.h"
#include "core/record.h"
#include "core/tool_types.h"
#include "ssh/completion.h"
#include "ssh/pool.h"

namespace quenra::ssh {

struct SSHExecuteInput {
  std::string connection;
  std::string command;
  std::optional<int64_t> timeoutSecs;
};

struct SSHExecuteOutput {
  std::string message;
  std::string stdoutText;
  std::string stderrText;
  int64_t exitCode = 0;
  std::string elapsed;
  std::optional<TruncationInfo> stdoutTruncation;
  std::optional<TruncationInfo> stderrTruncation;
};

constexpr int64_t kSSHDefaultTimeoutSecs = 60;
constexpr int64_t kSSHMaxTimeoutSecs = 3600;
constexpr size_t kSSHCaptureThreshold = 32768;
constexpr std::chrono::seconds kSSHKillGrace{2};

extern const std::string_view kSSHExecuteDescription;

RangeMap sshExecuteRanges();

// "Command <status text>, took <elapsed>" with " (output truncated, full output saved to file)" or
// the applicable one of the two notes. status is "completed", "timed out", "cancelled" or "failed".
std::string buildSSHMessage(const std::string& status, int64_t exitCode, const std::string& elapsed, bool truncated,
                            bool saved);

// After a timeout or cancellation: kill, then wait up to grace for the command's end; without it,
// retire, and false.
bool waitForSessionExit(Completion<void>& finished, std::chrono::milliseconds grace, const std::function<void()>& kill,
                        const std::function<void()>& retire);

// Runs the command. A non-zero exit code is a success of the tool; a timeout or cancellation returns
// the output captured until then together with the error.
ToolOutcome<SSHExecuteOutput> sshExecute(const Context& ctx, const config::Config& cfg, SSHPool& pool,
                                         const SSHExecuteInput& in);

inline auto sshExecuteTool() {
  return toolSpec<SSHExecuteInput, SSHExecuteOutput>("ssh_execute", std::string(kSSHExecuteDescription), &sshExecute,
                                                     sshExecuteRanges());
}

}  // namespace quenra::ssh

template <>
struct quenra::record::Describe<quenra::ssh::SSHExecuteInput> {
  using T = quenra::ssh::SSHExecuteInput;
  static constexpr auto fields = std::tuple{
      field("connection", &T::connection,
            "SSH connection name from configured servers. Use ssh_list_connections to see available names"),
      field("command", &T::command,
            "Command to execute on the remote server via the system shell. Supports pipes, redirections, and shell "
            "built-ins"),
      field("timeout_secs", &T::timeoutSecs, "Timeout in seconds (min: 1, default: 60, max: 3600)")};
};

template <>
struct quenra::record::Describe<quenra::ssh::SSHExecuteOutput> {
  using T = quenra::ssh::SSHExecuteOutput;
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
