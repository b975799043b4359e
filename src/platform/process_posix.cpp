#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/format.h"
#include "platform/env.h"
#include "platform/errno_posix.h"
#include "platform/process.h"
#include "platform/process_state.h"

extern char** environ;

namespace quenra::platform {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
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
    return true;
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

// posix_spawn attributes and file actions with automatic clean-up.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

struct Process::Impl : ProcessState {
  pid_t pid = -1;
  std::chrono::milliseconds grace{0};
  OutputSink sinks[2];
  int streamFds[2] = {-1, -1};
  // Written once by the waiter to tell the readers to stop when the grace period has run out.
  Pipe stop;

  std::thread readers[2];
  std::thread waiter;

  // Serialises kills with collecting the exit status. Until the status is collected the child stays
  // a zombie that keeps its pid and group id reserved, so a kill can never reach a recycled pid.
  std::mutex killMu;
  bool collected = false;

  void readStream(int index) {
    int fd = streamFds[index];
    std::vector<char> buf(64 * 1024);
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop.read, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      ssize_t got = ::read(fd, buf.data(), buf.size());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      if (got == 0) break;
      if (sinks[index]) sinks[index](std::string_view(buf.data(), static_cast<size_t>(got)));
    }
    ::close(fd);
    streamClosed();
  }

  void waitForExit() {
    siginfo_t info{};
    int rc;
    do {
      // WNOWAIT leaves the zombie in place; it is collected below, after the streams are done.
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    int waitErr = rc == 0 ? 0 : errno;

    bool cutOff = !streamsClosedWithin(grace);
    if (cutOff) {
      char byte = 1;
      [[maybe_unused]] ssize_t w = ::write(stop.write, &byte, 1);
    }
    for (auto& r : readers) r.join();

    {
      std::lock_guard lock(killMu);
      if (waitErr == 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
      collected = true;
    }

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
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  if (!impl_) return;
  if (!finished()) killTree();
  if (impl_->waiter.joinable()) impl_->waiter.join();
}

int64_t Process::pid() const { return impl_->pid; }

bool Process::finished() const { return impl_->finished(); }

ProcessExit Process::wait() { return impl_->waitResult(); }

bool Process::waitUntil(const Context& ctx) { return impl_->waitResultUntil(ctx); }

KillResult Process::killTree() {
  std::lock_guard lock(impl_->killMu);
  if (impl_->collected) return {KillOutcome::AlreadyFinished, std::nullopt};
  // The child leads its own session, so its group id is its pid: one signal reaches everything it
  // started that stayed in the group; then the leader itself, in case it left the group.
  int groupErr = ::kill(-impl_->pid, SIGKILL) == 0 ? 0 : errno;
  int leaderErr = ::kill(impl_->pid, SIGKILL) == 0 ? 0 : errno;
  if (groupErr == 0 || leaderErr == 0) return {KillOutcome::Killed, std::nullopt};
  if (groupErr == ESRCH && leaderErr == ESRCH) return {KillOutcome::AlreadyFinished, std::nullopt};
  int err = leaderErr != ESRCH ? leaderErr : groupErr;
  return {KillOutcome::Failed, Error::plain("kill: " + errnoText(err))};
}

Result<std::unique_ptr<Process>> Process::start(ProcessOptions options) {
  if (options.argv.empty() || options.argv[0].empty()) return fail(Error::plain("exec: no command"));
  const std::string& program = options.argv[0];

  Pipe out, err;
  auto impl = std::make_unique<Impl>();
  if (!out.open() || !err.open() || !impl->stop.open()) return fail(Error::plain("pipe: " + errnoText(errno)));

  SpawnSetup setup;
  // A new session makes the child the leader of its own process group (pgid = pid), which is what
  // killTree signals; it also detaches the child from the server's terminal.
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setflags(&setup.attr, flags);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  // The server may ignore SIGPIPE and friends; commands expect the defaults.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP,
                  SIGTTIN, SIGTTOU}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);

  if (!options.workingDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDir.c_str());
  }
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err.write, 2);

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

  pid_t pid = -1;
  bool search = program.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), env)
                  : ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), env);
  if (rc != 0) {
    // The child reports a failed chdir with the same code as a missing program.
    if (!options.workingDir.empty() && rc == ENOENT && !isDirectory(options.workingDir)) {
      return fail(Error::plain("chdir " + options.workingDir + ": " + errnoText(rc)));
    }
    if (search && rc == ENOENT) {
      return fail(Error::plain("exec: " + quote(program) + ": executable file not found in $PATH"));
    }
    return fail(Error::plain("fork/exec " + program + ": " + errnoText(rc)));
  }
  closeFd(out.write);
  closeFd(err.write);

  impl->pid = pid;
  impl->grace = options.outputGrace;
  impl->sinks[0] = std::move(options.stdoutSink);
  impl->sinks[1] = std::move(options.stderrSink);
  impl->streamFds[0] = std::exchange(out.read, -1);
  impl->streamFds[1] = std::exchange(err.read, -1);
  Impl* raw = impl.get();
  raw->readers[0] = std::thread([raw] { raw->readStream(0); });
  raw->readers[1] = std::thread([raw] { raw->readStream(1); });
  raw->waiter = std::thread([raw] { raw->waitForExit(); });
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
