#pragma once

// python_execute: a piece of Python code run by `uv run --isolated --no-project`, with extra
// packages on request, bounded output, a deadline and cancellation that kill the whole process
// tree. read_document runs its conversion script through the same handler.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/record.h"
#include "core/tool_types.h"

namespace quenra::exec {

struct PythonExecuteInput {
  std::string code;
  std::vector<std::string> dependencies;
  std::optional<std::string> workingDir;
  std::optional<int64_t> timeoutSecs;
};

struct PythonExecuteOutput {
  std::string message;
  std::string stdoutText;
  std::string stderrText;
  int64_t exitCode = 0;
  std::string elapsed;
  std::optional<TruncationInfo> stdoutTruncation;
  std::optional<TruncationInfo> stderrTruncation;
};

constexpr int64_t kPythonDefaultTimeoutSecs = 600;
constexpr int64_t kPythonMaxTimeoutSecs = 3600;
constexpr size_t kPythonCaptureThreshold = 1048576;

std::string pythonExecuteDescription();
RangeMap pythonExecuteRanges();

// The message of the error returned when uv cannot be found: how to install it, with the Windows
// installers or with the POSIX ones.
std::string uvInstallGuidance(bool windows);

// The full path of uv. The first successful look-up is remembered for the rest of the process; a
// failed one is not, so a uv installed later into a directory on the search path is found
// without a restart. Fails with the NotFound installation guidance.
Result<std::string> checkUvInstalled();

// The arguments after the program: run --isolated --no-project, "--with" and each dependency as
// given, then python -c and the code. Each is passed to the process as one argument.
std::vector<std::string> uvRunArguments(const std::string& code, const std::vector<std::string>& dependencies);

// Validation "the '%s' parameter must not contain NUL bytes": a NUL cannot travel in a process
// argument or a file name, and cutting the text there would run or open something else.
std::optional<Error> rejectNulBytes(std::string_view name, std::string_view value);

// Runs the code. A non-zero exit code is a success of the tool; a timeout or cancellation returns
// the output captured until then together with the error.
ToolOutcome<PythonExecuteOutput> pythonExecute(const Context& ctx, const PythonExecuteInput& in);

inline auto pythonExecuteTool() {
  return toolSpec<PythonExecuteInput, PythonExecuteOutput>("python_execute", pythonExecuteDescription(),
                                                            &pythonExecute, pythonExecuteRanges());
}

}  // namespace quenra::exec

template <>
struct quenra::record::Describe<quenra::exec::PythonExecuteInput> {
  using T = quenra::exec::PythonExecuteInput;
  static constexpr auto fields = std::tuple{
      field("code", &T::code, "Python code to execute. Supports multi-line scripts"),
      fieldOmitEmpty("dependencies", &T::dependencies,
                     "Python packages to install before execution. Example: [\"pandas\", \"requests>=2.28.0\"]"),
      field("working_dir", &T::workingDir,
            "Working directory for script execution. Use an absolute path when possible; relative paths resolve "
            "from the server's current working directory. '~' is not expanded here"),
      field("timeout_secs", &T::timeoutSecs, "Execution timeout in seconds (min: 1, default: 600, max: 3600)")};
};

template <>
struct quenra::record::Describe<quenra::exec::PythonExecuteOutput> {
  using T = quenra::exec::PythonExecuteOutput;
  static constexpr auto fields = std::tuple{
      field("message", &T::message, "Human-readable status message"),
      field("stdout", &T::stdoutText, "Standard output from Python execution (may be truncated)"),
      field("stderr", &T::stderrText, "Standard error from Python execution (may be truncated)"),
      field("exit_code", &T::exitCode,
            "Exit code of the Python process (0 indicates success), or -1 when the process timed out or was "
            "cancelled before exiting"),
      field("elapsed", &T::elapsed, "Execution time in human-readable format"),
      field("stdout_truncation", &T::stdoutTruncation, "Truncation metadata for stdout"),
      field("stderr_truncation", &T::stderrTruncation, "Truncation metadata for stderr")};
};
