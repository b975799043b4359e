#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "mcp/protocol.h"
#include "mcp/transport.h"

namespace quenra::mcp {

class ServerSession;

// What a tool handler learns about its call besides the arguments.
struct ToolRequest {
  Context ctx;     // ends when the client cancels the call or the session ends
  Json params;     // the whole "params" object of the tools/call request
  std::shared_ptr<ServerSession> session;  // null for calls made outside a session

  // params._meta.progressToken when present and not null.
  std::optional<Json> progressToken() const;
};

using ToolCallOutcome = std::variant<CallToolResult, ProtocolError>;
using RawToolHandler = std::function<ToolCallOutcome(ToolRequest& request, Json arguments)>;

struct ElicitResult {
  std::string action;  // "accept", "decline" or "cancel"
  std::optional<Json> content;
};

struct ServerOptions {
  std::string instructions;
  // Interval of the keep-alive ping; each ping gets half of it to be answered. Zero: no pings.
  std::chrono::milliseconds keepAlive{0};
  // When the input ends, how long calls under way may go on before they are cancelled.
  std::chrono::milliseconds drainGrace{std::chrono::seconds(2)};
  // How long a closing session waits for running tool calls after cancelling them.
  std::chrono::milliseconds shutdownGrace{std::chrono::seconds(10)};
};

// A generic MCP server: the handshake, the tool list and tool calls, logging, progress, pings and
// server-to-client requests over one transport. It knows nothing about the tools it serves.
class Server {
 public:
  Server(Implementation implementation, ServerOptions options);

  // Registers a tool; registering a name again replaces the earlier tool.
  void addTool(ToolDefinition definition, RawToolHandler handler);
  std::vector<ToolDefinition> tools() const;  // sorted by name

  // Serves one session until the peer closes the stream, the keep-alive fails, or `stop` ends
  // (then the result is the cancellation error). Tool calls still running are cancelled.
  Status run(std::shared_ptr<Transport> transport, const Context& stop);

  const Implementation& implementation() const { return implementation_; }
  const ServerOptions& options() const { return options_; }

  struct RegisteredTool {
    ToolDefinition definition;
    Json listEntry;
    RawToolHandler handler;
  };
  std::shared_ptr<const RegisteredTool> findTool(const std::string& name) const;
  Json toolListJson() const;

 private:
  Implementation implementation_;
  ServerOptions options_;
  mutable std::mutex toolsMu_;  // guards tools_ and toolList_ (registration happens before serving)
  std::map<std::string, std::shared_ptr<const RegisteredTool>> tools_;
  mutable std::optional<Json> toolList_;
};

// The server's side of one connection. Tool handlers use it to talk back to the client.
class ServerSession : public std::enable_shared_from_this<ServerSession> {
 public:
  ServerSession(Server& server, std::shared_ptr<Transport> transport);
  ~ServerSession();

  // The params of the client's initialize request; null before it arrived.
  Json initializeParams() const;
  // True when the client declared form-mode elicitation (an empty elicitation object counts).
  bool clientSupportsFormElicitation() const;

  // notifications/progress for a request's token; total and message are left out when absent.
  void notifyProgress(const Json& token, double progress, std::optional<double> total,
                      std::optional<std::string> message);
  // notifications/message, sent only when the client chose a level with logging/setLevel and
  // this message is at least that severe.
  void log(std::string_view level, std::string_view logger, const Json& data);

  // A request to the client; waits for its answer until the timeout (when given) or the context ends.
  Result<Json> request(const Context& ctx, const std::string& method, Json params,
                       std::optional<std::chrono::milliseconds> timeout);
  Status ping(const Context& ctx, std::chrono::milliseconds timeout);
  // elicitation/create in form mode. Fails when the client did not declare form elicitation, when
  // the request fails, or when accepted content does not match the requested schema.
  Result<ElicitResult> elicit(const Context& ctx, const std::string& message, const Json& requestedSchema);

  // ---- used by Server::run ----
  void handleLine(const std::string& line);
  // Ends the session: no further requests are read and requests to the client fail. With a
  // reason (stopped, keep-alive failed) running calls are cancelled at once.
  void close(std::optional<Error> reason);
  void cancelCalls();
  bool closed() const;
  std::optional<Error> closeReason() const;
  // Waits until the session is closed or the context ends.
  void waitClosed(const Context& ctx);
  bool waitCallsFinished(std::chrono::milliseconds timeout);
  void startKeepAlive();

 private:
  struct Pending;
  struct InFlight {
    Context ctx;
    bool cancelledByClient = false;
  };

  void send(const Json& message);
  void sendResult(const Json& id, Json result);
  void sendError(const Json* id, int code, const std::string& message);
  void handleRequest(const Json& id, const std::string& method, const Json& params);
  void handleNotification(const std::string& method, const Json& params);
  void handleResponse(const Json& message);
  Json handleInitialize(const Json& params);
  void handleSetLevel(const Json& id, const Json& params);
  void startToolCall(const Json& id, const Json& params);
  void runToolCall(const Json& id, std::shared_ptr<const Server::RegisteredTool> tool, ToolRequest request);
  void keepAliveLoop();

  Server& server_;
  std::shared_ptr<Transport> transport_;
  Context sessionCtx_;  // ends when the session closes; parent of every call's context

  mutable std::mutex mu_;  // guards the members below
  std::condition_variable closedCv_;
  Json initializeParams_;
  int logSeverity_ = -1;  // -1: the client has not chosen a level
  int64_t nextRequestId_ = 1;
  std::map<std::string, std::shared_ptr<Pending>> pending_;  // our requests, by id text
  std::map<std::string, InFlight> inFlight_;                 // the client's tool calls, by id text
  bool closed_ = false;
  std::optional<Error> closeReason_;
  bool keepAliveStarted_ = false;

  struct Workers;
  std::unique_ptr<Workers> workers_;
};

}  // namespace quenra::mcp
