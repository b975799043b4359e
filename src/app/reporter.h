#pragma once

#include <atomic>

#include "core/reporter.h"
#include "mcp/server.h"

namespace quenra::app {

// Set once before serving: some configured database asks for confirmation of destructive SQL.
extern std::atomic<bool> destructiveConfirmConfigured;

// The callbacks for one tool call: progress only when the call carries a progress token, logging
// always (the session drops messages below the client's chosen level), confirmation only when the
// client can be asked.
Reporter newReporter(const mcp::ToolRequest* request);
// The progress part of newReporter for the same request.
ProgressFunc newProgressFunc(const mcp::ToolRequest* request);

// True when the client declared elicitation in form mode, or declared it without naming URL mode.
bool elicitationSupported(const mcp::ServerSession* session);

// Writes once per process, when confirmations are configured, that they will not be asked.
void warnElicitationFallbackOnce();

}  // namespace quenra::app
