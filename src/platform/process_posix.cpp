#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/format.h"
#include "platform/env.h"
#include "platform/errno_posix.h"
#include "platform/fd_posix.h"
#include "platform/process.h"
#include "platform/process_reaper_posix.h"
#include "platform/process_spawn_posix.h"
#include "platform/process_state.h"
#include "platform/process_tree_posix.h"

extern char** environ;

namespace quenra::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor that stays clear of 0, 1 and 2, which the child's standard streams replace.
bool keepAboveStdio(int& fd) {
  if (fd > 2) return true;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  fd = moved;
  return moved >= 0;
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    closeFd(read);
    closeFd(write);
  }
  bool open() {
    int fds[2];
    // O_CLOEXEC keeps concurrent spawns from inheriting each other's pipe ends.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return keepAboveStdio(read) && keepAboveStdio(write);
  }
};

// The environment block for the child: the inherited variables with the extra ones replacing or
// adding entries.
std::vector<std::string> buildEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (extra.count(name) == 0) out.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string threadErrorText(const std::system_error& e) { return "start thread: " + errnoText(e.code().value()); }

}  // namespace

struct Process::Impl : ProcessState {
  pid_t pid = -1;
  // Readable once the child has ended; -1 where the kernel has no process handles.
  int handle = -1;
  std::chrono::milliseconds grace{0};
  OutputSink sinks[2];
  int streamFds[2] = {-1, -1};

  // Reads both output streams and waits for the end, on one thread per process.
  std::thread monitor;

  // Serialises kills with collecting the exit status. Until the status is collected the child stays
  // a zombie that keeps its pid and session id reserved, so a kill can never reach a recycled pid.
  std::mutex killMu;
  bool collected = false;

  ~Impl() {
    closeFd(streamFds[0]);
    closeFd(streamFds[1]);
    closeFd(handle);
  }

  // True once the child has ended (it stays a zombie until run() collects it).
  bool hasExited() {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }

  // Reads whatever one ready stream has; false once it is closed.
  bool readReady(int index, std::vector<char>& buf) {
    ssize_t got = ::read(streamFds[index], buf.data(), buf.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (got <= 0) return false;
    if (sinks[index]) sinks[index](std::string_view(buf.data(), static_cast<size_t>(got)));
    return true;
  }

  void closeStream(int index) {
    closeFd(streamFds[index]);
    streamClosed();
  }

  // Copies the streams until both are closed, or until the grace period after the child's end has
  // run out (a background child may hold them open); true when they were cut off.
  bool pumpStreams() {
    std::vector<char> buf(64 * 1024);
    bool exited = false;
    Clock::time_point cutOffAt{};
    for (;;) {
      if (streamFds[0] < 0 && streamFds[1] < 0) return false;
      if (!exited && handle < 0 && hasExited()) {
        exited = true;
        cutOffAt = Clock::now() + grace;
        reaper::wake();
      }
      int timeout = -1;
      if (exited) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(cutOffAt - Clock::now()).count();
        if (left <= 0) return true;
        timeout = static_cast<int>(left);
      } else if (handle < 0) {
        timeout = 50;  // no process handle: look at the child now and then
      }
      pollfd fds[3];
      nfds_t count = 0;
      int streamAt[2] = {-1, -1};
      for (int i = 0; i < 2; ++i) {
        if (streamFds[i] < 0) continue;
        streamAt[i] = static_cast<int>(count);
        fds[count++] = {streamFds[i], POLLIN, 0};
      }
      int handleAt = -1;
      if (!exited && handle >= 0) {
        handleAt = static_cast<int>(count);
        fds[count++] = {handle, POLLIN, 0};
      }
      if (::poll(fds, count, timeout) < 0) {
        if (errno == EINTR) continue;
        return true;
      }
      for (int i = 0; i < 2; ++i) {
        if (streamAt[i] >= 0 && fds[streamAt[i]].revents != 0 && !readReady(i, buf)) closeStream(i);
      }
      if (handleAt >= 0 && fds[handleAt].revents != 0) {
        exited = true;
        cutOffAt = Clock::now() + grace;
        reaper::wake();  // orphans of the tree are adopted by now
      }
    }
  }

