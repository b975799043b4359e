#include "exec/python_execute.h"

#include <mutex>

#include "core/format.h"
#include "core/reply_budget.h"
#include "core/utf8.h"
#include "core/validation.h"
#include "exec/command_run.h"
#include "exec/output_capture.h"
#include "platform/process.h"

namespace quenra::exec {

namespace {

constexpr std::chrono::seconds kPythonOutputGrace{5};

// One captured stream on its way into the output record.
struct Stream {
  std::string_view prefix;
  std::string raw;   // as captured: the whole stream unless it was cut
  std::string text;  // valid UTF-8, as returned
  bool truncated = false;
  std::string savedPath;
};

Stream takeStream(OutputCapture& capture, std::string_view prefix) {
  CaptureResult r = capture.result();
  Stream s{prefix, std::move(r.text), "", r.truncated, std::move(r.savedPath)};
  s.text = utf8::toValid(s.raw);
  return s;
}

// Keeps only as much of the stream's tail as the cost allows. A stream that was whole until now is
// saved first, so that nothing is lost.
void shrinkToCost(Stream& s, size_t maxCost) {
  if (!s.truncated && s.savedPath.empty()) s.savedPath = saveToOutputFile(s.raw, s.prefix, "txt");
  std::string_view body = s.text;
  if (s.truncated && body.starts_with(kTailMarker)) body.remove_prefix(kTailMarker.size());
  const size_t fixed = replyCostOfText(kTailMarker);
  const size_t room = maxCost > fixed ? maxCost - fixed : 0;
  s.text = std::string(kTailMarker) + std::string(body.substr(tailWithinCost(body, room)));
  s.truncated = true;
}

// Two streams of 1 MiB each fit a reply as plain text, but not when they are full of characters
// that JSON escapes (or under a smaller budget): then each keeps a shorter tail, a stream that
// needs less than half leaving the rest to the other.
void fitStreamsToReply(Stream& out, Stream& err) {
  const size_t budget = structuredOutputBudget();
  const size_t outCost = replyCostOfText(out.text);
  const size_t errCost = replyCostOfText(err.text);
  if (outCost + errCost <= budget) return;
  const size_t half = budget / 2;
  const size_t outShare = outCost <= half ? outCost : errCost <= half ? budget - errCost : half;
  const size_t errShare = budget - outShare;
  if (outCost > outShare) shrinkToCost(out, outShare);
  if (errCost > errShare) shrinkToCost(err, errShare);
}

std::optional<TruncationInfo> truncationOf(const Stream& s) {
  return truncationInfoFor(CaptureResult{"", s.truncated, s.savedPath});
}

// The path of uv once found, behind its mutex. Never destroyed: a call may still run while the
// process exits.
struct RememberedUv {
  std::mutex mu;
  std::string path;
};
RememberedUv& rememberedUv() {
  static auto* remembered = new RememberedUv;
  return *remembered;
}

}  // namespace

std::string pythonExecuteDescription() {
  return "Execute Python code with `uv run --isolated --no-project`, optionally installing packages listed in "
         "`dependencies`. Requires `uv`; if it is unavailable, the tool returns installation guidance. The tool does "
         "not reuse project virtual environments or installed packages from `working_dir`; in-memory state does not "
         "persist across calls. Files written under `working_dir` persist on disk. Large outputs (>1MB) are "
         "truncated; when truncated, the full stream is saved to a file whose path is returned in "
         "`stdout_truncation.saved_path` (or `stderr_truncation.saved_path`). Default timeout: 600s (10 minutes, "
         "max 3600).";
}

RangeMap pythonExecuteRanges() {
  RangeSpec timeout;
  timeout.minimum = 1;
  timeout.maximum = static_cast<double>(kPythonMaxTimeoutSecs);
  return {{"timeout_secs", timeout}};
}

std::string uvInstallGuidance(bool windows) {
  std::string text =
      "uv is not installed on this system.\n"
      "\n"
      "uv is a fast Python package manager required for Python code execution.\n"
      "\n";
  if (windows) {
    text +=
        "## Installation Options (Windows)\n"
        "\n"
        "**Option 1: WinGet (Recommended)**\n"
        "```powershell\n"
        "winget install --id=astral-sh.uv -e\n"
        "```\n"
        "\n"
        "**Option 2: PowerShell Installer**\n"
        "```powershell\n"
        "powershell -ExecutionPolicy ByPass -c \"irm https://astral.sh/uv/install.ps1 | iex\"\n"
        "```\n";
  } else {
    text +=
        "## Installation Options (macOS and Linux)\n"
        "\n"
        "**Option 1: Standalone Installer (Recommended)**\n"
        "```sh\n"
        "curl -LsSf https://astral.sh/uv/install.sh | sh\n"
        "```\n"
        "\n"
        "**Option 2: pipx or your system package manager**\n"
        "```sh\n"
        "pipx install uv\n"
        "```\n";
  }
  text +=
      "\n"
      "After installation, restart your terminal and try again.\n"
      "\n"
      "For more information, visit: https://docs.astral.sh/uv/";
  return text;
}

Result<std::string> checkUvInstalled() {
  RememberedUv& uv = rememberedUv();
  {
    std::lock_guard lock(uv.mu);
    if (!uv.path.empty()) return uv.path;
  }
  auto found = platform::lookPath("uv");
#ifdef _WIN32
  constexpr bool kWindows = true;
#else
  constexpr bool kWindows = false;
#endif
  if (!found) return fail(Error::kinded(ErrorKind::NotFound, uvInstallGuidance(kWindows)));
  std::lock_guard lock(uv.mu);
  if (uv.path.empty()) uv.path = *found;
  return uv.path;
}

std::vector<std::string> uvRunArguments(const std::string& code, const std::vector<std::string>& dependencies) {
  std::vector<std::string> args = {"run", "--isolated", "--no-project"};
  for (const auto& dep : dependencies) {
    args.push_back("--with");
    args.push_back(dep);
  }
  args.push_back("python");
  args.push_back("-c");
  args.push_back(code);
  return args;
}

std::optional<Error> rejectNulBytes(std::string_view name, std::string_view value) {
  if (value.find('\0') == std::string_view::npos) return std::nullopt;
  return Error::kinded(ErrorKind::Validation, "the '" + std::string(name) + "' parameter must not contain NUL bytes");
}

ToolOutcome<PythonExecuteOutput> pythonExecute(const Context& ctx, const PythonExecuteInput& in) {
  using Outcome = ToolOutcome<PythonExecuteOutput>;
  if (auto err = requireField("code", in.code)) return Outcome::failed(*err);
  if (auto err = rejectNulBytes("code", in.code)) return Outcome::failed(*err);
  for (const auto& dep : in.dependencies) {
    if (auto err = rejectNulBytes("dependencies", dep)) return Outcome::failed(*err);
  }
  const std::string workingDir = in.workingDir.value_or("");
  if (!workingDir.empty()) {
    if (auto err = rejectNulBytes("working_dir", workingDir)) return Outcome::failed(*err);
    if (auto err = checkWorkingDir(workingDir)) return Outcome::failed(*err);
  }
  auto uv = checkUvInstalled();
  if (!uv) return Outcome::failed(uv.error());
  auto timeout = resolveTimeoutSecs("timeout_secs", in.timeoutSecs, kPythonDefaultTimeoutSecs, kPythonMaxTimeoutSecs);
  if (!timeout) return Outcome::failed(timeout.error());
  const Context runCtx = ctx.withTimeout(*timeout);

  // Declared before the process so that they outlive its reader threads; their destructors discard
  // whatever was not taken as a result.
  OutputCapture stdoutCapture("python_stdout", kPythonCaptureThreshold);
  OutputCapture stderrCapture("python_stderr", kPythonCaptureThreshold);

  platform::ProcessOptions options;
  // The full path found above, never a second search: a search through relative entries of the
  // search path could start a "uv" from the current directory.
  options.argv.push_back(*uv);
  for (auto& arg : uvRunArguments(in.code, in.dependencies)) options.argv.push_back(std::move(arg));
  options.workingDir = workingDir;
  options.stdoutSink = stdoutCapture.sink();
  options.stderrSink = stderrCapture.sink();
  options.outputGrace = kPythonOutputGrace;

  const auto started = std::chrono::steady_clock::now();
  auto process = platform::Process::start(std::move(options));
  if (!process) return Outcome::failed(Error::kinded(ErrorKind::IO, "failed to execute Python", process.error()));
  auto run = waitForCommand(**process, runCtx);
  if (!run) return Outcome::failed(Error::kinded(ErrorKind::IO, "failed to stop Python process", run.error()));
  const std::string elapsed = formatElapsedSeconds(std::chrono::steady_clock::now() - started);
  if (!run->interrupted && !run->exit.hasState && run->exit.error) {
    return Outcome::failed(Error::kinded(ErrorKind::IO, "failed to execute Python", *run->exit.error));
  }

  Stream out = takeStream(stdoutCapture, "python_stdout");
  Stream err = takeStream(stderrCapture, "python_stderr");
  fitStreamsToReply(out, err);

  PythonExecuteOutput output;
  // The real exit status also when a background child kept the output open past the grace
  // period: the script's failure must not read as success.
  output.exitCode = deriveExitCode(run->exit);
  output.elapsed = elapsed;
  output.message = strprintf("Executed Python script (exit code %lld) in %s%s", static_cast<long long>(output.exitCode),
                             elapsed.c_str(), out.truncated || err.truncated ? " (output truncated)" : "");
  output.stdoutTruncation = truncationOf(out);
  output.stderrTruncation = truncationOf(err);
  output.stdoutText = std::move(out.text);
  output.stderrText = std::move(err.text);

  if (!run->interrupted) return Outcome::ok(std::move(output));
  std::optional<Error> ended = runCtx.err();
  if (ended && ended->is(Sentinel::Canceled)) return Outcome::partial(std::move(output), *ended);
  return Outcome::partial(std::move(output),
                          Error::kinded(ErrorKind::Timeout, "timed out after " + formatDuration(*timeout)));
}

}  // namespace quenra::exec
