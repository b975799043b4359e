/*
 * Runs one provider request on a thread of its own that writes the answer into a pipe, while the
 * caller's thread decodes events from the other end. startTurn blocks in begin() until status and
 * content type are known, and hands out only a stream that passes both checks. From then on recv()
 * pulls events on demand, passes them to the provider's turn decoder and queues the chunks they
 * yield. A failure or the end is remembered, so later calls repeat it. The free functions below
 * help provider clients with error texts, URLs and JSON.
 */
#include "ai/turn_stream.h"

#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "ai/body_pipe.h"
#include "core/format.h"
#include "core/utf8.h"
#include "net/url.h"

namespace quenra::ai {

namespace {

constexpr std::size_t kShortTextBytes = 2000;

class HttpChunkStream final : public ChunkStream {
 public:
  // The turn gets a child context, so close() can cancel the transfer without ending the caller's
  // context. The callback holds its own copies of the pipe and context and never touches this
  // object.
  HttpChunkStream(const Context& parent, std::shared_ptr<net::HttpClient> client, TurnSetup setup)
      : setup_(std::move(setup)),
        client_(std::move(client)),
        ctx_(parent.withCancel()),
        pipe_(std::make_shared<BodyPipe>()) {
    // Cancelling the turn wakes a reader that waits for the body at once.
    cancelled_ = ctx_.onCancel([pipe = pipe_, ctx = ctx_] { pipe->abort(ctx.err().value_or(Error::canceled())); });
  }

  // close() joins the producer, which works on members of this object, before any of them is
  // destroyed. A std::thread that is still joinable when destroyed would end the program.
  ~HttpChunkStream() override {
    close();
    cancelled_.release();
  }

  Status begin() {
    try {
      producer_ = std::thread([this] {
        net::StreamResult r = client_->stream(ctx_, setup_.request, *pipe_);
        pipe_->finish(r.error);
      });
    } catch (const std::system_error& e) {
      return fail(Error::kinded(ErrorKind::API, setup_.provider + ": could not start the stream: " + e.what()));
    }
    auto head = pipe_->waitHead();
    if (!head) return fail(Error::kinded(ErrorKind::HTTP, setup_.provider + " request failed", head.error()));
    // The body is read here only to put the provider's own explanation into the error. A 302 that
    // arrives here fails like a 404 or 500.
    if (head->status < 200 || head->status > 299) return fail(statusError(head->status, readErrorBody()));
    std::string contentType = head->header("Content-Type");
    // The decoder receives the pipe by reference; pipe_ is declared before decoder_ and is
    // therefore destroyed after it.
    decoder_ = setup_.decoderFor(contentType, *pipe_);
    if (!decoder_) {
      return fail(Error::kinded(ErrorKind::API, strprintf("%s answered with content type %s instead of an event stream",
                                                          setup_.provider.c_str(), quote(contentType).c_str())));
    }
    return {};
  }

  // Queued chunks go out before the end is reported: if the last event yields two chunks and
  // completes the answer, two calls return them and the third returns nullopt. An event that
  // yields nothing just sends the loop round again.
  Result<std::optional<Message>> recv() override {
    for (;;) {
      if (failure_) return fail(*failure_);
      if (!pending_.empty()) {
        Message chunk = std::move(pending_.front());
        pending_.pop_front();
        return std::optional<Message>(std::move(chunk));
      }
      if (finished_) return std::optional<Message>();
      readEvent();
    }
  }

  // Closing the pipe and cancelling the context come before the join, so the producer is told to
  // stop before anyone waits for it. The lock is held through the join: a second caller returns
  // only once the producer has ended.
  void close() override {
    std::lock_guard lock(closeMu_);
    if (closed_) return;
    closed_ = true;
    pipe_->close();
    ctx_.cancel();
    if (producer_.joinable()) producer_.join();
  }

