#pragma once

// Starting one child process for Process. The child leads a new session (so its process group id
// is its pid) and is a child subreaper: while it lives, descendants whose parent ends are
// re-parented to it rather than escaping the tree. Signal dispositions are the defaults and the
// signal mask is empty, whatever the server set for itself.

#include <sys/types.h>

namespace quenra::platform {

struct SpawnRequest {
  const char* program = nullptr;  // the file to execute, with a path
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* workingDir = nullptr;  // null: the server's current directory
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
};

struct SpawnOutcome {
  pid_t pid = -1;  // the child, or -1 when it could not be started
  int error = 0;   // errno of the failure
  bool inChdir = false;  // the failure came from changing into workingDir
};

SpawnOutcome spawnChild(const SpawnRequest& request);

}  // namespace quenra::platform
