#include "platform/signals.h"

#include <windows.h>

#include <optional>

namespace quenra::platform {

namespace {

std::optional<Context> shutdownCtx;

BOOL WINAPI onConsoleEvent(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  // Stop intercepting first, so that a second Ctrl-C ends the process at once.
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  if (shutdownCtx) shutdownCtx->cancel();
  return TRUE;
}

}  // namespace

Context installShutdownSignal() {
  shutdownCtx = Context::background().withCancel();
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  return *shutdownCtx;
}

}  // namespace quenra::platform
