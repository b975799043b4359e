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
#include "core/reply_budget.h"
#include "mcp/answer_line.h"
#include "mcp/progress.h"
#include "mcp/message_reader.h"
#include "mcp/protocol.h"
#include "mcp/transport.h"

namespace quenra::mcp {

class ServerSession;

// What a tool handler learns about its call besides the arguments.
struct ToolRequest {
  ToolRequest(Context ctx, Json params, std::shared_ptr<ServerSession> session);

  Context ctx;     // ends when the client cancels the call or the session ends
  Json params;     // the whole "params" object of the tools/call request
  std::shared_ptr<ServerSession> session;  // null for calls made outside a session
  // The call's progress notifications; null without a progress token (or without a session).
  std::shared_ptr<ProgressChannel> progress;

  // params._meta.progressToken when present and not null.
  std::optional<Json> progressToken() const;
  // notifications/progress for this call, kept increasing; nothing without a progress token.
  void reportProgress(double progress, std::optional<double> total, std::optional<std::string> message) const;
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
  // The longest line a tools/call answer may take: a result over it is answered with an error
  // result that says how large it was (clients close the session on lines that are too long).
  size_t maxReplyBytes = replyBudgetBytes();
  // How long a call of a tool with a heartbeat, carrying a progress token, goes without a progress
  // notification before one is sent.
  std::chrono::milliseconds progressHeartbeat{std::chrono::seconds(10)};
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

  const Implementation& implementation() const;
  const ServerOptions& options() const;

  struct RegisteredTool {
    ToolDefinition definition;
    Json listEntry;
    RawToolHandler handler;
  };
  std::shared_ptr<const RegisteredTool> findTool(const std::string& name) const;
  Json toolListJson() const;

 private:
  friend class ServerSession;
  // All of the server, shared with its sessions: a session's thread may outlive the Server object
  // (one blocked writing to a peer that stopped reading is left behind when serving ends).
  struct State;
  std::shared_ptr<State> state_;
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

  // A notification to the client (tools send progress through ToolRequest::reportProgress).
  void sendNotification(const std::string& method, Json params);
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
  // Starts reading the client's lines on the session's threads; fails when no thread can be had.
  Status startReading();
  // Handles one line from the client; whatever it holds, it gets its answer or its error. A tool
  // call runs on this thread once another thread has taken over reading the transport: then the
  // result is false, and the caller reads no more.
  bool handleLine(const std::string& line);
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
  struct BatchReply;
  // Where the answer to one request goes: a line of its own, or its place in a batch's answer.
  struct ReplyTo {
    std::shared_ptr<BatchReply> batch;
    size_t slot = 0;
  };
  struct CallJob;
  // What handling a message gave at once: a response, nothing (notifications and responses), or
  // an accepted tool call, not started yet, that answers from the thread that runs it: whoever
  // handled the message starts it.
  struct Handled {
    std::optional<Json> response;
    std::shared_ptr<CallJob> call = nullptr;
  };
  struct InFlight {
    Context ctx;
    bool cancelledByClient = false;
  };

  // Reads and handles lines until the input ends or this thread takes up a tool call.
  void readLoop();
  // Starts readLoop on another of the session's threads; false when none is free at once.
  bool readOnAnotherThread();
  void send(const Json& message);
  void sendLine(const std::string& line);
  void sendLine(const AnswerLine& line);
  Handled handleMessage(const Json& msg, bool cut, const ReplyTo& reply);
  void handleBatch(const ReadMessage& read);
  Handled handleRequest(const Json& id, const std::string& method, const Json& params, const ReplyTo& reply);
  void handleNotification(const std::string& method, const Json& params);
  void handleResponse(const Json& message);
  Json handleInitialize(const Json& params);
  Handled handleSetLevel(const Json& id, const Json& params);
  Handled startToolCall(const Json& id, const Json& params, const ReplyTo& reply);
  // Queues an accepted call for a worker; one that no thread can run is answered at once.
  void queueToolCall(const std::shared_ptr<CallJob>& call);
  void runToolCall(CallJob& call);
  // Answers an accepted call that could not be started as a failed call.
  void refuseToolCall(CallJob& call, const std::string& why);
  // Ends a call with its outcome: its progress stops, and the answer goes out unless the client
  // cancelled the call.
  void finishToolCall(CallJob& call, ToolCallOutcome outcome);
  AnswerLine toolAnswerLine(const Json& id, const Server::RegisteredTool& tool, ToolCallOutcome outcome);
  // Sends a request's answer, or files it in its batch (nothing: a cancelled call, a notification).
  void deliver(const ReplyTo& reply, std::optional<AnswerLine> line, const Server::RegisteredTool* tool = nullptr,
               const Json& id = nullptr);
  // Sends a batch's answer once every element of it has answered.
  void finishBatch(BatchReply& batch);
  void keepAliveLoop();

  std::shared_ptr<Server::State> server_;
  std::shared_ptr<Transport> transport_;
  Context sessionCtx_;  // ends when the session closes; parent of every call's context

  mutable std::mutex mu_;  // guards the members below
  std::condition_variable closedCv_;
  Json initializeParams_;
  bool initialized_ = false;     // initialize was answered
  std::string protocolVersion_;  // the version it agreed on
  int logSeverity_ = -1;  // -1: the client has not chosen a level
  int64_t nextRequestId_ = 1;
  std::map<std::string, std::shared_ptr<Pending>> pending_;  // our requests, by id text
  std::map<std::string, InFlight> inFlight_;                 // the client's tool calls, by id text
  size_t callsRunning_ = 0;  // accepted tool calls that have not answered yet
  std::condition_variable callsCv_;
  bool closed_ = false;
  std::optional<Error> closeReason_;
  bool keepAliveStarted_ = false;

  HeartbeatScheduler heartbeats_;

  struct Workers;
  std::unique_ptr<Workers> workers_;
};

}  // namespace quenra::mcp
