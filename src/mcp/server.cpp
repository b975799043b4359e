/*
 * Runs JSON-RPC sessions that let a client list and call registered tools over a line-based
 * transport. The reading thread parses a line, dispatches it and answers simple requests itself;
 * for a single tool call it first passes the reading to another pool thread, then runs the
 * handler. Tool outcomes pass through finishToolCall and deliver, which write them out or put them
 * in a batch slot. Requests to the client travel the other way and wait in pending_ for the reader
 * to match the response. Closing comes before draining, cancelling and closing the output, and mu_
 * guards the session state that these threads share.
 */
#include "mcp/server.h"

#include <condition_variable>
#include <cstdint>
#include <thread>

#include "mcp/schema_validator.h"
#include "mcp/worker_pool.h"

namespace quenra::mcp {

// ---- Server --------------------------------------------------------------------------------

struct Server::State {
  State(Implementation i, ServerOptions o) : implementation(std::move(i)), options(std::move(o)) {}

  const Implementation implementation;
  const ServerOptions options;
  mutable std::mutex toolsMu;  // guards tools and toolList (registration happens before serving)
  std::map<std::string, std::shared_ptr<const RegisteredTool>> tools;
  mutable std::optional<Json> toolList;

  // Hands out shared ownership, so a call keeps its tool alive even if addTool replaces the entry
  // under that name while the handler runs.
  std::shared_ptr<const RegisteredTool> findTool(const std::string& name) const {
    std::lock_guard lock(toolsMu);
    auto it = tools.find(name);
    return it == tools.end() ? nullptr : it->second;
  }

