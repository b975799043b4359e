#include "platform/process_spawn_posix.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd_posix.h"

#ifdef __GLIBC__
// glibc's own name for clone. Sanitizer runtimes intercept clone() as if it were fork() and, with
// CLONE_VM, would mark the parent's state as that of a forked child; the child here runs no
// instrumented code, so it needs no interception.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);
#define QUENRA_CLONE __clone
#else
#define QUENRA_CLONE ::clone
#endif

namespace quenra::platform {

namespace {

// What the child writes to the report pipe when it cannot run the program; nothing is written
// when it can, and the pipe closes on execve.
struct ChildReport {
  int error;
  int inChdir;
};

struct ChildArgs {
  const SpawnRequest* request;
  int reportFd;
};

// The kernel's signal set is 64 bits wide on every architecture that has this call.
constexpr long kKernelSigsetSize = 8;

// The child runs in the parent's memory (like vfork) until execve, so it uses raw system calls only:
// a library function, or a sanitizer's interceptor, could change state that the parent owns.
#define QUENRA_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

QUENRA_CHILD_CODE [[noreturn]] void childFail(int reportFd, int error, bool inChdir) {
  ChildReport report{error, inChdir ? 1 : 0};
  ::syscall(SYS_write, reportFd, &report, sizeof report);
  ::syscall(SYS_exit, 127);
  __builtin_unreachable();
}

QUENRA_CHILD_CODE bool moveFd(int from, int to) {
  if (from == to) return ::syscall(SYS_fcntl, to, F_SETFD, 0) == 0;  // keep it open across execve
  return ::syscall(SYS_dup3, from, to, 0) >= 0;
}

QUENRA_CHILD_CODE int childMain(void* arg) {
  const auto* args = static_cast<const ChildArgs*>(arg);
  const SpawnRequest& request = *args->request;
  // An all-zero kernel sigaction is the default disposition with no flags, whatever the layout of
  // the structure on this architecture. Handlers of the server would be reset by execve anyway;
  // ignored signals (SIGPIPE) would not, and commands expect the defaults.
  const unsigned long defaultAction[4] = {0, 0, 0, 0};
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, defaultAction, nullptr, kKernelSigsetSize);
  }
  ::syscall(SYS_setsid);
  ::syscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  if (!moveFd(request.stdinFd, 0) || !moveFd(request.stdoutFd, 1) || !moveFd(request.stderrFd, 2)) {
    childFail(args->reportFd, errno, false);
  }
  if (request.workingDir != nullptr && ::syscall(SYS_chdir, request.workingDir) != 0) {
    childFail(args->reportFd, errno, true);
  }
  const unsigned long emptyMask = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &emptyMask, nullptr, kKernelSigsetSize);
  ::syscall(SYS_execve, request.program, request.argv, request.envp);
  childFail(args->reportFd, errno, false);
}

}  // namespace

SpawnOutcome spawnChild(const SpawnRequest& request) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {-1, errno, false};
  // The child needs a stack of its own only until execve, and uses little of it.
  constexpr size_t kStackSize = 64 * 1024;
  void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    int err = errno;
    closeFd(report[0]);
    closeFd(report[1]);
    return {-1, err, false};
  }

  // No handler of the server may run in the child while it shares the server's memory; the child
  // clears the mask itself once every disposition is back to the default.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  ChildArgs args{&request, report[1]};
  // CLONE_VFORK: this thread resumes once the child has called execve or exited.
  pid_t pid = QUENRA_CLONE(childMain, static_cast<char*>(stack) + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  int cloneErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStackSize);
  closeFd(report[1]);
  if (pid < 0) {
    closeFd(report[0]);
    return {-1, cloneErr, false};
  }

  ChildReport failure{};
  ssize_t got;
  do {
    got = ::read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  closeFd(report[0]);
  if (got != static_cast<ssize_t>(sizeof failure)) return {pid, 0, false};
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return {-1, failure.error, failure.inChdir != 0};
}

}  // namespace quenra::platform
