#pragma once

// The texts of errno codes, shared by the POSIX implementations.

#include <string>

namespace quenra::platform {

// The system's message for an errno code, as strerror gives it ("No such file or directory").
std::string errnoText(int code);

// The same message with a lower-case first letter, as file-system errors write their reason
// ("open /x: no such file or directory").
std::string errnoReason(int code);

}  // namespace quenra::platform