  Json toolListJson() const {
    std::lock_guard lock(toolsMu);
    // Built at the first request and kept until addTool resets it. Both happen under toolsMu, so a
    // list built from the old tools cannot outlast a registration.
    if (!toolList) {
      Json list = Json::array();
      for (const auto& [name, tool] : tools) list.push_back(tool->listEntry);  // std::map: byte order
      toolList = Json{{"tools", std::move(list)}};
    }
    return *toolList;
  }
};

// The state is shared because sessions hold it too; they can outlive the Server object when a call
// overruns the shutdown grace.
Server::Server(Implementation implementation, ServerOptions options)
    : state_(std::make_shared<State>(std::move(implementation), std::move(options))) {}

const Implementation& Server::implementation() const { return state_->implementation; }
const ServerOptions& Server::options() const { return state_->options; }

void Server::addTool(ToolDefinition definition, RawToolHandler handler) {
  auto tool = std::make_shared<RegisteredTool>();
  // The list entry has to be made before the next line moves the definition away.
  tool->listEntry = toolDefinitionToJson(definition);
  tool->definition = std::move(definition);
  tool->handler = std::move(handler);
  std::lock_guard lock(state_->toolsMu);
  // A second tool with the same name replaces the first. The key can still be read here because
  // std::move is only a cast; the pointer is emptied inside the assignment, after the name was
  // used.
  state_->tools[tool->definition.name] = std::move(tool);
  state_->toolList.reset();
}

std::vector<ToolDefinition> Server::tools() const {
  std::lock_guard lock(state_->toolsMu);
  std::vector<ToolDefinition> out;
  for (const auto& [name, tool] : state_->tools) out.push_back(tool->definition);
  return out;
}

std::shared_ptr<const Server::RegisteredTool> Server::findTool(const std::string& name) const {
  return state_->findTool(name);
}

Json Server::toolListJson() const { return state_->toolListJson(); }

// Blocks until the session ends. The end of input returns success, while a stop or a failed
// keep-alive returns its reason as the error. A failed write closes without a reason and so takes
// the same path as the end of input.
Status Server::run(std::shared_ptr<Transport> transport, const Context& stop) {
  auto session = std::make_shared<ServerSession>(*this, transport);
  if (auto started = session->startReading(); !started) return started;
  auto stopWatch = stop.onCancel([session] { session->close(Error::canceled()); });
  // Waits on the background context because a stop works through the callback above: it closes the
  // session, which ends this wait and records the reason as well.
  session->waitClosed(Context::background());
  stopWatch.release();

  auto reason = session->closeReason();
  const auto& options = state_->options;
  if (!reason) {
    // The input ended: calls already under way may still finish and answer, for a while.
    session->waitCallsFinished(options.drainGrace);
  }
  // After the end of input this is the first cancellation, meant for calls that outlasted the
  // drain. When a reason was given, close asks for it too.
  session->cancelCalls();
  // The outcome is not needed: calls still running after the grace are left behind, and they hold
  // the session through their own shared pointers.
  session->waitCallsFinished(options.shutdownGrace);
  // From here on nothing waits on the peer: later writes, and writes waiting for their turn, fail.
  transport->closeOutput();
  if (reason) return fail(*reason);
  return {};
}

// ---- ToolRequest ---------------------------------------------------------------------------

ToolRequest::ToolRequest(Context c, Json p, std::shared_ptr<ServerSession> s)
    : ctx(std::move(c)), params(std::move(p)), session(std::move(s)) {
  // Progress needs both a session to send through and a token from the client. Without either,
  // progress stays null and reportProgress does nothing.
  auto token = progressToken();
  if (!session || !token) return;
  // The channel holds the session weakly. It is also handed to the session's heartbeats, so a
  // strong pointer could make the session keep itself alive.
  progress = std::make_shared<ProgressChannel>(*token, [weak = std::weak_ptr<ServerSession>(session)](Json params) {
    if (auto live = weak.lock()) live->sendNotification("notifications/progress", std::move(params));
  });
}

// Returns the token just as the client sent it, whatever its JSON type. A null token counts as
// absent.
std::optional<Json> ToolRequest::progressToken() const {
  auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return std::nullopt;
  auto token = meta->find("progressToken");
  if (token == meta->end() || token->is_null()) return std::nullopt;
  return *token;
}

void ToolRequest::reportProgress(double value, std::optional<double> total, std::optional<std::string> message) const {
  if (progress) progress->report(value, total, std::move(message));
}

// ---- ServerSession -------------------------------------------------------------------------

struct ServerSession::Pending {
  // Guards response and failure. At most one of them gets set: handleResponse erases the entry
  // from pending_ and close swaps the whole map out, both under mu_, so only one of the two can
  // reach a given Pending.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Json> response;  // the whole response message
  std::optional<Error> failure;
};

// The answers to one batch, sent together as one array once every request of it has answered.
struct ServerSession::BatchReply {
  // Slots stand in the order of the batch's elements, so the answers keep that order however the
  // calls finish.
  struct Slot {
    bool filled = false;
    std::optional<std::string> line;  // the answer, written out; nothing for a notification
    std::optional<std::string> smallerResultHint;  // for a tool result: its tool's hint, and the id
    Json id;
  };
  std::mutex mu;  // guards the members below
  std::vector<Slot> slots;
  // Starts at the number of elements, and deliver lowers it by one for each. Notifications count
  // as well, with an empty line, or the batch would never complete.
  size_t unfilled = 0;
  bool sealed = false;    // every element has been handled (their answers may still be on the way)
  // Several threads may call finishBatch once the batch is complete; this flag lets just one of
  // them send.
  bool answered = false;  // the answer went out
};

struct ServerSession::Workers {
  // The tool calls' threads, and the one that reads the client's lines at any time. A thread that
  // answered a call looks out for the next one a little longer than a client takes to send it.
  WorkerPool pool{std::chrono::seconds(30), WorkerPool::kDefaultMaxThreads + 1, std::chrono::microseconds(250)};
};

// A tool call that was accepted and registered, ready for whichever thread runs it.
struct ServerSession::CallJob {
  // A copy, because the parsed message it came from may be gone while a queued call still waits or
  // runs.
  Json id;
  std::shared_ptr<const Server::RegisteredTool> tool;
  ToolRequest request;
  ReplyTo reply;
};

namespace {

// The dumped form keeps types apart: the string id "7" gives a key with quotes and the number 7
// one without, so they never collide in the maps.
std::string idKey(const Json& id) { return dumpJson(id); }

// Null, booleans, fractions and even integral floats such as 1.0 are refused as ids.
bool isValidId(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

// Clients write integers; some write them as 5.0. Integral floats become integers so that they
// decode into integer fields, while large integers keep every digit.
void normalizeNumbers(Json& v) {
  // Works in place and recursively: 5.0 becomes 5, 5.5 stays as it is, and [1.0, {"a": 2.0}]
  // becomes [1, {"a": 2}]. Values that were parsed as integers are not touched and so never pass
  // through a double.
  if (v.is_number_float()) {
    double d = v.get<double>();
    // the range check comes first: converting an out-of-range double to an integer is undefined
    if (d > -9007199254740992.0 && d < 9007199254740992.0 && d == static_cast<double>(static_cast<int64_t>(d))) {
      v = static_cast<int64_t>(d);
    }
  } else if (v.is_array() || v.is_object()) {
    for (auto& item : v) normalizeNumbers(item);
  }
}

Json resultMessage(const Json& id, Json result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

Json errorMessage(const Json* id, int code, const std::string& message) {
  Json msg = {{"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", message}}}};
  if (id != nullptr) msg["id"] = *id;  // an id we could not read stays out, never null
  return msg;
}

// "ping" is missing because handleRequest answers it before asking here. A name added here also
// needs its own branch in handleRequest, where whatever is left at the end goes to handleSetLevel.
bool isKnownMethod(const std::string& method) {
  return method == "initialize" || method == "tools/list" || method == "tools/call" || method == "logging/setLevel";
}

std::string nestedTooDeep() { return "nested deeper than " + std::to_string(kMaxNestingDepth) + " levels"; }

// The answer that stands in for a tool result too large to send.
std::string tooLargeLine(const Json& id, const std::string& hint, size_t size, size_t limit) {
  // The notice is sent as a tool result marked by errorText, not as a protocol error, so the
  // advice arrives where the caller of the tool expects its output.
  std::string advice = hint.empty() ? "ask for less" : "ask for less with " + hint;
  auto err = Error::kinded(ErrorKind::Validation, "the result is too large to send: " + std::to_string(size) +
                                                      " bytes, over the reply limit of " + std::to_string(limit) +
                                                      " bytes; " + advice);
  return dumpJson(resultMessage(id, CallToolResult::errorText(err.text()).toJson()));
}

}  // namespace

ServerSession::ServerSession(Server& server, std::shared_ptr<Transport> transport)
    : server_(server.state_),
      transport_(std::move(transport)),
      sessionCtx_(Context::background().withCancel()),
      heartbeats_(server.state_->options.progressHeartbeat),
      workers_(std::make_unique<Workers>()) {}

// Contexts of tool calls derive from sessionCtx_, so copies that outlive the session are cancelled
// with it.
ServerSession::~ServerSession() { sessionCtx_.cancel(); }

Json ServerSession::initializeParams() const {
  std::lock_guard lock(mu_);
  return initializeParams_;
}

// An elicitation capability that names no mode counts as form support: {} and {"form": {}} give
// true, {"url": {}} gives false, and naming both gives true. Before initialize has stored an
// object the answer is false.
bool ServerSession::clientSupportsFormElicitation() const {
  std::lock_guard lock(mu_);
  if (!initializeParams_.is_object()) return false;
  auto caps = initializeParams_.find("capabilities");
  if (caps == initializeParams_.end() || !caps->is_object()) return false;
  auto elicitation = caps->find("elicitation");
  if (elicitation == caps->end() || !elicitation->is_object()) return false;
  return elicitation->contains("form") || !elicitation->contains("url");
}

void ServerSession::send(const Json& message) { sendLine(dumpJson(message)); }

// A write that fails ends the session without a reason, since nobody is left to read further
// answers.
void ServerSession::sendLine(const std::string& line) {
  if (!transport_->writeLine(line)) close(std::nullopt);
}

void ServerSession::sendLine(const AnswerLine& line) {
  if (!transport_->writeLineParts(line.pieces)) close(std::nullopt);
}

void ServerSession::sendNotification(const std::string& method, Json params) {
  send(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

Status ServerSession::startReading() {
  if (!readOnAnotherThread()) return fail(Error::plain("start the reader: no thread is available"));
  return {};
}

bool ServerSession::readOnAnotherThread() {
  // The reading holds everything it uses, so it can be left behind when serving ends while it is
  // blocked: in a read that nothing can interrupt, or in a write to a peer that stopped reading.
  try {
    // The task owns the session through self, so the session lives at least as long as a thread is
    // reading. A false result and an exception mean the same to the callers: this thread has to go
    // on without help.
    return workers_->pool.startNow([self = shared_from_this()] { self->readLoop(); });
  } catch (const std::exception&) {
    return false;
  }
}

void ServerSession::readLoop() {
  while (auto line = transport_->readLine()) {
    if (closed()) return;  // no line is handled once the session is closed
    // False means another thread has taken over the reading. Leaving without close is essential
    // here, as the session goes on.
    if (!handleLine(*line)) return;
  }
  // Reached when the transport has no further line. Giving no reason lets run drain the calls
  // under way instead of cancelling them at once.
  close(std::nullopt);
}

// Returns whether the calling thread should read the next line. Only one thread reads at a time,
// so messages are handled in the order they arrive even though tool calls overlap.
bool ServerSession::handleLine(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return true;  // blank lines carry nothing
  ReadMessage read = readMessageLine(line, kMaxNestingDepth);
  if (!read.valid) {
    send(errorMessage(nullptr, kParseError, "parse error: invalid JSON"));
    return true;
  }
  if (read.value.is_array()) {
    handleBatch(read);
    return true;
  }
  // An empty ReplyTo carries no batch, so the answer of a call started here is written straight to
  // the transport.
  Handled handled = handleMessage(read.value, read.cut, ReplyTo{});
  if (handled.response) send(*handled.response);
  if (!handled.call) return true;
  // The thread that read the call runs it once another thread reads on: a worker woken for it
  // would take longer to start than many calls take to run. With no thread free this one reads on.
  if (!readOnAnotherThread()) {
    queueToolCall(handled.call);
    return true;
  }
  runToolCall(*handled.call);
  // The new reader is already running; returning true would put two threads on the transport's
  // input.
  return false;
}

// Checks the envelope before anything acts on the message, and returns either a response to send,
// a registered call to run, or neither. The id is settled first so that later errors can carry it
// whenever it was readable.
ServerSession::Handled ServerSession::handleMessage(const Json& msg, bool cut, const ReplyTo& reply) {
  if (!msg.is_object()) return {errorMessage(nullptr, kInvalidRequest, "invalid request: not a JSON object")};
  auto idIt = msg.find("id");
  const Json* id = (idIt != msg.end() && isValidId(*idIt)) ? &*idIt : nullptr;
  auto version = msg.find("jsonrpc");
  if (version == msg.end() || *version != "2.0") {
    return {errorMessage(id, kInvalidRequest, "invalid request: \"jsonrpc\" must be \"2.0\"")};
  }
  auto method = msg.find("method");
  if (method == msg.end()) {
    if (msg.contains("result") || msg.contains("error")) {
      // A response is never answered, not even one whose id we cannot read (a client's error
      // about a message it could not parse carries a null id).
      if (id == nullptr) return {};
      // The waiting request gets an error in place of the cut content. Dropping the response would
      // leave it waiting until its timeout, or without end if it has none.
      if (cut) {
        handleResponse(errorMessage(id, kInvalidRequest, "invalid response: " + nestedTooDeep()));
      } else {
        handleResponse(msg);
      }
      return {};
    }
    return {errorMessage(id, kInvalidRequest, "invalid request: missing \"method\"")};
  }
  if (!method->is_string()) return {errorMessage(id, kInvalidRequest, "invalid request: \"method\" must be a string")};
  // An id that is present but unusable, such as null or 1.5, must be refused here; further down a
  // null pointer means that the message is a notification, which would be swallowed silently.
  if (idIt != msg.end() && id == nullptr) {
    return {errorMessage(nullptr, kInvalidRequest, "invalid request: \"id\" must be a string or an integer")};
  }
  if (cut) {
    if (id == nullptr) return {};  // a notification is never answered
    return {errorMessage(id, kInvalidRequest, "invalid request: " + nestedTooDeep())};
  }
  // Static, so that the params reference below stays valid when the message has no params of its
  // own.
  static const Json kNoParams = Json::object();
  auto paramsIt = msg.find("params");
  const Json& params = paramsIt == msg.end() || paramsIt->is_null() ? kNoParams : *paramsIt;
  if (!params.is_object()) {
    if (id != nullptr) return {errorMessage(id, kInvalidParams, "invalid params: \"params\" must be an object")};
    return {};
  }
  if (id == nullptr) {
    handleNotification(method->get<std::string>(), params);
    return {};
  }
  return handleRequest(*id, method->get<std::string>(), params, reply);
}

void ServerSession::handleBatch(const ReadMessage& read) {
  const Json& elements = read.value;
  if (elements.empty()) return send(errorMessage(nullptr, kInvalidRequest, "invalid request: empty batch"));
  {
    std::lock_guard lock(mu_);
    // Only one revision asks servers to take batches; later ones dropped them.
    if (!initialized_ || protocolVersion_ != kBatchProtocolVersion) {
      return send(errorMessage(nullptr, kInvalidRequest, "invalid request: batches are not supported"));
    }
  }
  auto batch = std::make_shared<BatchReply>();
  // The slots and the count must be complete before the first call is queued, because a worker may
  // deliver its answer while this loop is still running.
  batch->slots.resize(elements.size());
  batch->unfilled = elements.size();
  for (size_t i = 0; i < elements.size(); ++i) {
    bool cut = i < read.cutElements.size() && read.cutElements[i];
    Handled handled = handleMessage(elements[i], cut, ReplyTo{batch, i});
    if (handled.call) {
      // Batch calls are queued and not run here, since this thread still has the remaining
      // elements to handle and then the next line to read. A call that cannot be queued is
      // refused, which fills its slot too.
      queueToolCall(handled.call);
      continue;
    }
    std::optional<AnswerLine> line;
    if (handled.response) line = AnswerLine{{dumpJson(*handled.response)}};
    deliver(ReplyTo{batch, i}, std::move(line));
  }
  {
    std::lock_guard lock(batch->mu);
    batch->sealed = true;
  }
  // Needed even when all slots are filled: a deliver that ran before sealing returned from
  // finishBatch without sending, which is the usual case when the last element is answered
  // directly.
  finishBatch(*batch);
}

// Sends a lone answer at once, or stores a batch answer in its slot. An empty line means no
// answer, but still fills the slot. The tool is passed only for real tool results; its hint marks
// the slot as one that finishBatch may shorten.
void ServerSession::deliver(const ReplyTo& reply, std::optional<AnswerLine> line, const Server::RegisteredTool* tool,
                            const Json& id) {
  if (!reply.batch) {
    if (line) sendLine(*line);
    return;
  }
  // Joined before the lock is taken, so a long answer does not hold up others of the same batch.
  std::optional<std::string> joined;
  if (line) joined = std::move(*line).joined();
  {
    std::lock_guard lock(reply.batch->mu);
    auto& slot = reply.batch->slots.at(reply.slot);
    slot.filled = true;
    slot.line = std::move(joined);
    if (tool != nullptr) slot.smallerResultHint = tool->definition.smallerResultHint;
    slot.id = id;
    --reply.batch->unfilled;
  }
  finishBatch(*reply.batch);
}

void ServerSession::finishBatch(BatchReply& batch) {
  std::vector<BatchReply::Slot> slots;
  {
    std::lock_guard lock(batch.mu);
    if (!batch.sealed || batch.unfilled > 0 || batch.answered) return;
    batch.answered = true;
    // Taking the slots out lets the sizing and writing below run without the lock.
    slots.swap(batch.slots);
  }
  // Together the answers must fit the reply limit too: the largest tool results give way first.
  size_t limit = server_->options.maxReplyBytes;
  auto total = [&] {
    // Counts the exact length of the array: each line plus one byte for the bracket or comma
    // before it, and one for the closing bracket. Lines of 10 and 20 bytes give 1 + 11 + 21 = 33.
    size_t sum = 1;
    for (const auto& s : slots) sum += s.line ? s.line->size() + 1 : 0;
    return sum;
  };
  // With a limit of 1000 and results of 700 and 600 bytes the total is 1303, so the 700 gives way;
  // if its notice takes 250 bytes the new total is 853 and the loop ends. Resetting the hint keeps
  // a slot from being picked twice, so the loop terminates. Once no tool result is left to
  // shorten, the batch goes out at its remaining size.
  for (size_t size = total(); size > limit; size = total()) {
    BatchReply::Slot* largest = nullptr;
    for (auto& s : slots) {
      if (s.smallerResultHint && s.line && (!largest || s.line->size() > largest->line->size())) largest = &s;
    }
    if (largest == nullptr) break;
    largest->line = tooLargeLine(largest->id, *largest->smallerResultHint, size, limit);
    largest->smallerResultHint.reset();
  }
  std::string out;
  for (const auto& s : slots) {
    if (!s.line) continue;
    out += out.empty() ? '[' : ',';
    out += *s.line;
  }
  if (out.empty()) return;  // nothing but notifications and responses, or not complete yet
  out += ']';
  sendLine(out);
}

ServerSession::Handled ServerSession::handleRequest(const Json& id, const std::string& method, const Json& params,
                                                    const ReplyTo& reply) {
  if (method == "ping") return {resultMessage(id, Json::object())};
  // Unknown methods are answered the same before and after initialize: clients probe with them.
  if (!isKnownMethod(method)) return {errorMessage(&id, kMethodNotFound, "method not found: " + method)};
  // Copied under the lock and then used without it, because the branches below lock mu_
  // themselves.
  bool initialized;
  {
    std::lock_guard lock(mu_);
    initialized = initialized_;
  }
  if (method == "initialize") {
    if (initialized) return {errorMessage(&id, kInvalidRequest, "invalid request: the session is already initialized")};
    return {resultMessage(id, handleInitialize(params))};
  }
  if (!initialized) return {errorMessage(&id, kInvalidRequest, "invalid request: \"initialize\" must come first")};
  if (method == "tools/call") return startToolCall(id, params, reply);
  if (method == "tools/list") return {resultMessage(id, server_->toolListJson())};
  return handleSetLevel(id, params);
}

// Agrees to the requested version if it is in the supported list, otherwise offers the first entry
// of that list; a missing or non-string version gets the same offer.
Json ServerSession::handleInitialize(const Json& params) {
  std::string version(kSupportedProtocolVersions[0]);
  if (auto requested = params.find("protocolVersion"); requested != params.end() && requested->is_string()) {
    for (auto v : kSupportedProtocolVersions) {
      if (v == requested->get<std::string>()) version = v;
    }
  }
  {
    std::lock_guard lock(mu_);
    // Kept for later questions about the client's capabilities; the version stored below decides
    // whether batches are taken.
    initializeParams_ = params;
    initialized_ = true;
    protocolVersion_ = version;
  }
  const auto& impl = server_->implementation;
  Json info = {{"name", impl.name}, {"version", impl.version}};
  if (!impl.title.empty()) info["title"] = impl.title;
  Json result = {{"protocolVersion", version},
                 {"capabilities", {{"logging", Json::object()}, {"tools", Json::object()}}},
                 {"serverInfo", std::move(info)}};
  if (!server_->options.instructions.empty()) result["instructions"] = server_->options.instructions;
  return result;
}

ServerSession::Handled ServerSession::handleSetLevel(const Json& id, const Json& params) {
  auto level = params.find("level");
  // A missing level, one that is not a string and an unknown name all end up negative and share
  // one error. The stored severity is therefore never negative once a level was set.
  int severity = (level != params.end() && level->is_string()) ? logLevelSeverity(level->get<std::string>()) : -1;
  if (severity < 0) return {errorMessage(&id, kInvalidParams, "invalid params: unknown log level")};
  {
    std::lock_guard lock(mu_);
    logSeverity_ = severity;
  }
  return {resultMessage(id, Json::object())};
}

void ServerSession::handleNotification(const std::string& method, const Json& params) {
  if (method == "notifications/initialized") return startKeepAlive();
  if (method == "notifications/cancelled") {
    auto requestId = params.find("requestId");
    if (requestId == params.end()) return;
    std::optional<Context> target;
    {
      std::lock_guard lock(mu_);
      auto it = inFlight_.find(idKey(*requestId));
      if (it == inFlight_.end()) return;
      // Set under the same lock as the lookup: either the call has already left inFlight_ and its
      // answer stands, or finishToolCall will see the mark and send none.
      it->second.cancelledByClient = true;
      target = it->second.ctx;
    }
    // Cancelled after mu_ is released, because callbacks on the context may need that mutex.
    target->cancel();
  }
  // Other notifications need no action.
}

// The message must have an id, which handleMessage has checked. Erasing the entry makes a second
// response with the same id go unnoticed.
void ServerSession::handleResponse(const Json& message) {
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(idKey(message["id"]));
    if (it == pending_.end()) return;  // late answer to a request that gave up waiting
    pending = it->second;
    pending_.erase(it);
  }
  std::lock_guard lock(pending->mu);
  pending->response = message;
  pending->cv.notify_all();
}

// Looks the tool up and registers the call, but leaves running it to the caller. Once a call is
// returned, it has to reach finishToolCall, which undoes the registration and the count.
ServerSession::Handled ServerSession::startToolCall(const Json& id, const Json& params, const ReplyTo& reply) {
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    return {errorMessage(&id, kInvalidParams, "invalid params: missing tool name")};
  }
  auto tool = server_->findTool(name->get<std::string>());
  if (!tool) return {errorMessage(&id, kInvalidParams, "unknown tool " + dumpJson(*name))};
  // The call's context is a child of the session's, so cancelCalls reaches it, while a client's
  // cancellation of one call leaves the others alone.
  auto call = std::make_shared<CallJob>(
      CallJob{id, std::move(tool), ToolRequest{sessionCtx_.withCancel(), params, shared_from_this()}, reply});
  std::string key = idKey(id);
  {
    std::lock_guard lock(mu_);
    // No answer can matter after closing, and a call started now could slip past the shutdown's
    // waiting.
    if (closed_) return {};
    if (inFlight_.count(key) != 0) {
      // Answering would make two answers with one id, and the first call's would be lost.
      return {errorMessage(&id, kInvalidRequest, "invalid request: id " + key + " is in use by a call under way")};
    }
    // Registered before the next line can be read, so a cancellation that follows directly finds
    // the call.
    inFlight_.emplace(key, InFlight{call->request.ctx, false});
    ++callsRunning_;
  }
  if (call->request.progress) heartbeats_.add(call->request.progress, call->tool->definition.heartbeat);
  return {std::nullopt, std::move(call)};
}

void ServerSession::queueToolCall(const std::shared_ptr<CallJob>& call) {
  bool queued = false;
  try {
    queued = workers_->pool.submit([self = shared_from_this(), call] { self->runToolCall(*call); });
  } catch (const std::exception& e) {
    return refuseToolCall(*call, e.what());
  }
  if (!queued) refuseToolCall(*call, "no thread is available");
}

void ServerSession::refuseToolCall(CallJob& call, const std::string& why) {
  // Going through the normal finish frees the id, lowers the count and fills any batch slot, just
  // as for a call that ran.
  finishToolCall(call, CallToolResult::errorText("the call could not be started: " + why));
}

void ServerSession::runToolCall(CallJob& call) {
  ToolRequest& request = call.request;
  // Missing and null arguments reach the handler as an empty object. They are copied, so
  // normalizing leaves the request's own params unchanged.
  Json arguments = Json::object();
  if (auto args = request.params.find("arguments"); args != request.params.end() && !args->is_null()) {
    arguments = *args;
  }
  normalizeNumbers(arguments);
  ToolCallOutcome outcome;
  // An exception must not escape: finishToolCall would be skipped, leaving the id in use, the
  // client without an answer and callsRunning_ above zero.
  try {
    outcome = call.tool->handler(request, std::move(arguments));
  } catch (const std::exception& e) {
    outcome = ProtocolError{kInternalError, std::string("internal error: ") + e.what()};
  } catch (...) {
    outcome = ProtocolError{kInternalError, "internal error"};
  }
  finishToolCall(call, std::move(outcome));
}

// The order matters: progress stops, the id is released, the answer is delivered, and only then
// does the call stop counting as running.
void ServerSession::finishToolCall(CallJob& call, ToolCallOutcome outcome) {
  ToolRequest& request = call.request;
  if (request.progress) {
    // No progress may follow the answer.
    heartbeats_.remove(request.progress.get());
    request.progress->finish();
  }
  bool answer = true;
  {
    std::lock_guard lock(mu_);
    auto it = inFlight_.find(idKey(call.id));
    if (it != inFlight_.end()) {
      answer = !it->second.cancelledByClient;  // a cancelled request gets no response
      inFlight_.erase(it);
    }
  }
  request.ctx.cancel();  // releases the call's context node and anything waiting on it
  if (answer) {
    // Read before the outcome is moved into toolAnswerLine. Protocol errors pass a null tool
    // below, so a batch never replaces them with a size notice.
    bool isResult = std::holds_alternative<CallToolResult>(outcome);
    AnswerLine line = toolAnswerLine(call.id, *call.tool, std::move(outcome));
    deliver(call.reply, std::move(line), isResult ? call.tool.get() : nullptr, call.id);
  } else {
    // For a lone call this does nothing; in a batch it still fills the slot, so the other answers
    // are not held back by a cancelled one.
    deliver(call.reply, std::nullopt);
  }
  {
    std::lock_guard lock(mu_);
    // Lowered only after delivery, so waitCallsFinished covers writing the answer and run does not
    // close the output under it.
    --callsRunning_;
  }
  callsCv_.notify_all();
}

// Three outcomes lead to other lines than the result itself: a protocol error, a result that
// writeResultLine rejected, and one over the limit, for which only the size comes back.
AnswerLine ServerSession::toolAnswerLine(const Json& id, const Server::RegisteredTool& tool, ToolCallOutcome outcome) {
  if (auto* err = std::get_if<ProtocolError>(&outcome)) {
    return AnswerLine{{dumpJson(errorMessage(&id, err->code, err->message))}};
  }
  // The limit is checked on the bytes as they are written: an answer over it is never held whole.
  const size_t limit = server_->options.maxReplyBytes;
  WrittenResult written = writeResultLine(id, std::move(std::get<CallToolResult>(outcome)), limit);
  if (written.rejected) {
    return AnswerLine{{dumpJson(errorMessage(&id, kInternalError, "validating tool output: " + *written.rejected))}};
  }
  if (!written.line) return AnswerLine{{tooLargeLine(id, tool.definition.smallerResultHint, written.size, limit)}};
  return std::move(*written.line);
}

void ServerSession::log(std::string_view level, std::string_view logger, const Json& data) {
  int severity = logLevelSeverity(level);
  {
    std::lock_guard lock(mu_);
    // A negative session severity sends nothing at all. An unknown level has a negative severity
    // itself and is dropped by the second test.
    if (logSeverity_ < 0 || severity < logSeverity_) return;
  }
  Json params = {{"level", std::string(level)}, {"data", data}};
  if (!logger.empty()) params["logger"] = std::string(logger);
  sendNotification("notifications/message", std::move(params));
}

// Sends a request to the client and blocks until a response, the timeout, the caller's
// cancellation or the session's end. The response comes in through the reading thread, so that
// thread must not be the one waiting here.
Result<Json> ServerSession::request(const Context& ctx, const std::string& method, Json params,
                                    std::optional<std::chrono::milliseconds> timeout) {
  auto pending = std::make_shared<Pending>();
  Json id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(Error::plain("connection closed"));
    id = nextRequestId_++;
    // Entered before the request is sent, or a quick response would find no entry and be dropped.
    pending_[idKey(id)] = pending;
  }
  auto forget = [&] {
    std::lock_guard lock(mu_);
    pending_.erase(idKey(id));
  };
  // Always a derived context, so the session's end can cancel this wait without cancelling the
  // caller's own context.
  Context waitCtx = timeout ? ctx.withTimeout(*timeout) : ctx.withCancel();
  auto sessionEnd = sessionCtx_.onCancel([waitCtx] { waitCtx.cancel(); });
  auto wake = waitCtx.onCancel([pending] {
    // Taking the mutex keeps the wake-up from falling between the waiter's check of its condition
    // and its going to sleep, where it would be lost.
    std::lock_guard lock(pending->mu);
    pending->cv.notify_all();
  });
  send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});

  std::unique_lock lock(pending->mu);
  pending->cv.wait(lock, [&] { return pending->response || pending->failure || waitCtx.done(); });
  if (pending->failure) return fail(*pending->failure);
  // Tested before the reason for waking, so a response that arrived just as the time ran out is
  // still used.
  if (!pending->response) {
    // Released first so that forget does not take mu_ while pending->mu is held.
    lock.unlock();
    forget();
    auto why = *waitCtx.err();
    // A deadline with the caller's context still open is this request's own timeout. Otherwise the
    // caller's error is preferred, and the wait's own is used when only the session ended.
    if (why.is(Sentinel::DeadlineExceeded) && !ctx.done()) {
      return fail(Error::wrapf("request " + method + " timed out", why));
    }
    return fail(Error::wrapf("request " + method + " abandoned", ctx.err().value_or(why)));
  }
  Json response = std::move(*pending->response);
  if (auto e = response.find("error"); e != response.end()) {
    // Tolerates malformed errors: without a message string the whole error value is shown, and
    // without an integer code the code is 0.
    std::string message = e->is_object() && e->contains("message") && (*e)["message"].is_string()
                              ? (*e)["message"].get<std::string>()
                              : dumpJson(*e);
    int code = e->is_object() && e->contains("code") && (*e)["code"].is_number_integer() ? (*e)["code"].get<int>() : 0;
    return fail(Error::plain("calling \"" + method + "\": " + message + " (code " + std::to_string(code) + ")"));
  }
  return response.value("result", Json::object());
}

