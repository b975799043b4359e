#pragma once

// The texts of errno codes, shared by the POSIX implementations.

#include <string>
#include <string_view>

#include "platform/fs.h"

namespace quenra::platform {

// The system's message for an errno code, as strerror gives it ("No such file or directory").
std::string errnoText(int code);

// The same message with a lower-case first letter, as file-system errors write their reason
// ("open /x: no such file or directory").
std::string errnoReason(int code);

// The file-system error of a failed call: "<op> <path>: <reason>", with the kind a missing file or
// a refused access has.
FsError fsError(std::string_view op, std::string_view path, int code);

}  // namespace quenra::platform
