#pragma once

// A real limit on the number of tasks (processes and threads) of this test process: a pids cgroup of
// its own, as a container runtime sets one. It needs a writable pids controller (cgroup v1, or v2
// with the controller enabled at the root), which as a rule means root; without one, available()
// says why and the test skips.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace quenra::testing {

class PidsLimit {
 public:
  PidsLimit() {
    namespace fs = std::filesystem;
    std::string hierarchy;
    std::string own;  // this process's group in that hierarchy, from /proc/self/cgroup
    if (fs::exists("/sys/fs/cgroup/pids/cgroup.procs")) {
      hierarchy = "/sys/fs/cgroup/pids";  // cgroup v1
      own = ownGroup(":pids:");
    } else if (readText("/sys/fs/cgroup/cgroup.subtree_control").find("pids") != std::string::npos) {
      hierarchy = "/sys/fs/cgroup";  // cgroup v2 with the controller handed down from the root
      own = ownGroup("0::");
    } else {
      why_ = "no pids cgroup controller is available for writing";
      return;
    }
    original_ = hierarchy + own + "/cgroup.procs";
    group_ = hierarchy + "/quenra-test-" + std::to_string(::getpid());
    std::error_code ec;
    fs::create_directory(group_, ec);
    if (ec || !writeText(group_ + "/cgroup.procs", std::to_string(::getpid()))) {
      why_ = "cannot create and join a pids cgroup under " + hierarchy + " (not root?)";
      fs::remove(group_, ec);
      group_.clear();
    }
  }

  ~PidsLimit() {
    if (group_.empty()) return;
    writeText(group_ + "/pids.max", "max");
    writeText(original_, std::to_string(::getpid()));
    // The group can only go once its last task has left; children of the test may still be ending.
    for (int i = 0; i < 100; ++i) {
      std::error_code ec;
      if (std::filesystem::remove(group_, ec) || !std::filesystem::exists(group_)) return;
      ::usleep(20000);
    }
  }

  PidsLimit(const PidsLimit&) = delete;
  PidsLimit& operator=(const PidsLimit&) = delete;

  bool available() const { return !group_.empty(); }
  const std::string& why() const { return why_; }

  // Tasks in the group now: this process's threads and its children with theirs.
  long current() const { return std::stol("0" + readText(group_ + "/pids.current")); }
  // The same once tasks that are still ending (a thread finishing, a child not yet reaped) are
  // gone: the count read three times in a row, 20 ms apart, unchanged (or after 5 s).
  long settled() const {
    long last = current();
    for (int same = 0, tries = 0; same < 2 && tries < 250; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      long now = current();
      same = now == last ? same + 1 : 0;
      last = now;
    }
    return last;
  }
  bool setMax(long tasks) const { return writeText(group_ + "/pids.max", std::to_string(tasks)); }
  bool lift() const { return writeText(group_ + "/pids.max", "max"); }

 private:
  static std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::string ownGroup(const std::string& marker) {
    std::istringstream lines(readText("/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);) {
      auto at = line.find(marker);
      if (at != std::string::npos && (marker[0] == ':' || at == 0)) {
        std::string path = line.substr(at + marker.size());
        return path == "/" ? "" : path;
      }
    }
    return "";
  }
  static bool writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
  }

  std::string group_;
  std::string original_;
  std::string why_;
};

}  // namespace quenra::testing