// Any result counts as alive and its content is ignored, but an error response counts as a
// failure.
Status ServerSession::ping(const Context& ctx, std::chrono::milliseconds timeout) {
  auto r = request(ctx, "ping", Json::object(), timeout);
  if (!r) return fail(r.error());
  return {};
}

Result<ElicitResult> ServerSession::elicit(const Context& ctx, const std::string& message,
                                           const Json& requestedSchema) {
  if (!clientSupportsFormElicitation()) {
    return fail(Error::plain("client does not support form elicitation"));
  }
  Json params = {{"mode", "form"}, {"message", message}, {"requestedSchema", requestedSchema}};
  // No timeout, since a person may take any time to answer; the caller's context and the session's
  // end still stop the wait.
  auto response = request(ctx, "elicitation/create", std::move(params), std::nullopt);
  if (!response) return fail(response.error());
  ElicitResult out;
  auto action = response->find("action");
  if (action == response->end() || !action->is_string()) {
    return fail(Error::plain("elicitation result has no action"));
  }
  // Another action than accept, decline or cancel goes to the caller, which decides what it means.
  out.action = action->get<std::string>();
  if (auto content = response->find("content"); content != response->end() && !content->is_null()) {
    out.content = *content;
  }
  if (out.action == "accept") {
    // Defaults go in before validation, so a required top-level property that has a default may be
    // left out. Accepting without content is checked as an empty object. For other actions the
    // content is passed on unchecked.
    Json content = out.content.value_or(Json::object());
    applySchemaDefaults(requestedSchema, content);
    if (auto reason = validateAgainstSchema(requestedSchema, content)) {
      return fail(Error::plain("elicitation result content does not match requested schema: " + *reason));
    }
    out.content = std::move(content);
  }
  return out;
}

