#pragma once

// The HTTP library is loaded when the first HTTP client is made, not at start: with it come some
// twenty libraries (HTTP/2, IDN, SSH, LDAP, Kerberos, GnuTLS...), whose loading would otherwise
// take most of the program's start-up. The curl_* functions the client calls are defined here and
// forward to the loaded library.

#include <optional>

#include "core/error.h"

namespace quenra::net {

// Loads the library once (any thread may call it); the error when it cannot be, every time.
std::optional<Error> loadHttpLibrary();

}  // namespace quenra::net
