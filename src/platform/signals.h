#pragma once

#include "core/context.h"

namespace quenra::platform {

// A context that ends on the first interrupt (Ctrl-C) or termination request. As soon as it ends,
// the signals are no longer intercepted, so a second one ends the process the platform's default way.
// Call once, early in main.
Context installShutdownSignal();

}  // namespace quenra::platform