// Only the first close takes effect, and its reason is the one run reports; later ones return at
// once.
void ServerSession::close(std::optional<Error> reason) {
  std::map<std::string, std::shared_ptr<Pending>> pending;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    closeReason_ = std::move(reason);
    // Taken under the same lock that sets closed_. request checks that flag before adding an
    // entry, so none can be added afterwards and left waiting.
    pending.swap(pending_);
  }
  closedCv_.notify_all();
  // Requests to the client can no longer be answered.
  for (auto& [id, p] : pending) {
    std::lock_guard lock(p->mu);
    p->failure = Error::plain("connection closed");
    p->cv.notify_all();
  }
  if (closeReason()) cancelCalls();  // stopped, not just out of input: stop the calls at once
}

void ServerSession::cancelCalls() {
  sessionCtx_.cancel();
  heartbeats_.stop();  // calls that outlive the session send nothing more
}

bool ServerSession::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::optional<Error> ServerSession::closeReason() const {
  std::lock_guard lock(mu_);
  return closeReason_;
}

void ServerSession::waitClosed(const Context& ctx) {
  auto wake = ctx.onCancel([this] {
    // Holding mu_ for the notification keeps it from being missed between the waiter's check and
    // its sleep.
    std::lock_guard lock(mu_);
    closedCv_.notify_all();
  });
  std::unique_lock lock(mu_);
  closedCv_.wait(lock, [&] { return closed_ || ctx.done(); });
}

