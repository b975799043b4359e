/*
 * Carries one command from input checks to a finished reply. Bad input returns before any process
 * exists. After that, two captures collect the streams while a context carrying the deadline
 * bounds the wait. Completed, timed-out and cancelled runs then share one path that builds the
 * output, and only the last steps decide whether an error goes with it.
 */
#include "exec/shell_execute.h"

#include "core/format.h"
#include "core/utf8.h"
#include "core/validation.h"
#include "exec/command_run.h"
#include "exec/output_capture.h"
#include "platform/process.h"

namespace quenra::exec {

namespace {

constexpr std::chrono::seconds kShellOutputGrace{5};

}  // namespace

std::string shellExecuteDescription(bool sshConfigured) {
  std::string text =
      "Execute a shell command on the local system. Supports pipes, redirections, and shell built-ins. Returns "
      "stdout, stderr, and exit code. Large outputs (>32KB) are truncated; when truncated, the full stream is saved "
      "to a file whose path is returned in `stdout_truncation.saved_path` (or `stderr_truncation.saved_path`). "
      "Default timeout: 60s (1 minute, max 3600). For Python code use `python_execute` (isolated uv run).";
  if (sshConfigured) text += " For remote machines use `ssh_execute`.";
  return text;
}

RangeMap shellExecuteRanges() {
  RangeSpec timeout;
  timeout.minimum = 1;
  timeout.maximum = static_cast<double>(kShellMaxTimeoutSecs);
  return {{"timeout_secs", timeout}};
}

// With status "timed out" and exit code -1 the text begins "Command timed out with exit code -1,
// took"; the notes in parentheses appear only when at least one flag is set.
std::string shellStatusMessage(const std::string& status, int64_t exitCode, const std::string& elapsed,
                               bool truncated, bool saved) {
  std::string message = strprintf("Command %s with exit code %lld, took %s", status.c_str(),
                                  static_cast<long long>(exitCode), elapsed.c_str());
  if (truncated || saved) {
    std::string notes;
    if (truncated) notes = "output truncated";
    // The comma belongs to the second note only when the first is there, so a stream that was
    // saved but not truncated still reads correctly.
    if (saved) notes += notes.empty() ? "full output saved to file" : ", full output saved to file";
    message += " (" + notes + ")";
  }
  return message;
}

ToolOutcome<ShellExecuteOutput> shellExecute(const Context& ctx, const ShellExecuteInput& in) {
  using Outcome = ToolOutcome<ShellExecuteOutput>;
  if (auto err = requireField("command", in.command)) return Outcome::failed(*err);
  if (auto err = rejectNulCharacter("command", in.command)) return Outcome::failed(*err);
  const std::string command(trimSpace(in.command));

  // An omitted and an empty working_dir are the same from here on: both skip the directory check
  // and reach the process options as an empty string.
  const std::string workingDir = in.workingDir.value_or("");
  if (auto err = rejectNulCharacter("working_dir", workingDir)) return Outcome::failed(*err);
  if (!workingDir.empty()) {
    if (auto err = checkWorkingDir(workingDir)) return Outcome::failed(*err);
  }
  auto timeout = resolveTimeoutSecs("timeout_secs", in.timeoutSecs, kShellDefaultTimeoutSecs, kShellMaxTimeoutSecs);
  if (!timeout) return Outcome::failed(timeout.error());
  // The deadline is set before the process starts, so launching it counts against the timeout as
  // well. The wait and the later question of why the run ended must both use this context, not
  // ctx.
  const Context runCtx = ctx.withTimeout(*timeout);

  // Declared before the process so that they outlive its reader threads; their destructors discard
  // whatever was not taken as a result.
  OutputCapture stdoutCapture("stdout", kShellCaptureThreshold);
  OutputCapture stderrCapture("stderr", kShellCaptureThreshold);

  platform::ProcessOptions options = platform::shellProcess(command, in.login.value_or(true));
  options.workingDir = workingDir;
  options.stdoutSink = stdoutCapture.sink();
  options.stderrSink = stderrCapture.sink();
  options.outputGrace = kShellOutputGrace;

  // A steady clock keeps the elapsed time right when the system time is adjusted during the run.
  const auto started = std::chrono::steady_clock::now();
  CommandRun run;
  if (runCtx.done()) {
    // Cancelled while it waited for its turn: a process would only be started to be killed.
    run.interrupted = true;
  } else {
    auto process = platform::Process::start(std::move(options));
    if (!process) {
      // A failure to start or to stop the process returns without any output, unlike a timeout or
      // cancellation, which keeps what was captured.
      return Outcome::failed(Error::kinded(ErrorKind::IO, "failed to execute shell command", process.error()));
    }
    auto waited = waitForCommand(**process, runCtx);
    if (!waited) return Outcome::failed(Error::kinded(ErrorKind::IO, "failed to stop shell command", waited.error()));
    run = std::move(*waited);
  }
  const std::string elapsed = formatElapsedSeconds(std::chrono::steady_clock::now() - started);

  // Taken only after the wait has ended; a run that was cancelled before its start passes through
  // here too, with nothing written to either capture.
  CaptureResult out = stdoutCapture.result();
  CaptureResult err = stderrCapture.result();

  ShellExecuteOutput output;
  // A command may print arbitrary bytes, but the reply is JSON text and needs valid UTF-8.
  output.stdoutText = utf8::toValid(out.text);
  output.stderrText = utf8::toValid(err.text);
  output.exitCode = run.interrupted ? -1 : deriveExitCode(run.exit);
  output.elapsed = elapsed;
  output.stdoutTruncation = truncationInfoFor(out);
  output.stderrTruncation = truncationInfoFor(err);

  // The interrupted flag does not tell why the run ended, so the context is asked. Whatever is not
  // a cancellation is reported as a timeout.
  std::optional<Error> ended = run.interrupted ? runCtx.err() : std::nullopt;
  const bool cancelled = ended && ended->is(Sentinel::Canceled);
  const std::string status = !run.interrupted ? "completed" : cancelled ? "was cancelled" : "timed out";
  output.message = shellStatusMessage(status, output.exitCode, elapsed, out.truncated || err.truncated,
                                      !out.savedPath.empty() || !err.savedPath.empty());

  // The output is complete by now, message included, so both partial results carry it. The timeout
  // error names the configured limit, not the time measured.
  if (run.interrupted) {
    if (cancelled) return Outcome::partial(std::move(output), *ended);
    return Outcome::partial(std::move(output),
                            Error::kinded(ErrorKind::Timeout, "timed out after " + formatDuration(*timeout)));
  }
  // Only an error without an exit state fails the call; once there is a state, the exit code
  // speaks for the run and the result is ok.
  if (!run.exit.hasState && run.exit.error) {
    return Outcome::partial(std::move(output),
                            Error::kinded(ErrorKind::IO, "failed to execute shell command", *run.exit.error));
  }
  return Outcome::ok(std::move(output));
}

}  // namespace quenra::exec
