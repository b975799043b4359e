/*
 * Finds and kills the processes below a root by reading /proc. listProcesses turns each numeric
 * directory into an entry through parseProcStat, and treeMembers picks the root's descendants out
 * of that table. killTreeMembers repeats both steps, since a snapshot can miss processes forked
 * while it is taken. The root is never among the members, so the caller has to kill it separately.
 */
#include "platform/process_tree_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace quenra::platform {

namespace {

// Skips spaces and takes one number off the front of rest, so successive calls read successive
// fields. Text that is no number, or one too large for long, gives nullopt.
std::optional<long> nextNumber(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  long value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc()) return std::nullopt;
  rest.remove_prefix(static_cast<size_t>(end - rest.data()));
  return value;
}

std::optional<ProcessEntry> readStat(const char* pidText) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pidText);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;  // ended meanwhile
  // The fields this needs come well within the first kilobyte, even behind a 64-byte name.
  char buf[1024];
  ssize_t got;
  do {
    got = ::read(fd, buf, sizeof buf);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  return parseProcStat(std::string_view(buf, static_cast<size_t>(got)));
}

bool isNumber(const char* name) {
  if (*name == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<ProcessEntry> parseProcStat(std::string_view text) {
  ProcessEntry entry;
  std::string_view rest = text;
  auto pid = nextNumber(rest);
  // The name may itself hold spaces and parentheses, so the fields are counted from the last ')'.
  // "42 (a) b) S 1 42 42" gives pid 42, state S, parent 1, group 42 and session 42.
  auto close = text.rfind(')');
  if (!pid || close == std::string_view::npos || close + 2 >= text.size()) return std::nullopt;
  rest = text.substr(close + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  entry.pid = static_cast<pid_t>(*pid);
  entry.state = rest.front();
  rest.remove_prefix(1);
  auto ppid = nextNumber(rest);
  auto pgid = nextNumber(rest);
  auto sid = nextNumber(rest);
  if (!ppid || !pgid || !sid) return std::nullopt;
  entry.ppid = static_cast<pid_t>(*ppid);
  entry.pgid = static_cast<pid_t>(*pgid);
  entry.sid = static_cast<pid_t>(*sid);
  return entry;
}

std::vector<ProcessEntry> listProcesses() {
  std::vector<ProcessEntry> table;
  DIR* dir = ::opendir("/proc");
  // Without /proc the table is empty, and killTreeMembers then signals nothing and returns 0.
  if (dir == nullptr) return table;
  while (dirent* d = ::readdir(dir)) {
    if (!isNumber(d->d_name)) continue;
    if (auto entry = readStat(d->d_name)) table.push_back(*entry);
  }
  ::closedir(dir);
  return table;
}

std::vector<ProcessEntry> treeMembers(const std::vector<ProcessEntry>& table, pid_t root) {
  std::multimap<pid_t, const ProcessEntry*> children;
  std::vector<const ProcessEntry*> pending;
  for (const auto& e : table) {
    children.emplace(e.ppid, &e);
    // The session id still finds members whose parent has ended. With root 100, a process with
    // parent 1 and session 100 is found here, while one that began its own session is reached
    // through its parent.
    if (e.sid == root && e.pid != root) pending.push_back(&e);
  }
  auto [first, last] = children.equal_range(root);
  for (auto it = first; it != last; ++it) pending.push_back(it->second);

  std::set<pid_t> seen{root};
  std::vector<ProcessEntry> members;
  while (!pending.empty()) {
    const ProcessEntry* e = pending.back();
    pending.pop_back();
    // A direct child in the root's session is queued twice; seen keeps it to one entry.
    if (!seen.insert(e->pid).second) continue;
    members.push_back(*e);
    auto [from, to] = children.equal_range(e->pid);
    for (auto it = from; it != to; ++it) pending.push_back(it->second);
  }
  return members;
}

int killTreeMembers(pid_t root) {
  using namespace std::chrono_literals;
  // Enough for any tree that does not outgrow its kills; a member stuck in the kernel (an
  // unreachable network file system) must not hold the caller up for long.
  constexpr int kMaxRounds = 40;
  int sent = 0;
  for (int round = 0; round < kMaxRounds; ++round) {
    int signalled = 0;
    for (const auto& member : treeMembers(listProcesses(), root)) {
      // Signalling a zombie succeeds without effect, so counting it would keep the rounds from
      // reaching zero.
      if (member.state == 'Z' || member.state == 'X') continue;
      if (::kill(member.pid, SIGKILL) == 0) ++signalled;
    }
    // Counts signals rather than processes: a member still alive in the next round is counted
    // again.
    sent += signalled;
    if (signalled == 0) break;
    // A kill takes effect a moment later; look again once the killed ones had time to end.
    std::this_thread::sleep_for(round < 4 ? 1ms : 5ms);
  }
  return sent;
}

// The handle polls as readable once the process has ended. Callers treat -1 as a cue to check on
// the process at intervals instead.
int openProcessHandle(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace quenra::platform