 private:
  // Decodes one event (or the end of the body) into pending chunks, completion or failure.
  void readEvent() {
    if (decoder_->next()) {
      std::vector<Message> chunks;
      auto complete = handleEvent(chunks);
      if (!complete) {
        // Chunks the event appended before it failed are dropped with the local vector; those of
        // earlier events have already been handed out.
        failure_ = scrub(complete.error());
        pipe_->close();
        return;
      }
      for (auto& c : chunks) pending_.push_back(std::move(c));
      if (*complete) {
        finished_ = true;
        pipe_->close();  // nothing more is needed from this answer
      }
      return;
    }
    // next() returns false both for a read error and for a normal end, so the error is checked
    // first. The provider is asked through onEnd() only after a normal end; otherwise a broken
    // connection could pass for a complete answer.
    if (auto err = decoder_->err()) {
      failure_ = readFailure(*err);
    } else if (auto ended = setup_.turn->onEnd(); !ended) {
      failure_ = scrub(ended.error());
    } else {
      finished_ = true;
    }
    pipe_->close();
  }

  // An answer shaped in a way the reader did not foresee ends the stream with an error; it never
  // takes the reading thread down.
  Result<bool> handleEvent(std::vector<Message>& chunks) {
    try {
      return setup_.turn->onEvent(decoder_->event(), chunks);
    } catch (const std::exception& e) {
      return fail(Error::kinded(ErrorKind::Decode, setup_.provider + " stream: unexpected event: " + e.what()));
    }
  }

  // A malformed event stream stays a Decode error, while any other read error becomes an HTTP
  // error that keeps the original as its cause.
  Error readFailure(const Error& err) const {
    if (err.isKinded() && err.kind() == ErrorKind::Decode) {
      return Error::kinded(ErrorKind::Decode, setup_.provider + " stream: " + err.message());
    }
    return Error::kinded(ErrorKind::HTTP, setup_.provider + " stream interrupted", err);
  }

  // An error text from provider content never shows the key, even when the provider echoes it.
  Error scrub(const Error& err) const {
    // An error without the key passes unchanged, cause included. One with the key is rebuilt from
    // its scrubbed text alone, so a cause that holds the key is not carried along.
    if (setup_.apiKey.empty() || err.text().find(setup_.apiKey) == std::string::npos) return err;
    if (err.isKinded()) return Error::kinded(err.kind(), scrubSecret(err.message(), setup_.apiKey));
    return Error::plain(scrubSecret(err.text(), setup_.apiKey));
  }

  std::string readErrorBody() {
    std::string body;
    char buffer[16 * 1024];
    while (body.size() < kMaxErrorBodyBytes) {
      // The request shrinks to the room left, so the body never passes 65536 bytes: four full
      // reads of 16384 reach it. A read error also ends the loop and keeps what has arrived.
      auto n = pipe_->read(buffer, std::min(sizeof buffer, kMaxErrorBodyBytes - body.size()));
      if (!n || *n == 0) break;
      body.append(buffer, *n);
    }
    return body;
  }

  Error statusError(int status, const std::string& body) const {
    std::string detail;
    // The raw body, shortened, stands in when it is not JSON, when no errorDetail is set or when
    // that finds nothing.
    if (auto parsed = parseJson(body); parsed && setup_.errorDetail) detail = setup_.errorDetail(*parsed);
    if (detail.empty()) detail = shortText(trimSpace(body));
    std::string message = strprintf("%s API error (status %d)", setup_.provider.c_str(), status);
    if (!detail.empty()) message += ": " + detail;
    return Error::kinded(ErrorKind::API, scrubSecret(std::move(message), setup_.apiKey));
  }

