/*
 * Turns one tool request into the callbacks its handler reports through. newReporter fills in a
 * callback only where the request or its session can serve it and leaves the others unset. The
 * confirmation flag is shared by the whole process and is read when a client without elicitation
 * connects a request, so it has to be stored before requests arrive.
 */
#include "app/reporter.h"

#include <mutex>

#include "core/log.h"

namespace quenra::app {

std::atomic<bool> destructiveConfirmConfigured{false};

bool elicitationSupported(const mcp::ServerSession* session) {
  if (session == nullptr) return false;
  return session->clientSupportsFormElicitation();
}

void warnElicitationFallbackOnce() {
  // Returning ahead of call_once leaves the once flag unspent, so a later call can still warn.
  if (!destructiveConfirmConfigured.load()) return;
  static std::once_flag once;
  std::call_once(once, [] {
    logLine(
        "quenra: client did not advertise elicitation capability; destructive-action confirmations will "
        "fail-open (proceed without prompting). Upgrade your MCP client to opt in.");
  });
}

Reporter newReporter(const mcp::ToolRequest* request) {
  Reporter r;
  if (request == nullptr || !request->session) return r;
  std::shared_ptr<mcp::ServerSession> session = request->session;
  if (auto channel = request->progress) {
    r.progress = [channel](const Context&, double progress, double total, const std::string& message) {
      // A total of 0 goes out as no total and an empty message as no message: (5, 0, "") reports
      // just 5.
      channel->report(progress, total == 0 ? std::nullopt : std::optional<double>(total),
                      message.empty() ? std::nullopt : std::optional<std::string>(message));
    };
  }
  r.log = [session](const Context&, const std::string& level, const std::string& logger, const std::string& message) {
    session->log(level, logger, Json(message));
  };
  if (elicitationSupported(session.get())) {
    // The captured shared_ptr keeps the session alive for as long as the callback exists.
    r.confirm = [session](const Context& ctx, const std::string& message,
                          const Json& schema) -> Result<ConfirmResult> {
      auto answer = session->elicit(ctx, message, schema);
      if (!answer) return fail(answer.error());
      return ConfirmResult{true, answer->action, answer->content};
    };
  } else {
    warnElicitationFallbackOnce();
  }
  return r;
}

ProgressFunc newProgressFunc(const mcp::ToolRequest* request) { return newReporter(request).progress; }

}  // namespace quenra::app
