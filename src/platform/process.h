#pragma once

// Child processes for the command tools: start, copy the output streams, wait, and kill the whole
// process tree when a call times out or is cancelled.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace quenra::platform {

// Receives the bytes of one output stream as they arrive, on the thread that reads the process's
// streams (one per process, shared by both streams: a sink that blocks holds up the other stream).
using OutputSink = std::function<void(std::string_view bytes)>;

struct ProcessOptions {
  // The program and its arguments, each passed as one argument. A program name without a path
  // separator is looked up on the search path.
  std::vector<std::string> argv;
  // Windows only: when non-empty, the exact command line handed to the new process instead of one
  // quoted from argv (argv[0] still names the program to start). Ignored on POSIX.
  std::string rawCommandLine;
  // Empty: the server's current directory.
  std::string workingDir;
  // Added to the inherited environment, replacing variables of the same name.
  std::map<std::string, std::string> extraEnv;
  // Null sinks read the stream and drop it, so that the child never blocks on a full pipe.
  OutputSink stdoutSink;
  OutputSink stderrSink;
  // How long the output streams may stay open once the process itself has ended (a background
  // child can hold them); after that the wait finishes without them.
  std::chrono::milliseconds outputGrace{5000};
};

// How a process ended.
struct ProcessExit {
  // False when the wait itself failed (see error); then exitCode is -1.
  bool hasState = false;
  // The exit status; on POSIX -1 when a signal ended the process. Windows statuses are unsigned
  // 32-bit values and stay positive.
  int64_t exitCode = -1;
  // The output streams were still open when the grace period ran out and were cut off.
  bool outputCutOff = false;
  std::optional<Error> error;
};

enum class KillOutcome {
  Killed,
  AlreadyFinished,  // the process had ended (and been collected) before the kill
  Failed,
};
struct KillResult {
  KillOutcome outcome = KillOutcome::Killed;
  std::optional<Error> error;  // set for Failed
};

// One started child process. Its standard input is the null device. The process leads a process
// tree of its own so that killTree ends it together with everything it started, also descendants
// that left its process group or whose parent has ended (POSIX: a new session, and the child is a
// child subreaper; Windows: a job object).
//
// start fails, and nothing is left running, when the process or the thread that reads its output
// cannot be started (a process or thread limit), and when an argument, the working directory or an
// extra variable holds a NUL character.
//
// Destroying a Process that has not finished kills its tree and waits for the end, so no thread or
// child outlives the object.
class Process {
 public:
  static Result<std::unique_ptr<Process>> start(ProcessOptions options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int64_t pid() const;

  // Blocks until the process has ended and its output streams are closed or cut off. Later calls
  // return the same result.
  ProcessExit wait();
  // Waits like wait() but gives up when the context ends first: true when the process finished,
  // false when the context ended while it was still running (a result that is ready by then wins).
  // Does not kill anything; the caller decides what to do next.
  bool waitUntil(const Context& ctx);
  bool finished() const;

  // Kills the process and every process of its tree. Safe to call several times and from any
  // thread; after the process has been collected it reports AlreadyFinished.
  KillResult killTree();

  struct Impl;

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The process settings that run one command line through the platform's shell. POSIX: $SHELL (or
// /bin/sh when unset or empty), "-l" when login is true, "-c" and the command as one argument.
// Windows: COMSPEC (or cmd.exe) with "/c" and the command in a raw command line; login is ignored.
ProcessOptions shellProcess(std::string_view command, bool login);

// The Windows command line of an interpreter run: the interpreter (in double quotes when it contains
// a blank or a tab), a blank, the switches, a blank and the command exactly as given. Pure text, so
// available everywhere.
std::string buildWindowsShellCmdLine(std::string_view interpreter, std::string_view switches,
                                     std::string_view command);

// One argument quoted by the Windows argument rules (as CommandLineToArgvW reads them back).
std::string quoteWindowsArg(std::string_view arg);

// The full path of an executable found on the search path, or nothing. A name that contains a path
// separator is checked as it is. Empty and relative search-path entries are skipped, so a program
// in the current directory is never picked up by accident.
std::optional<std::string> lookPath(std::string_view name);

}  // namespace quenra::platform
