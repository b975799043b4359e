#pragma once

// The process table as the kernel shows it under /proc, and the tree of one command in it: what a
// kill has to reach beyond the command's process group, because a descendant may have left the
// group (setsid, GNU timeout, a daemonising script).

#include <sys/types.h>

#include <optional>
#include <string_view>
#include <vector>

namespace quenra::platform {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  char state = '?';  // 'Z' for a zombie that waits to be collected
};

// One /proc/<pid>/stat text: "pid (comm) state ppid pgrp session ...". The command name may hold
// blanks and parentheses, so it ends at the last ')'.
std::optional<ProcessEntry> parseProcStat(std::string_view text);

// Every process visible under /proc; empty where there is no /proc.
std::vector<ProcessEntry> listProcesses();

// The members of the tree of `root` (root itself excluded): its descendants through parent links,
// and every process of its session (root leads one) with their descendants, which covers members
// whose parent has already gone.
std::vector<ProcessEntry> treeMembers(const std::vector<ProcessEntry>& table, pid_t root);

// Sends SIGKILL to every living member of root's tree, looking again until a fresh table shows none
// alive (a member may have started another one meanwhile). Root itself is left alone: while it
// lives, members whose parent dies are re-parented to it (it is a child subreaper), so killing it
// last keeps the whole tree in view. Returns how many signals were sent.
int killTreeMembers(pid_t root);

// A descriptor that becomes readable when the process ends (Linux pidfd), or -1 where the kernel
// has none. Only for a child that has not been collected yet: then the pid cannot name another
// process.
int openProcessHandle(pid_t pid);

}  // namespace quenra::platform
