/*
 * Turns the first SIGINT or SIGTERM into a cancelled context. The handler only writes a byte to a
 * pipe; a detached thread blocked on the other end does the cancelling, outside signal context.
 */
#include "platform/signals.h"

#include <csignal>
#include <thread>
#include <unistd.h>

namespace quenra::platform {

namespace {

int wakePipe[2] = {-1, -1};

void onShutdownSignal(int) {
  // Only async-signal-safe calls here: restore the defaults, then wake the watcher thread.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGINT, &dfl, nullptr);
  sigaction(SIGTERM, &dfl, nullptr);
  char byte = 1;
  ssize_t ignored = ::write(wakePipe[1], &byte, 1);
  (void)ignored;
}

}  // namespace

Context installShutdownSignal() {
  Context ctx = Context::background().withCancel();
  // The pipe has to exist before the handlers that write to it; if it fails, neither is installed.
  if (::pipe(wakePipe) != 0) return ctx;
  std::thread([ctx] {
    char byte;
    while (::read(wakePipe[0], &byte, 1) < 0) {
    }
    ctx.cancel();
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = onShutdownSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return ctx;
}

}  // namespace quenra::platform
