#include "platform/errno_posix.h"

#include <cstring>

namespace quenra::platform {

std::string errnoText(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  return std::string(strerror_r(code, buf, sizeof buf));
}

std::string errnoReason(int code) {
  std::string reason = errnoText(code);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return reason;
}

}  // namespace quenra::platform
