// Google Gemini API, streamed generate-content: thinking level HIGH without thought summaries;
// thought signatures, on whichever part they came, go back on that part in later turns.

#include <atomic>
#include <chrono>
#include <set>

#include "ai/provider_clients.h"
#include "ai/turn_stream.h"
#include "core/format.h"
#include "net/http_client.h"
#include "net/url.h"

namespace quenra::ai {

namespace {

// Names this provider's entry in a block's extensions. Signatures and ids are written and looked
// up under it, so a new value would no longer find those in stored conversations.
constexpr std::string_view kGeminiTag = "gemini";
// The block kind for parts kept whole: addPart writes it and partJson looks for it, so both must
// use the same value.
constexpr std::string_view kGeminiNativeKind = "gemini_part";

// "models/NAME", or the name as given when it already names a resource ("tunedModels/x").
std::string modelPath(const std::string& model) {
  std::string out;
  std::string_view rest = model;
  if (rest.find('/') == std::string_view::npos) out = "models/";
  for (;;) {
    // Each segment is escaped by itself, so the slashes between segments stay separators.
    size_t slash = rest.find('/');
    out += net::pathEscape(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    out += '/';
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// Gemini does not always give calls an id; ours must be unique within a conversation.
std::string newCallId() {
  // Starting at the clock keeps ids of separate runs apart, and the atomic step gives turns that
  // run at once different values.
  static std::atomic<uint64_t> counter{
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
  // The step is odd, so the counter passes through all 64-bit values before one repeats. The
  // shifts and the odd multiplier below map different values to different results, so mixing adds
  // no duplicates.
  uint64_t x = counter.fetch_add(0x9E3779B97F4A7C15ull);
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return strprintf("call_%016llx", static_cast<unsigned long long>(x));
}

// ---- the request --------------------------------------------------------------------------------

void addSignature(Json& part, const Json& tag) {
  std::string signature = jsonText(tag, "thought_signature");
  if (!signature.empty()) part["thoughtSignature"] = signature;
}

// Turns conversation blocks into Gemini parts. The constructor goes through the whole conversation
// first, because a result must know whether its call, which sits in another message, carried an id
// from Gemini. partJson gives null for a block with nothing to send, and geminiRequestBody leaves
// that block out.
class ContentsBuilder {
 public:
  explicit ContentsBuilder(const std::vector<Message>& messages) {
    // Results answer calls that Gemini numbered itself only when the call carried Gemini's id.
    for (const auto& m : messages) {
      for (const auto& b : m.blocks) {
        if (const auto* call = b.as<FunctionToolCall>();
            call != nullptr && !jsonText(providerExtension(call->extensions, kGeminiTag), "id").empty()) {
          callsWithGeminiIds_.insert(call->callId);
        }
      }
    }
  }

  Json partJson(const ContentBlock& block) const {
    if (auto text = blockText(block)) {
      const auto* generated = block.as<AssistantGenText>();
      const Json& extensions = generated != nullptr ? generated->extensions : block.as<UserInputText>()->extensions;
      Json part = {{"text", *text}};
      addSignature(part, providerExtension(extensions, kGeminiTag));
      // Empty text is dropped unless it carries a signature, which has to go back even without
      // text.
      return text->empty() && !part.contains("thoughtSignature") ? Json() : part;
    }
    if (const auto* call = block.as<FunctionToolCall>()) {
      const Json& tag = providerExtension(call->extensions, kGeminiTag);
      Json fc = {{"name", call->name}, {"args", argumentsObject(call->arguments)}};
      // An id made by newCallId is not in the tag, so only an id that Gemini gave is sent back.
      if (std::string id = jsonText(tag, "id"); !id.empty()) fc["id"] = id;
      Json part = {{"functionCall", std::move(fc)}};
      addSignature(part, tag);
      return part;
    }
    if (const auto* result = block.as<FunctionToolResult>()) {
      Json fr = {{"name", result->name}, {"response", {{"output", resultText(*result)}}}};
      if (callsWithGeminiIds_.count(result->callId) != 0) fr["id"] = result->callId;
      return {{"functionResponse", std::move(fr)}};
    }
    if (const auto* reasoning = block.as<Reasoning>()) {
      // Reasoning without the Gemini tag came from another provider and is not sent. addPart puts
      // the tag on each reasoning block it makes, so that this test lets it through.
      if (providerExtension(reasoning->extensions, kGeminiTag).is_null()) return {};
      if (reasoning->text.empty() && reasoning->signature.empty()) return {};
      Json part = {{"text", reasoning->text}, {"thought", true}};
      if (!reasoning->signature.empty()) part["thoughtSignature"] = reasoning->signature;
      return part;
    }
    if (const auto* other = block.as<OtherBlock>(); other != nullptr && other->type() == kGeminiNativeKind) {
      return other->payload().is_object() ? other->payload() : Json();
    }
    return {};
  }

 private:
  std::set<std::string> callsWithGeminiIds_;
};

Json geminiToolsJson(const std::vector<ToolInfo>& tools) {
  Json declarations = Json::array();
  for (const auto& tool : tools) {
    // A tool whose parameters are not an object is declared with a bare object schema, so the
    // field is present for each tool.
    Json schema = tool.parameters.is_object() ? tool.parameters : Json{{"type", "object"}};
    declarations.push_back({{"name", tool.name}, {"description", tool.description}, {"parameters", std::move(schema)}});
  }
  return Json::array({{{"functionDeclarations", std::move(declarations)}}});
}

std::string geminiErrorObjectDetail(const Json& error) {
  std::string status = jsonText(error, "status");
  std::string message = jsonText(error, "message");
  if (status.empty() && message.empty()) return {};
  return status.empty() ? message : message.empty() ? status : status + ": " + message;
}

std::string geminiErrorDetail(const Json& body) { return geminiErrorObjectDetail(jsonMember(body, "error")); }

// ---- reading the stream -----------------------------------------------------------------------

class GeminiTurn final : public TurnDecoder {
 public:
  // Each event holds the next piece of the answer and adds at most one chunk. Success gives false
  // each time, because no single event ends the answer; onEnd judges it once the stream closes.
  Result<bool> onEvent(const StreamEvent& event, std::vector<Message>& chunks) override {
    if (event.data.empty() && !event.stray.empty()) return strayText(event);
    if (isBlankData(event.data)) return false;
    auto parsed = parseEventJson(kGeminiTag, event);
    if (!parsed) return fail(parsed.error());
    const Json& data = *parsed;
    if (const Json& error = jsonMember(data, "error"); error.is_object()) return fail(streamError(error));
    if (std::string blocked = jsonText(jsonMember(data, "promptFeedback"), "blockReason"); !blocked.empty()) {
      return fail(Error::kinded(ErrorKind::API, "gemini refused the prompt: " + blocked));
    }
    Message chunk{Role::Assistant, {}, std::nullopt};
    const Json& candidates = jsonMember(data, "candidates");
    if (candidates.is_array() && !candidates.empty()) {
      // Only the first candidate is read; the request asks for no others.
      const Json& candidate = candidates[0];
      for (const auto& part : jsonMember(jsonMember(candidate, "content"), "parts")) addPart(part, chunk);
      // Kept across events, and an event without a reason does not clear it, since onEnd needs it
      // after the last one.
      if (std::string reason = jsonText(candidate, "finishReason"); !reason.empty()) finishReason_ = reason;
    }
    if (std::string id = jsonText(data, "responseId"); !id.empty()) responseId_ = id;
    if (std::string version = jsonText(data, "modelVersion"); !version.empty()) modelVersion_ = version;
    // New usage replaces the earlier counts instead of adding to them. An event without usage
    // still sends metadata once a finish reason is known, so the reason reaches the reader even
    // when no usage arrives.
    if (const Json& usage = jsonMember(data, "usageMetadata"); usage.is_object()) {
      usage_ = usage;
      chunk.responseMeta = meta();
    } else if (!finishReason_.empty() && !chunk.responseMeta) {
      chunk.responseMeta = meta();
    }
    // Counted before the chunk is moved away; onEnd uses the sum to tell an empty answer from one
    // that had content.
    blocksSent_ += chunk.blocks.size();
    if (!chunk.blocks.empty() || chunk.responseMeta) chunks.push_back(std::move(chunk));
    return false;
  }

  // Gemini ends an answer by closing the stream; its last chunk names why it finished. An answer
  // withheld (safety, recitation, a malformed call...) is an error, not an empty answer.
  Status onEnd() override {
    if (finishReason_.empty()) {
      return fail(Error::kinded(ErrorKind::API, "gemini stream ended before the answer was complete"));
    }
    // Content already sent stands whatever the reason: "SAFETY" after one text block ends
    // normally, but with no block it is an error. "STOP" and "MAX_TOKENS" may end an empty answer.
    if (blocksSent_ == 0 && finishReason_ != "STOP" && finishReason_ != "MAX_TOKENS") {
      return fail(Error::kinded(ErrorKind::API, "gemini gave no answer (finish reason " + finishReason_ + ")"));
    }
    return {};
  }

 private:
  static Error streamError(const Json& error) {
    std::string detail = geminiErrorObjectDetail(error);
    return Error::kinded(ErrorKind::API, "gemini stream error" + (detail.empty() ? "" : ": " + shortText(detail)));
  }

  // A JSON text outside the event syntax: Gemini sends errors that way at times.
  Result<bool> strayText(const StreamEvent& event) {
    std::string text;
    // A JSON text may be spread over several lines, each kept as its own stray entry, so they are
    // joined before parsing. Both outcomes are failures: an error object is reported as an API
    // error, other text as a decode error.
    for (const auto& line : event.stray) text += line + "\n";
    auto parsed = parseJson(text);
    if (parsed) {
      if (const Json& error = jsonMember(*parsed, "error"); error.is_object()) return fail(streamError(error));
    }
    return fail(Error::kinded(ErrorKind::Decode, "gemini stream: text outside the event syntax: " + shortText(text)));
  }

  // Sorts a part into a call, an unknown kind, a thought or text, and gives it a block index.
  // Pieces of one running text share an index so that a reader can join them; calls and unknown
  // parts take a new one and end the runs. Text "a", text "b", a call and text "c" get 0, 0, 1 and
  // 2.
  void addPart(const Json& part, Message& chunk) {
    const std::string signature = jsonText(part, "thoughtSignature");
    if (const Json& call = jsonMember(part, "functionCall"); call.is_object()) {
      closeRuns();
      std::string id = jsonText(call, "id");
      Json tag = Json::object();
      if (!signature.empty()) tag["thought_signature"] = signature;
      // Stored only when Gemini gave the id; its presence later tells ContentsBuilder to send the
      // id with the call and its result.
      if (!id.empty()) tag["id"] = id;
      const Json& args = jsonMember(call, "args");
      chunk.blocks.push_back(ContentBlock{
          FunctionToolCall{id.empty() ? newCallId() : id, jsonText(call, "name"),
                           args.is_object() ? dumpJson(args) : std::string("{}"), providerTag(kGeminiTag, std::move(tag))},
          nextIndex_++});
      return;
    }
    const Json& textValue = jsonMember(part, "text");
    // A part with nothing but a signature becomes a text block with empty text, so the signature
    // is kept and partJson can return it.
    const bool signatureOnly = part.size() == 1 && !signature.empty();
    if (!textValue.is_string() && !signatureOnly) {
      closeRuns();
      chunk.blocks.push_back(ContentBlock{OtherBlock::native(kGeminiNativeKind, part), nextIndex_++});
      return;
    }
    const std::string text = textValue.is_string() ? textValue.get<std::string>() : std::string();
    if (jsonMember(part, "thought") == Json(true)) {
      // A thought ends the running text, as text ends a running thought below, so pieces on either
      // side of a change are not joined.
      textRun_ = -1;
      if (thoughtRun_ < 0) thoughtRun_ = nextIndex_++;
      chunk.blocks.push_back(ContentBlock{Reasoning{text, signature, {}, providerTag(kGeminiTag)}, thoughtRun_});
      if (!signature.empty()) thoughtRun_ = -1;
      return;
    }
    thoughtRun_ = -1;
    if (textRun_ < 0) textRun_ = nextIndex_++;
    Json tag = signature.empty() ? Json() : providerTag(kGeminiTag, {{"thought_signature", signature}});
    chunk.blocks.push_back(ContentBlock{AssistantGenText{text, std::move(tag)}, textRun_});
    // A signature belongs to its part: what follows starts a part of its own.
    if (!signature.empty()) textRun_ = -1;
  }

  void closeRuns() {
    textRun_ = -1;
    thoughtRun_ = -1;
  }

  // Builds the metadata from all that the turn has gathered so far. Counts of 100 prompt, 20 tool
  // prompt, 30 candidate and 50 thought tokens give 120 in and 80 out; a reported total of 0 is
  // replaced by their sum, 200.
  ResponseMeta meta() const {
    TokenUsage u;
    u.inputTokens = jsonInt(usage_, "promptTokenCount") + jsonInt(usage_, "toolUsePromptTokenCount");
    u.outputTokens = jsonInt(usage_, "candidatesTokenCount") + jsonInt(usage_, "thoughtsTokenCount");
    u.totalTokens = jsonInt(usage_, "totalTokenCount");
    if (u.totalTokens == 0) u.totalTokens = u.inputTokens + u.outputTokens;
    Json details = Json::object();
    if (!responseId_.empty()) details["response_id"] = responseId_;
    if (!modelVersion_.empty()) details["model_version"] = modelVersion_;
    if (!finishReason_.empty()) details["finish_reason"] = finishReason_;
    if (usage_.is_object()) details["usage"] = usage_;
    ResponseMeta meta;
    // Usage stays unset until Gemini reports some, so unknown counts are not shown as zeros.
    if (usage_.is_object()) meta.usage = u;
    meta.extensions = providerTag(kGeminiTag, std::move(details));
    return meta;
  }

  size_t blocksSent_ = 0;
  // Runs on through the whole turn, not per chunk, so a block in a later chunk never takes an
  // index already used.
  int nextIndex_ = 0;
  int textRun_ = -1;     // the text block that unsigned text parts continue
  int thoughtRun_ = -1;  // the same for thought parts
  std::string finishReason_;
  std::string responseId_;
  std::string modelVersion_;
  Json usage_;
};

class GeminiModel final : public AgenticModel {
 public:
  explicit GeminiModel(ProviderSettings settings)
      : settings_(std::move(settings)), http_(std::make_shared<net::HttpClient>(clientOptions())) {
    // Filled in here so that stream() can build its address without checking for an empty one.
    if (settings_.baseUrl.empty()) settings_.baseUrl = std::string(kGeminiDefaultBaseUrl);
  }

  // Each call makes its own setup and GeminiTurn, so turns running at once share the settings and
  // the HTTP client but no decoding state.
  Result<std::unique_ptr<ChunkStream>> stream(const Context& ctx, const std::vector<Message>& messages,
                                              const ModelOptions& options) override {
    TurnSetup setup;
    setup.provider = settings_.provider;
    setup.apiKey = settings_.apiKey;
    setup.request.method = "POST";
    // "alt=sse" asks for server-sent events, the form that the decoder chosen below reads; without
    // it Gemini streams a JSON array.
    setup.request.url =
        joinUrl(settings_.baseUrl, "/v1beta/" + modelPath(settings_.model) + ":streamGenerateContent?alt=sse");
    setup.request.headers = {
        {"x-goog-api-key", settings_.apiKey}, {"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
    setup.request.body = dumpJson(geminiRequestBody(messages, options));
    setup.decoderFor = standardDecoderFor;
    setup.errorDetail = geminiErrorDetail;
    setup.turn = std::make_unique<GeminiTurn>();
    return startTurn(ctx, http_, std::move(setup));
  }

  static net::HttpClientOptions clientOptions() {
    net::HttpClientOptions options;
    options.maxRedirects = 0;
    return options;
  }

 private:
  ProviderSettings settings_;
  std::shared_ptr<net::HttpClient> http_;
};

}  // namespace

// System texts are taken out of the message order, wherever they stand, and gathered in
// systemInstruction, since contents knows only the roles "user" and "model". Tool results
// therefore go out under "user" unless their message is the assistant's.
Json geminiRequestBody(const std::vector<Message>& messages, const ModelOptions& options) {
  ContentsBuilder builder(messages);
  Json system = Json::array();
  Json contents = Json::array();
  for (const auto& message : messages) {
    if (message.role == Role::System) {
      for (const auto& block : message.blocks) {
        if (auto text = blockText(block); text && !text->empty()) system.push_back({{"text", *text}});
      }
      continue;
    }
    Json parts = Json::array();
    for (const auto& block : message.blocks) {
      if (Json part = builder.partJson(block); !part.is_null()) parts.push_back(std::move(part));
    }
    // A message can lose all its parts, for example one that holds only another provider's
    // reasoning; it is skipped because Gemini refuses an entry without parts.
    if (parts.empty()) continue;
    contents.push_back({{"role", message.role == Role::Assistant ? "model" : "user"}, {"parts", std::move(parts)}});
  }
  Json body = {{"contents", std::move(contents)},
               {"generationConfig", {{"thinkingConfig", {{"thinkingLevel", "HIGH"}}}}}};
  if (!system.empty()) body["systemInstruction"] = {{"parts", std::move(system)}};
  if (!options.tools.empty()) body["tools"] = geminiToolsJson(options.tools);
  return body;
}

// The key is trimmed only for this test and stored as given. An empty base URL passes unchecked,
// because the constructor replaces it with the default.
Result<std::shared_ptr<AgenticModel>> newGeminiModel(ProviderSettings settings) {
  if (trimSpace(settings.apiKey).empty()) {
    return fail(Error::kinded(ErrorKind::Configuration, "an API key is required"));
  }
  if (!settings.baseUrl.empty()) {
    if (auto valid = validateBaseUrl(settings.baseUrl); !valid) return fail(valid.error());
  }
  return std::shared_ptr<AgenticModel>(std::make_shared<GeminiModel>(std::move(settings)));
}

}  // namespace quenra::ai
