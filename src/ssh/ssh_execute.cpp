/*
 * Runs one remote command and turns its end into an exit code, a message and perhaps an error.
 * sshExecute takes a client from the pool, opens a session and starts the command; the callbacks
 * from commandEvents fill two output captures and a shared CommandEnd while the calling thread
 * waits for finished. If the wait is cut short, the session gets a KILL and a short grace, and the
 * pooled connection is dropped when no end follows. Each client obtained is released on every path
 * out.
 */
#include "ssh/ssh_execute.h"

#include <map>
#include <memory>
#include <mutex>

#include "core/format.h"
#include "core/utf8.h"
#include "core/validation.h"
#include "exec/output_capture.h"
#include "exec/output_files.h"

namespace quenra::ssh {

// The 32KB in this text mirrors kSSHCaptureThreshold and has to change with it.
const std::string_view kSSHExecuteDescription =
    "Execute a command on a remote SSH server. Supports pipes, redirections, and shell built-ins. Returns stdout, "
    "stderr, and exit code. Large outputs (>32KB) are truncated; when truncated, the full stream is saved to a file "
    "whose path is returned in `stdout_truncation.saved_path` (or `stderr_truncation.saved_path`). On timeout or "
    "cancellation the session is signalled and closed, but the remote command may keep running if the server "
    "ignores the signal — re-check long-running work before retrying. For file or directory transfer use "
    "`sftp_transfer`. Connection names come from `ssh_list_connections`.";

namespace {

// What the server reported about the command's end; written on the connection's thread.
struct CommandEnd {
  std::mutex mu;  // guards the three fields below
  std::optional<int> status;
  std::string signal;
  std::optional<Error> broken;
  Completion<void> finished;  // set when the session is over
};

// A command that died of a signal without an exit status counts as 128 + the signal's number, as
// shells report it.
int signalExitCode(const std::string& name) {
  // Keys carry no SIG prefix, as SSH sends signal names. KILL gives 128 + 9 = 137; a name outside
  // the table gives plain 128.
  static const std::map<std::string, int> numbers = {{"ABRT", 6}, {"ALRM", 14}, {"FPE", 8},   {"HUP", 1},  {"ILL", 4},
                                                     {"INT", 2},  {"KILL", 9},  {"PIPE", 13}, {"QUIT", 3}, {"SEGV", 11},
                                                     {"TERM", 15}, {"USR1", 10}, {"USR2", 12}};
  auto it = numbers.find(name);
  return 128 + (it == numbers.end() ? 0 : it->second);
}

// The callbacks own their targets through shared pointers, so an event arriving after sshExecute
// has returned still writes to live objects.
ChannelEvents commandEvents(const std::shared_ptr<exec::OutputCapture>& out,
                            const std::shared_ptr<exec::OutputCapture>& err, const std::shared_ptr<CommandEnd>& end) {
  ChannelEvents events;
  events.onData = [out, err](std::string_view data, bool isStderr) { (isStderr ? err : out)->write(data); };
  events.onExitStatus = [end](int status) {
    std::lock_guard<std::mutex> lock(end->mu);
    end->status = status;
  };
  events.onExitSignal = [end](const std::string& signal) {
    std::lock_guard<std::mutex> lock(end->mu);
    end->signal = signal;
  };
  events.onEnd = [end](const std::optional<Error>& broken) {
    {
      std::lock_guard<std::mutex> lock(end->mu);
      end->broken = broken;
    }
    // Set last and outside the lock: a woken waiter finds broken already stored and need not wait
    // for this callback to give up mu.
    end->finished.set({});
  };
  return events;
}

std::optional<Error> rejectNulParameter(std::string_view name, std::string_view value) {
  if (value.find('\0') == std::string_view::npos) return std::nullopt;
  return Error::kinded(ErrorKind::Validation, "the '" + std::string(name) + "' parameter must not contain a NUL byte");
}

// Runs fn when the scope ends, however it ends.
struct AtExit {
  std::function<void()> fn;
  ~AtExit() { fn(); }
};

}  // namespace

RangeMap sshExecuteRanges() {
  RangeSpec timeout;
  timeout.minimum = 1;
  timeout.maximum = static_cast<double>(kSSHMaxTimeoutSecs);
  return {{"timeout_secs", timeout}};
}

// A status outside the three named ones takes the failed text, which leaves the exit code out. An
// interrupted call passes -1, giving "timed out with exit code -1".
std::string buildSSHMessage(const std::string& status, int64_t exitCode, const std::string& elapsed, bool truncated,
                            bool saved) {
  // int64_t is long on some platforms, while %lld needs long long.
  const long long code = static_cast<long long>(exitCode);
  std::string text;
  if (status == "completed") {
    text = strprintf("completed with exit code %lld", code);
  } else if (status == "timed out") {
    text = strprintf("timed out with exit code %lld", code);
  } else if (status == "cancelled") {
    text = strprintf("cancelled with exit code %lld", code);
  } else {
    text = "failed before reporting an exit status";
  }
  std::string message = "Command " + text + ", took " + elapsed;
  std::string notes;
  if (truncated) notes = "output truncated";
  if (saved) notes += notes.empty() ? "full output saved to file" : ", full output saved to file";
  if (!notes.empty()) message += " (" + notes + ")";
  return message;
}

bool waitForSessionExit(Completion<void>& finished, std::chrono::milliseconds grace, const std::function<void()>& kill,
                        const std::function<void()>& retire) {
  kill();
  if (finished.waitFor(grace)) return true;
  retire();
  return false;
}

ToolOutcome<SSHExecuteOutput> sshExecute(const Context& ctx, const config::Config& cfg, SSHPool& pool,
                                         const SSHExecuteInput& in) {
  using Outcome = ToolOutcome<SSHExecuteOutput>;
  for (auto [key, value] : {std::pair{"connection", &in.connection}, std::pair{"command", &in.command}}) {
    if (auto err = requireField(key, *value)) return Outcome::failed(*err);
    if (auto err = rejectNulParameter(key, *value)) return Outcome::failed(*err);
  }
  auto timeout = resolveTimeoutSecs("timeout_secs", in.timeoutSecs, kSSHDefaultTimeoutSecs, kSSHMaxTimeoutSecs);
  if (!timeout) return Outcome::failed(timeout.error());
  const std::string& name = in.connection;
  auto onServer = [&name](const Error& cause) {
    return Error::kinded(ErrorKind::SSH, "on server '" + name + "'", cause);
  };

  auto client = pool.get(cfg, name, &ctx);
  // A pool failure after the caller gave up reports the caller's own cancellation or deadline, not
  // a server error.
  if (!client) return Outcome::failed(ctx.done() ? *ctx.err() : onServer(client.error()));
  const auto started = std::chrono::steady_clock::now();

  auto out = std::make_shared<exec::OutputCapture>("ssh_stdout", kSSHCaptureThreshold);
  auto err = std::make_shared<exec::OutputCapture>("ssh_stderr", kSSHCaptureThreshold);
  auto end = std::make_shared<CommandEnd>();
  auto session = (*client)->newSession(commandEvents(out, err, end), &ctx);
  // No retry once ctx is done: a cancelled open says nothing about the state of the connection.
  if (!session && !ctx.done()) {
    // A connection that went stale while idle: once more on a fresh one.
    (*client)->release();
    pool.invalidate(name);
    client = pool.get(cfg, name, &ctx);
    if (!client) return Outcome::failed(onServer(client.error()));
    // A fresh CommandEnd, because a late onEnd from the first attempt would otherwise set finished
    // and make the new session look over.
    end = std::make_shared<CommandEnd>();
    session = (*client)->newSession(commandEvents(out, err, end), &ctx);
    if (!session && !ctx.done()) {
      (*client)->release();
      return Outcome::failed(onServer(Error::wrapf("failed to create session", session.error())));
    }
  }
  // Reached without a session only when ctx is done, so ctx.err() has a value to return.
  if (!session) {
    (*client)->release();
    return Outcome::failed(*ctx.err());
  }
  // Declared after the captures and handles it refers to, so it runs before they are destroyed. On
  // return the result is built first, then the captures are discarded.
  AtExit cleanup{[&] {
    (*session)->close();
    (*client)->release();
    out->discard();
    err->discard();
  }};

  // The limit starts here, after connecting and opening the session, so those steps are bounded by
  // ctx alone. elapsed counts from before the session was opened and also covers the kill grace,
  // so it can exceed the timeout.
  const Context runCtx = ctx.withTimeout(*timeout);
  enum class Ending { Completed, Failed, Interrupted };
  Ending ending = Ending::Interrupted;
  std::optional<Error> failure;
  int64_t exitCode = -1;
  // Two layers: an empty optional means runCtx ended before the server answered, which leaves
  // ending at Interrupted; a held error means the request itself failed.
  auto execReply = (*session)->exec(in.command)->wait(runCtx);
  // The command gets no input: a command that reads some sees its end at once.
  if (execReply && *execReply) (*session)->sendEof();
  if (execReply && !*execReply) {
    ending = Ending::Failed;
    failure = execReply->error();
  } else if (execReply && end->finished.wait(runCtx)) {
    std::lock_guard<std::mutex> lock(end->mu);
    ending = Ending::Completed;
    // A broken session outranks a status that arrived earlier: status 0 followed by a break is
    // still a failure with exit code -1. Without a break, status 3 is a completed run with code 3.
    if (end->broken) {
      ending = Ending::Failed;
      failure = *end->broken;
    } else if (end->status) {
      exitCode = *end->status;
    } else if (!end->signal.empty()) {
      exitCode = signalExitCode(end->signal);
    } else {
      ending = Ending::Failed;
      failure = Error::plain("wait: remote command exited without exit status or exit signal");
    }
  }
  if (ending == Ending::Interrupted) {
    auto channel = *session;
    // Whether or not the end arrives within the grace, exitCode stays -1: a status received during
    // it is not read.
    waitForSessionExit(
        end->finished, kSSHKillGrace,
        [channel] {
          channel->sendSignal("KILL");
          channel->close();
        },
        [&pool, &name] { pool.invalidate(name); });
  }
  const std::string elapsed = formatElapsedSeconds(std::chrono::steady_clock::now() - started);

  exec::CaptureResult stdoutResult = out->result();
  exec::CaptureResult stderrResult = err->result();
  SSHExecuteOutput output;
  output.stdoutText = utf8::toValid(stdoutResult.text);
  output.stderrText = utf8::toValid(stderrResult.text);
  output.exitCode = exitCode;
  output.elapsed = elapsed;
  output.stdoutTruncation = exec::truncationInfoFor(stdoutResult);
  output.stderrTruncation = exec::truncationInfoFor(stderrResult);

  std::string status = "completed";
  std::optional<Error> toolError;
  if (ending == Ending::Failed) {
    status = "failed";
    toolError = onServer(Error::wrapf("command execution failed", *failure));
  } else if (ending == Ending::Interrupted) {
    // The timeout of runCtx does not show in ctx, so an error here means the caller's own deadline
    // or cancellation has struck; otherwise the tool's limit ended the run.
    if (auto callEnded = ctx.err()) {
      status = callEnded->is(Sentinel::DeadlineExceeded) ? "timed out" : "cancelled";
      toolError = *callEnded;
    } else {
      status = "timed out";
      toolError = Error::kinded(ErrorKind::Timeout, "timed out after " + formatDuration(*timeout));
    }
  }
  output.message = buildSSHMessage(status, output.exitCode, elapsed, stdoutResult.truncated || stderrResult.truncated,
                                   !stdoutResult.savedPath.empty() || !stderrResult.savedPath.empty());
  if (toolError) return Outcome::partial(std::move(output), *toolError);
  return Outcome::ok(std::move(output));
}

}  // namespace quenra::ssh
