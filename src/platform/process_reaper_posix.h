#pragma once

// The server adopts the orphans of the command trees it starts (it becomes a child subreaper), so
// that no part of a tree escapes to an init that might never collect it, and it collects those
// adopted processes when they end. Children started through Process are left to their Process,
// which collects them itself.
//
// This assumes that every child process of the server is started through Process: a child started
// some other way would be collected here as if it were an orphan.

#include <sys/types.h>

namespace quenra::platform::reaper {

// Starts the collecting thread and then makes this process a child subreaper, once. When the
// thread cannot be started nothing changes (orphans keep going to init) and the next call tries
// again.
void ensureStarted();

// Bracket one spawn: meanwhile no zombie child is collected, so that a new child that ends at once
// is never taken for an orphan. spawnEnd gets the new child's pid, or -1 when the spawn failed.
void spawnBegin();
void spawnEnd(pid_t pid);

// The Process has collected its child.
void released(pid_t pid);

// Looks at the children soon: a tree has ended or was killed, and orphans may have been adopted.
void wake();

}  // namespace quenra::platform::reaper
