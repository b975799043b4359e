#pragma once

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"

namespace quenra::app {

// Loads and checks the configuration; the first error stops the start.
Result<config::Config> loadRuntimeConfig();

// The body of the command: configure, serve one session on the standard streams, close down.
Status run(const Context& shutdown, bool agentFlag);

// A cancellation caused by the shutdown signal is a clean end; every other error stays.
std::optional<Error> cleanShutdownError(const Context& shutdown, std::optional<Error> err);

}  // namespace quenra::app