// Returns false if calls are still running when the time is up.
bool ServerSession::waitCallsFinished(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return callsCv_.wait_for(lock, timeout, [&] { return callsRunning_ == 0; });
}

void ServerSession::startKeepAlive() {
  auto interval = server_->options.keepAlive;
  {
    std::lock_guard lock(mu_);
    // A repeated "notifications/initialized" must not start a second loop, and an interval of zero
    // or less turns keep-alive off.
    if (keepAliveStarted_ || interval.count() <= 0 || closed_) return;
    keepAliveStarted_ = true;
  }
  // The detached thread owns the session through self, so the session cannot be destroyed before
  // cancelCalls ends the loop.
  std::thread([self = shared_from_this()] { self->keepAliveLoop(); }).detach();
}

void ServerSession::keepAliveLoop() {
  auto interval = server_->options.keepAlive;
  while (!sessionCtx_.waitFor(interval)) {
    // Half the interval bounds the wait: at 30 seconds a ping fails after 15, so a silent client
    // is noticed about 45 seconds after its last answered ping.
    auto status = ping(sessionCtx_, interval / 2);
    // Closing makes an outstanding ping fail as well, and that is no keep-alive failure.
    if (!status && !closed()) {
      close(Error::wrapf("keep-alive ping failed", status.error()));
      return;
    }
  }
}

}  // namespace quenra::mcp
