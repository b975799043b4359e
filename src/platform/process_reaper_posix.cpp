#include "platform/process_reaper_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/process_tree_posix.h"

namespace quenra::platform::reaper {

namespace {

class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper();  // never destroyed: its thread runs until the process ends
    return *reaper;
  }

  void ensureStarted() {
    std::lock_guard lock(mu_);
    if (started_ || wake_[0] < 0) return;
    try {
      std::thread([this] { loop(); }).detach();
    } catch (const std::system_error&) {
      return;  // no thread: stay an ordinary parent and try again with the next spawn
    }
    started_ = true;
#ifdef __linux__
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
  }

  void spawnBegin() {
    std::lock_guard lock(mu_);
    ++spawning_;
  }

  void spawnEnd(pid_t pid) {
    bool sweepNow = false;
    {
      std::lock_guard lock(mu_);
      --spawning_;
      if (pid > 0) own_.insert(pid);
      sweepNow = spawning_ == 0 && sweepDeferred_;
    }
    if (sweepNow) wake();
  }

  void released(pid_t pid) {
    std::lock_guard lock(mu_);
    own_.erase(pid);
  }

  void wake() {
    char byte = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_[1], &byte, 1);  // a full pipe already means "look"
  }

 private:
  Reaper() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }

  void loop() {
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
      for (const auto& [pid, fd] : handles_) fds.push_back({fd, POLLIN, 0});
      // Without process handles, adopted processes are looked at once a second while there are any.
      int timeout = adoptedWithoutHandle_ ? 1000 : -1;
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // out of descriptors: look anyway
      }
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
      sweep();
    }
  }

  // Collects every adopted child that has ended, and watches those still running.
  void sweep() {
    const pid_t self = ::getpid();
    std::vector<ProcessEntry> table = listProcesses();
    std::set<pid_t> adopted;
    {
      std::lock_guard lock(mu_);
      if (spawning_ > 0) {
        sweepDeferred_ = true;
        return;
      }
      sweepDeferred_ = false;
      for (const auto& e : table) {
        if (e.ppid != self || own_.count(e.pid) != 0) continue;
        if (::waitpid(e.pid, nullptr, WNOHANG) == 0) adopted.insert(e.pid);  // still running
      }
    }
    adoptedWithoutHandle_ = false;
    for (auto it = handles_.begin(); it != handles_.end();) {
      if (adopted.count(it->first) == 0) {
        ::close(it->second);
        it = handles_.erase(it);
      } else {
        ++it;
      }
    }
    for (pid_t pid : adopted) {
      if (handles_.count(pid) != 0) continue;
      int fd = openProcessHandle(pid);
      if (fd >= 0) {
        handles_[pid] = fd;
      } else {
        adoptedWithoutHandle_ = true;
      }
    }
  }

  // Guards started_, spawning_, sweepDeferred_ and own_.
  std::mutex mu_;
  bool started_ = false;
  int spawning_ = 0;
  bool sweepDeferred_ = false;
  std::set<pid_t> own_;  // started through Process and not collected yet
  int wake_[2] = {-1, -1};  // set once by the constructor

  // Used by the reaper thread alone.
  std::map<pid_t, int> handles_;
  bool adoptedWithoutHandle_ = false;
};

}  // namespace

void ensureStarted() { Reaper::instance().ensureStarted(); }
void spawnBegin() { Reaper::instance().spawnBegin(); }
void spawnEnd(pid_t pid) { Reaper::instance().spawnEnd(pid); }
void released(pid_t pid) { Reaper::instance().released(pid); }
void wake() { Reaper::instance().wake(); }

}  // namespace quenra::platform::reaper
