#pragma once

// The PostgreSQL client library is loaded when the first PostgreSQL connection is opened, not at
// start: with it come the Kerberos, LDAP and GnuTLS libraries, which take a large part of the
// program's start-up otherwise. The PQ* functions the driver calls are defined here and forward to
// the loaded library.

#include <optional>

#include "core/error.h"

namespace quenra::db {

// Loads the library once (any thread may call it); the error when it cannot be, every time.
std::optional<Error> loadPostgresClientLibrary();

}  // namespace quenra::db