  TurnSetup setup_;
  std::shared_ptr<net::HttpClient> client_;
  Context ctx_;
  std::shared_ptr<BodyPipe> pipe_;
  CancelRegistration cancelled_;
  std::thread producer_;
  // Guards closed_ and the join of producer_.
  std::mutex closeMu_;
  bool closed_ = false;
  // Touched only by the reading thread.
  std::unique_ptr<EventStreamDecoder> decoder_;
  std::deque<Message> pending_;
  std::optional<Error> failure_;
  bool finished_ = false;
};

}  // namespace

Result<std::unique_ptr<ChunkStream>> startTurn(const Context& ctx, std::shared_ptr<net::HttpClient> client,
                                               TurnSetup setup) {
  auto stream = std::make_unique<HttpChunkStream>(ctx, std::move(client), std::move(setup));
  // On failure the stream is destroyed on return, which cancels the transfer and waits for the
  // producer to end.
  if (auto started = stream->begin(); !started) return fail(started.error());
  return std::unique_ptr<ChunkStream>(std::move(stream));
}

// Without a semicolon find() gives npos and the whole text is kept. "Text/Event-Stream;
// charset=utf-8" becomes "text/event-stream".
std::string mediaType(std::string_view contentType) {
  return toLower(trimSpace(contentType.substr(0, contentType.find(';'))));
}

std::unique_ptr<EventStreamDecoder> standardDecoderFor(std::string_view contentType, ByteSource& body) {
  if (mediaType(contentType) != "text/event-stream") return nullptr;
  return newStandardEventStreamDecoder(body);
}

std::string scrubSecret(std::string text, std::string_view secret) {
  // An empty secret matches at every position, so the loop below would never end.
  if (secret.empty()) return text;
  for (std::size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
    text.replace(pos, secret.size(), "[redacted]");
    // Steps over the 10 characters of "[redacted]"; searching inside them would loop forever for a
    // secret such as "red".
    pos += 10;
  }
  return text;
}

// The limit counts bytes of the input, not characters: 2000 pass whole, 2001 are cut. The marker
// is added on top of the limit.
std::string shortText(std::string_view text) {
  if (text.size() <= kShortTextBytes) return utf8::toValid(text);
  return utf8::toValid(text.substr(0, utf8::headCut(text, kShortTextBytes))) + "...[truncated]";
}

bool isBlankData(std::string_view data) { return trimSpace(data).empty(); }

Result<Json> parseEventJson(std::string_view provider, const StreamEvent& event) {
  auto parsed = parseJson(event.data);
  if (parsed) return parsed;
  std::string what =
      event.type.empty() || event.type == "message" ? std::string("an event") : "a " + quote(event.type) + " event";
  return fail(
      Error::kinded(ErrorKind::Decode, strprintf("%s stream: invalid JSON in %s: %s", std::string(provider).c_str(),
                                                 what.c_str(), parsed.error().text().c_str())));
}

Status validateBaseUrl(std::string_view url) {
  auto parsed = net::parseUrl(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) {
    return fail(Error::kinded(ErrorKind::Validation, "base URL must be an absolute http or https URL"));
  }
  return {};
}

// The path must bring its own leading slash: "base/v1//" and "/chat" give "base/v1/chat", but
// "chat" would give "base/v1chat".
std::string joinUrl(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

// A missing member, a null and a number all read as empty text, so callers cannot tell them from a
// real empty string.
std::string jsonText(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing member or a text such as "12" gives 0, the same as a real 0.
int64_t jsonInt(const Json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
  return 0;
}

// The result refers into the given object and must not outlive it, so do not keep it when passing
// a temporary. The fallback is never destroyed, which keeps it usable even during program exit.
const Json& jsonMember(const Json& object, const char* key) {
  static const Json& none = *new Json();
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

Message chunkOf(BlockPayload payload, int streamIndex) {
  return Message{Role::Assistant, {ContentBlock{std::move(payload), streamIndex}}, std::nullopt};
}

Message metaChunk(ResponseMeta meta) { return Message{Role::Assistant, {}, std::move(meta)}; }

Json providerTag(std::string_view provider, Json fields) {
  Json tag = Json::object();
  tag[std::string(provider)] = std::move(fields);
  return tag;
}

std::optional<std::string> blockText(const ContentBlock& block) {
  if (const auto* t = block.as<UserInputText>()) return t->text;
  if (const auto* t = block.as<AssistantGenText>()) return t->text;
  return std::nullopt;
}

Json argumentsObject(std::string_view arguments) {
  auto parsed = parseJson(arguments);
  if (parsed && parsed->is_object()) return std::move(*parsed);
  return Json::object();
}

std::string resultText(const FunctionToolResult& result) {
  std::string text;
  for (const auto& part : result.parts) text += part.text;
  return text;
}

}  // namespace quenra::ai
