/*
 * Turns errno codes into message texts and, in fsError, into file-system errors with a coarse
 * kind.
 */
#include "platform/errno_posix.h"

#include <cerrno>
#include <cstring>

namespace quenra::platform {

std::string errnoText(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  return std::string(strerror_r(code, buf, sizeof buf));
}

std::string errnoReason(int code) {
  std::string reason = errnoText(code);
  // Only an ASCII capital is changed; other first characters stay.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return reason;
}

FsError fsError(std::string_view op, std::string_view path, int code) {
  // The kind starts as Other and stays so for codes not tested below.
  FsError err;
  if (code == ENOENT) {
    err.kind = FsErrorKind::NotFound;
  } else if (code == EACCES || code == EPERM) {
    err.kind = FsErrorKind::PermissionDenied;
  }
  err.text = std::string(op) + " " + std::string(path) + ": " + errnoReason(code);
  return err;
}

}  // namespace quenra::platform
