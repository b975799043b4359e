#include "platform/signals.h"

#include <windows.h>

#include <optional>

namespace quenra::platform {

namespace {

std::optional<Context> shutdownCtx;

bool endsTheProcess(DWORD type) {
  return type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
}

// Runs on a thread the system starts for the event.
BOOL WINAPI onConsoleEvent(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && !endsTheProcess(type)) return FALSE;
  // Stop intercepting first, so that a second Ctrl-C ends the process at once.
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  if (shutdownCtx) shutdownCtx->cancel();
  // After a closed console, a log-off or a shut-down the system ends the process as soon as the
  // handler returns. Holding this thread lets the main thread finish the clean shutdown and end the
  // process itself; the system still ends it when its own time limit for the event runs out.
  if (endsTheProcess(type)) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

Context installShutdownSignal() {
  shutdownCtx = Context::background().withCancel();
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  return *shutdownCtx;
}

}  // namespace quenra::platform