  void run() {
    bool cutOff = pumpStreams();
    for (int i = 0; i < 2; ++i) {
      if (streamFds[i] >= 0) closeStream(i);
    }

    siginfo_t info{};
    int rc;
    do {
      // WNOWAIT leaves the zombie in place until it is collected under the kill lock below.
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    int waitErr = rc == 0 ? 0 : errno;
    {
      std::lock_guard lock(killMu);
      if (waitErr == 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
      collected = true;
      reaper::released(pid);
    }
    reaper::wake();

    ProcessExit exit;
    if (waitErr != 0) {
      exit.error = Error::plain("wait: " + errnoText(waitErr));
    } else {
      exit.hasState = true;
      exit.exitCode = info.si_code == CLD_EXITED ? info.si_status : -1;
    }
    exit.outputCutOff = cutOff;
    finish(std::move(exit));
  }

  KillResult killTree() {
    std::lock_guard lock(killMu);
    if (collected) return {KillOutcome::AlreadyFinished, std::nullopt};
    // The group is stopped first, so that the child cannot see its children end and exit as if
    // it had finished. Then every member of the tree goes, also those that left the group, while
    // the child still lives and adopts the orphans of the ones killed; then the group, which the
    // child leads, and the child itself.
    ::kill(-pid, SIGSTOP);
    ::kill(pid, SIGSTOP);
    killTreeMembers(pid);
    int groupErr = ::kill(-pid, SIGKILL) == 0 ? 0 : errno;
    int leaderErr = ::kill(pid, SIGKILL) == 0 ? 0 : errno;
    reaper::wake();
    if (groupErr == 0 || leaderErr == 0) return {KillOutcome::Killed, std::nullopt};
    if (groupErr == ESRCH && leaderErr == ESRCH) return {KillOutcome::AlreadyFinished, std::nullopt};
    int err = leaderErr != ESRCH ? leaderErr : groupErr;
    return {KillOutcome::Failed, Error::plain("kill: " + errnoText(err))};
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  if (!impl_) return;
  if (!finished()) killTree();
  if (impl_->monitor.joinable()) impl_->monitor.join();
}

int64_t Process::pid() const { return impl_->pid; }

bool Process::finished() const { return impl_->finished(); }

ProcessExit Process::wait() { return impl_->waitResult(); }

bool Process::waitUntil(const Context& ctx) { return impl_->waitResultUntil(ctx); }

KillResult Process::killTree() { return impl_->killTree(); }

Result<std::unique_ptr<Process>> Process::start(ProcessOptions options) {
  if (options.argv.empty() || options.argv[0].empty()) return fail(Error::plain("exec: no command"));
  if (auto err = checkOptionsText(options)) return fail(*err);
  const std::string& program = options.argv[0];
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = lookPath(program);
    if (!found) return fail(Error::plain("exec: " + quote(program) + ": executable file not found in $PATH"));
    path = *found;
  }

  Pipe out, err;
  if (!out.open() || !err.open()) return fail(Error::plain("pipe: " + errnoText(errno)));
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0 || !keepAboveStdio(devNull)) return fail(Error::plain("open /dev/null: " + errnoText(errno)));

  std::vector<char*> argv;
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  std::vector<char*> envp;
  char** env = environ;
  if (!options.extraEnv.empty()) {
    envStrings = buildEnvironment(options.extraEnv);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  SpawnRequest request;
  request.program = path.c_str();
  request.argv = argv.data();
  request.envp = env;
  request.workingDir = options.workingDir.empty() ? nullptr : options.workingDir.c_str();
  request.stdinFd = devNull;
  request.stdoutFd = out.write;
  request.stderrFd = err.write;

  reaper::ensureStarted();
  reaper::spawnBegin();
  SpawnOutcome spawned = spawnChild(request);
  int handle = spawned.pid > 0 ? openProcessHandle(spawned.pid) : -1;
  reaper::spawnEnd(spawned.pid);
  ::close(devNull);
  if (spawned.pid < 0) {
    if (spawned.inChdir) return fail(Error::plain("chdir " + options.workingDir + ": " + errnoText(spawned.error)));
    return fail(Error::plain("fork/exec " + path + ": " + errnoText(spawned.error)));
  }
  closeFd(out.write);
  closeFd(err.write);

  auto impl = std::make_unique<Impl>();
  impl->pid = spawned.pid;
  impl->handle = handle;
  impl->grace = options.outputGrace;
  impl->sinks[0] = std::move(options.stdoutSink);
  impl->sinks[1] = std::move(options.stderrSink);
  impl->streamFds[0] = std::exchange(out.read, -1);
  impl->streamFds[1] = std::exchange(err.read, -1);
  Impl* raw = impl.get();
  try {
    raw->monitor = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    // Without its thread the child must not run unwatched: end its tree and collect it here.
    raw->killTree();
    raw->run();
    return fail(Error::plain(threadErrorText(e)));
  }
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

ProcessOptions shellProcess(std::string_view command, bool login) {
  const char* env = std::getenv("SHELL");
  std::string shell = (env != nullptr && *env != '\0') ? env : "/bin/sh";
  ProcessOptions options;
  options.argv.push_back(shell);
  if (login) options.argv.push_back("-l");
  options.argv.push_back("-c");
  // One argument, untouched: only the shell parses the command.
  options.argv.emplace_back(command);
  return options;
}

std::optional<std::string> lookPath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (isExecutableFile(n)) return n;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      candidate += '/';
      candidate += n;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace quenra::platform
