// OpenAI Responses API, streamed and stateless: nothing is stored on the provider's side, so each
// turn sends the whole conversation, with the encrypted reasoning of earlier turns that the answers
// included. Also serves any OpenAI-compatible endpoint given by its base URL.

#include <array>
#include <map>
#include <set>

#include "ai/provider_clients.h"
#include "ai/turn_stream.h"
#include "core/format.h"
#include "net/http_client.h"

namespace quenra::ai {

namespace {

// Extensions and native items are OpenAI's whatever name the endpoint was configured under.
constexpr std::string_view kOpenAITag = "openai";
// Links two directions: itemDone files output items it has no decoding for under this kind, and
// addBlock recognises the kind and sends such an item back as it came.
constexpr std::string_view kOpenAINativeKind = "openai_item";
// These two defaults apply field by field, when the options give no reasoning settings or leave
// that field empty.
constexpr std::string_view kDefaultEffort = "high";
constexpr std::string_view kDefaultSummary = "auto";

// The content types our own decoder reads; other event streams get the standard one.
constexpr std::array<std::string_view, 3> kOwnDecoderTypes = {"text/event-stream", "text/event-stream; charset=utf-8",
                                                              "text/event-stream;charset=utf-8"};

// The comparison is exact after trimming and lowercasing, so "Text/Event-Stream; charset=UTF-8"
// picks our decoder, while a type with any further parameter goes to the standard one. That one
// receives the header as it came, not the normalised key.
std::unique_ptr<EventStreamDecoder> openAIDecoderFor(std::string_view contentType, ByteSource& body) {
  const std::string key = toLower(trimSpace(contentType));
  for (auto type : kOwnDecoderTypes) {
    if (key == type) return newOpenAIEventStreamDecoder(body);
  }
  return standardDecoderFor(contentType, body);
}

// ---- the request --------------------------------------------------------------------------------

// Builds the input items in order; text blocks of one message go into one message item.
class InputBuilder {
 public:
  // role_ must be set before the blocks are visited, because both the text part type and the
  // message item depend on it. The closing flush keeps text from running into the next message:
  // two user messages in a row give two items.
  void add(const Message& message) {
    role_ = message.role;
    for (const auto& block : message.blocks) addBlock(block);
    flushText();
  }

  // Moves the list out, so call it once, after the last add.
  Json take() { return std::move(items_); }

 private:
  // Text waits in text_, and a block that becomes an item of its own flushes it first, which keeps
  // the items in block order. Text "a", text "b", a call, then text "c" give a message with two
  // parts, a function_call and a message with one part. A block that matches no branch is left
  // out.
  void addBlock(const ContentBlock& block) {
    if (auto text = blockText(block)) {
      if (text->empty()) return;
      // The API takes earlier model output as output_text and everything else as input_text.
      const char* partType = role_ == Role::Assistant ? "output_text" : "input_text";
      text_.push_back({{"type", partType}, {"text", *text}});
      return;
    }
    if (const auto* call = block.as<FunctionToolCall>()) {
      flushText();
      // The arguments field is JSON text, so a call without arguments is sent as an empty object
      // rather than an empty string. The call_id is what ties this item to its
      // function_call_output.
      items_.push_back({{"type", "function_call"},
                        {"call_id", call->callId},
                        {"name", call->name},
                        {"arguments", call->arguments.empty() ? "{}" : call->arguments}});
    } else if (const auto* result = block.as<FunctionToolResult>()) {
      flushText();
      items_.push_back(
          {{"type", "function_call_output"}, {"call_id", result->callId}, {"output", resultText(*result)}});
    } else if (const auto* reasoning = block.as<Reasoning>()) {
      addReasoning(*reasoning);
    } else if (const auto* other = block.as<OtherBlock>();
               other != nullptr && other->type() == kOpenAINativeKind && other->payload().is_object()) {
      flushText();
      items_.push_back(other->payload());
    }
  }

  // Reasoning goes back only as OpenAI gave it: with its item id and its encrypted content (an
  // item without it would be looked up on the provider, where nothing is stored).
  void addReasoning(const Reasoning& reasoning) {
    // The id is looked up under the OpenAI tag, so reasoning that carries none there is dropped.
    // The check comes before the flush: a dropped block does not split the text around it into two
    // messages.
    const std::string id = jsonText(providerExtension(reasoning.extensions, kOpenAITag), "id");
    if (id.empty() || reasoning.signature.empty()) return;
    flushText();
    Json summary = Json::array();
    // With no summary parts the item still carries an empty array, since the API expects the
    // field.
    for (const auto& part : reasoning.summary) summary.push_back({{"type", "summary_text"}, {"text", part.text}});
    Json item = {
        {"type", "reasoning"}, {"id", id}, {"summary", std::move(summary)}, {"encrypted_content", reasoning.signature}};
    if (!reasoning.text.empty())
      item["content"] = Json::array({{{"type", "reasoning_text"}, {"text", reasoning.text}}});
    items_.push_back(std::move(item));
  }

  void flushText() {
    if (text_.empty()) return;
    items_.push_back({{"type", "message"}, {"role", std::string(roleName(role_))}, {"content", std::move(text_)}});
    // A moved-from value cannot be relied on to be an empty array, so the next message starts with
    // a fresh one.
    text_ = Json::array();
  }

  Role role_ = Role::User;
  Json items_ = Json::array();
  Json text_ = Json::array();
};

// Strict mode accepts only a subset of JSON Schema, so it is switched off and a tool's schema can
// go out as it is. A tool whose parameters are not an object gets a bare object schema, which
// leaves its arguments open.
Json openAIToolsJson(const std::vector<ToolInfo>& tools) {
  Json out = Json::array();
  for (const auto& tool : tools) {
    Json schema = tool.parameters.is_object() ? tool.parameters : Json{{"type", "object"}};
    out.push_back({{"type", "function"},
                   {"name", tool.name},
                   {"description", tool.description},
                   {"parameters", std::move(schema)},
                   {"strict", false}});
  }
  return out;
}

// "code: message" of an error object (the error body's, an error event's, a failed response's).
std::string openAIErrorObjectDetail(const Json& error) {
  // An error with the type "invalid_request_error", the message "bad input" and no code reads
  // "invalid_request_error: bad input". If only one of the two parts is present it stands alone,
  // and the result is empty when both are missing.
  std::string code = jsonText(error, "code");
  if (code.empty()) code = jsonText(error, "type");
  std::string message = jsonText(error, "message");
  if (code.empty() && message.empty()) return {};
  return code.empty() ? message : message.empty() ? code : code + ": " + message;
}

std::string openAIErrorDetail(const Json& body) { return openAIErrorObjectDetail(jsonMember(body, "error")); }

// ---- reading the stream -----------------------------------------------------------------------

class OpenAITurn final : public TurnDecoder {
 public:
  explicit OpenAITurn(std::string provider) : provider_(std::move(provider)) {}

  // Returns true once the response has ended, false while more events are expected, and an error
  // when the turn failed. Output is appended to chunks, and one event may add nothing. Event types
  // not handled here are passed over, so new ones from the provider do not break a turn.
  Result<bool> onEvent(const StreamEvent& event, std::vector<Message>& chunks) override {
    // Event-only frames and blank data are keep-alives of some proxies.
    if (isBlankData(event.data)) return false;
    // This end marker is not JSON, so it has to be caught before parsing. It ends the turn without
    // a meta chunk.
    if (trimSpace(event.data) == "[DONE]") return true;
    auto parsed = parseEventJson(provider_, event);
    if (!parsed) return fail(parsed.error());
    const Json& data = *parsed;
    std::string type = jsonText(data, "type");
    // The type inside the JSON wins; the event name of the frame serves only when the JSON has
    // none.
    if (type.empty()) type = event.type;
    const int item = static_cast<int>(jsonInt(data, "output_index"));
    if (type == "response.output_item.added") return itemAdded(item, jsonMember(data, "item"), chunks);
    // A refusal is passed on as ordinary assistant text. Its done event is not handled, but
    // itemDone picks up a refusal that had no deltas.
    if (type == "response.output_text.delta" || type == "response.refusal.delta") {
      return textDelta(item, static_cast<int>(jsonInt(data, "content_index")), jsonText(data, "delta"), chunks);
    }
    if (type == "response.output_text.done") {
      return textDone(item, static_cast<int>(jsonInt(data, "content_index")), jsonText(data, "text"), chunks);
    }
    if (type == "response.function_call_arguments.delta") return argumentsDelta(item, jsonText(data, "delta"), chunks);
    if (type == "response.function_call_arguments.done")
      return argumentsDone(item, jsonText(data, "arguments"), chunks);
    // Both forms share one path: a delta event has its piece under "delta", a done event the whole
    // part under "text".
    if (type == "response.reasoning_summary_text.delta" || type == "response.reasoning_summary_text.done") {
      return summaryText(item, static_cast<int>(jsonInt(data, "summary_index")),
                         jsonText(data, type.ends_with(".delta") ? "delta" : "text"), type.ends_with(".done"), chunks);
    }
    if (type == "response.reasoning_text.delta") return reasoningTextDelta(item, jsonText(data, "delta"), chunks);
    if (type == "response.output_item.done") return itemDone(item, jsonMember(data, "item"), chunks);
    // An incomplete response also ends the turn normally rather than as an error; the reason stays
    // readable in the incomplete_details of the meta chunk.
    if (type == "response.completed" || type == "response.incomplete") {
      chunks.push_back(metaChunk(meta(jsonMember(data, "response"))));
      return true;
    }
    if (type == "response.failed") {
      return fail(apiError("response failed", jsonMember(jsonMember(data, "response"), "error")));
    }
    if (type == "error") {
      // Documented flat ({"code", "message"}) and observed nested ({"error": {...}}) forms.
      const Json& nested = jsonMember(data, "error");
      return fail(apiError("stream error", nested.is_object() ? nested : data));
    }
    return false;
  }

  // Always an error: a finished response is reported by onEvent returning true, so a body that
  // merely stops counts as cut off.
  Status onEnd() override {
    return fail(Error::kinded(ErrorKind::API, provider_ + " stream ended before the response was complete"));
  }

 private:
  // What has gone out for one output item. The API repeats content, first in deltas, then in a
  // done event, then in the finished item, and these marks let each later form send only what the
  // earlier ones did not.
  struct ItemState {
    bool announced = false;  // a function call's id and name went out
    // Set as soon as any arguments went out, whether with the added event, in a delta or whole;
    // the full copies that follow are then ignored.
    bool argumentsSent = false;
    bool reasoningTextSent = false;
    std::set<int> textParts;     // content parts that had deltas
    std::set<int> summaryParts;  // summary parts that had text
    // Taken from the added event, or from the finished item if still empty; idTag attaches it to
    // the chunks.
    std::string id;
  };

  // With the provider "openai" and a detail of "server_error: try again", a failed response reads
  // "openai response failed: server_error: try again".
  Error apiError(const char* what, const Json& error) const {
    std::string detail = openAIErrorObjectDetail(error);
    return Error::kinded(ErrorKind::API, provider_ + " " + what + (detail.empty() ? "" : ": " + shortText(detail)));
  }

  // Stream index of an output item (part -1) or of one content part of a message item.
  int indexFor(int item, int part) {
    // The map's size is read before the insertion, so indices count up from 0 in order of first
    // use, and a known key keeps its number. Reasoning as item 0, then a message as item 1 with
    // two parts, then a call as item 2 get 0, 1, 2 and 3.
    auto [it, isNew] = indices_.try_emplace({item, part}, static_cast<int>(indices_.size()));
    return it->second;
  }

  // Without an id the tag alone is attached, and addReasoning will later leave such reasoning out
  // of the request.
  Json idTag(const std::string& id) const { return id.empty() ? providerTag(kOpenAITag) : providerTag(kOpenAITag, {{"id", id}}); }

  Result<bool> itemAdded(int item, const Json& added, std::vector<Message>& chunks) {
    ItemState& state = items_[item];
    state.id = jsonText(added, "id");
    // Only a call is announced here, because its id and name come with this event while the
    // argument deltas carry neither. Other items send their first chunk when they have content.
    if (jsonText(added, "type") == "function_call") {
      state.announced = true;
      std::string arguments = jsonText(added, "arguments");
      state.argumentsSent = !arguments.empty();
      chunks.push_back(
          chunkOf(FunctionToolCall{jsonText(added, "call_id"), jsonText(added, "name"), arguments, idTag(state.id)},
                  indexFor(item, -1)));
    }
    return false;
  }

  Result<bool> textDelta(int item, int part, const std::string& delta, std::vector<Message>& chunks) {
    // Marks the part as streamed, so that textDone and itemDone do not send its text a second
    // time.
    items_[item].textParts.insert(part);
    chunks.push_back(chunkOf(AssistantGenText{delta, {}}, indexFor(item, part)));
    return false;
  }

  Result<bool> textDone(int item, int part, const std::string& text, std::vector<Message>& chunks) {
    ItemState& state = items_[item];
    // The insertion runs first and succeeds only for a part not seen before. After the deltas
    // "Hel" and "lo", the full "Hello" is dropped here; without deltas it goes out whole.
    if (state.textParts.insert(part).second && !text.empty()) {
      chunks.push_back(chunkOf(AssistantGenText{text, {}}, indexFor(item, part)));
    }
    return false;
  }

  Result<bool> argumentsDelta(int item, const std::string& delta, std::vector<Message>& chunks) {
    items_[item].argumentsSent = true;
    // Call id and name stay empty because the fragment belongs to the call that itemAdded
    // announced; the shared stream index ties them together.
    chunks.push_back(chunkOf(FunctionToolCall{"", "", delta, {}}, indexFor(item, -1)));
    return false;
  }

  Result<bool> argumentsDone(int item, const std::string& arguments, std::vector<Message>& chunks) {
    ItemState& state = items_[item];
    // Sends the full arguments only for an endpoint that streamed none before.
    if (!state.argumentsSent && !arguments.empty()) {
      state.argumentsSent = true;
      chunks.push_back(chunkOf(FunctionToolCall{"", "", arguments, {}}, indexFor(item, -1)));
    }
    return false;
  }

  Result<bool> summaryText(int item, int part, const std::string& text, bool done, std::vector<Message>& chunks) {
    ItemState& state = items_[item];
    const bool first = state.summaryParts.insert(part).second;
    if (done && !first) return false;  // the deltas already carried it
    // The index comes from the provider and sizes the vector below, so a negative or huge value
    // must not get through. Parts 0 to 1000 are accepted.
    if (part < 0 || part > 1000) return false;
    Reasoning r;
    // The part's place in the vector is its index: part 2 gives three entries, the first two
    // empty.
    r.summary.resize(static_cast<size_t>(part) + 1);
    r.summary.back().text = text;
    r.extensions = idTag(state.id);
    chunks.push_back(chunkOf(std::move(r), indexFor(item, -1)));
    return false;
  }

  Result<bool> reasoningTextDelta(int item, const std::string& delta, std::vector<Message>& chunks) {
    ItemState& state = items_[item];
    // Once set, itemDone leaves the full reasoning text out and adds only what is still missing,
    // such as the encrypted content.
    state.reasoningTextSent = true;
    chunks.push_back(chunkOf(Reasoning{delta, "", {}, idTag(state.id)}, indexFor(item, -1)));
    return false;
  }

  Result<bool> itemDone(int item, const Json& done, std::vector<Message>& chunks) {
    ItemState& state = items_[item];
    if (state.id.empty()) state.id = jsonText(done, "id");
    const std::string type = jsonText(done, "type");
    if (type == "reasoning") {
      // The encrypted content is complete only here (the added event may hold a partial one).
      Reasoning r{"", jsonText(done, "encrypted_content"), {}, idTag(state.id)};
      if (!state.reasoningTextSent) {
        for (const auto& part : jsonMember(done, "content")) r.text += jsonText(part, "text");
      }
      const Json& summary = jsonMember(done, "summary");
      // The finished item's summary is used only if no summary event came for this item; otherwise
      // it would appear twice.
      if (state.summaryParts.empty() && summary.is_array()) {
        for (const auto& part : summary) r.summary.push_back({jsonText(part, "text")});
      }
      // Sent even when text and summary have already gone out, because addReasoning needs the
      // encrypted content and the id on the next turn.
      chunks.push_back(chunkOf(std::move(r), indexFor(item, -1)));
    } else if (type == "message") {
      const Json& content = jsonMember(done, "content");
      // The position in the array serves as the content index, so it meets the same textParts
      // marks and stream indices as the text events. Parts already streamed are skipped, and parts
      // that had no event go out here.
      for (size_t i = 0; content.is_array() && i < content.size(); ++i) {
        const int part = static_cast<int>(i);
        std::string text = jsonText(content[i], "text");
        if (text.empty()) text = jsonText(content[i], "refusal");
        if (state.textParts.insert(part).second && !text.empty()) {
          chunks.push_back(chunkOf(AssistantGenText{text, {}}, indexFor(item, part)));
        }
      }
    } else if (type == "function_call") {
      FunctionToolCall call;
      // Covers endpoints that skip the added event. If the call was announced, id and name stay
      // empty here, and if its arguments went out too, nothing is left to send and no chunk is
      // made.
      if (!state.announced) {
        call = FunctionToolCall{jsonText(done, "call_id"), jsonText(done, "name"), "", idTag(state.id)};
        state.announced = true;
      }
      if (!state.argumentsSent) call.arguments = jsonText(done, "arguments");
      state.argumentsSent = true;
      if (!call.callId.empty() || !call.arguments.empty())
        chunks.push_back(chunkOf(std::move(call), indexFor(item, -1)));
    } else {
      // Kept whole, since addBlock has to return the item unchanged on the next turn.
      chunks.push_back(chunkOf(OtherBlock::native(kOpenAINativeKind, done), indexFor(item, -1)));
    }
    return false;
  }

  ResponseMeta meta(const Json& response) const {
    const Json& usage = jsonMember(response, "usage");
    TokenUsage u{jsonInt(usage, "input_tokens"), jsonInt(usage, "output_tokens"), jsonInt(usage, "total_tokens")};
    // A missing total is made up from the parts: 120 input and 30 output tokens give 150.
    if (u.totalTokens == 0) u.totalTokens = u.inputTokens + u.outputTokens;
    Json details = Json::object();
    for (const char* key : {"id", "model", "status"}) {
      if (std::string v = jsonText(response, key); !v.empty()) details[key] = v;
    }
    if (usage.is_object()) details["usage"] = usage;
    if (const Json& why = jsonMember(response, "incomplete_details"); why.is_object())
      details["incomplete_details"] = why;
    ResponseMeta meta;
    // Usage is set only when the response reported it, so an absent report is not mistaken for
    // zero tokens.
    if (usage.is_object()) meta.usage = u;
    meta.extensions = providerTag(kOpenAITag, std::move(details));
    return meta;
  }

  std::string provider_;
  // Keyed by the response's output_index; an entry appears on first access, so an item works even
  // without its added event.
  std::map<int, ItemState> items_;
  std::map<std::pair<int, int>, int> indices_;
};

class OpenAIModel final : public AgenticModel {
 public:
  // clientOptions is static and reads no member, as it runs while the object is still being built.
  explicit OpenAIModel(ProviderSettings settings)
      : settings_(std::move(settings)), http_(std::make_shared<net::HttpClient>(clientOptions())) {
    if (settings_.baseUrl.empty()) settings_.baseUrl = std::string(kOpenAIDefaultBaseUrl);
  }

  // Each call gets a new OpenAITurn, because the decoder's marks and indices belong to a single
  // response. The HTTP client is shared between calls.
  Result<std::unique_ptr<ChunkStream>> stream(const Context& ctx, const std::vector<Message>& messages,
                                              const ModelOptions& options) override {
    TurnSetup setup;
    setup.provider = settings_.provider;
    setup.apiKey = settings_.apiKey;
    setup.request.method = "POST";
    setup.request.url = joinUrl(settings_.baseUrl, "/responses");
    setup.request.headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
    // A local compatible server may need no key at all.
    if (!settings_.apiKey.empty()) setup.request.headers.push_back({"Authorization", "Bearer " + settings_.apiKey});
    setup.request.body = dumpJson(openAIRequestBody(settings_.model, messages, options));
    setup.decoderFor = openAIDecoderFor;
    setup.errorDetail = openAIErrorDetail;
    setup.turn = std::make_unique<OpenAITurn>(settings_.provider);
    return startTurn(ctx, http_, std::move(setup));
  }

  static net::HttpClientOptions clientOptions() {
    net::HttpClientOptions options;
    // No redirect is followed, so a request with its key and conversation stays with the
    // configured address.
    options.maxRedirects = 0;
    return options;
  }

 private:
  ProviderSettings settings_;
  std::shared_ptr<net::HttpClient> http_;
};

}  // namespace

Json openAIRequestBody(const std::string& model, const std::vector<Message>& messages, const ModelOptions& options) {
  std::string effort(kDefaultEffort);
  std::string summary(kDefaultSummary);
  // Effort and summary are overridden separately: an effort of "low" with an empty summary gives
  // "low" and "auto".
  if (options.openAIReasoning) {
    if (!options.openAIReasoning->effort.empty()) effort = options.openAIReasoning->effort;
    if (!options.openAIReasoning->summary.empty()) summary = options.openAIReasoning->summary;
  }
  InputBuilder input;
  for (const auto& message : messages) input.add(message);
  Json body = {{"model", model},
               {"stream", true},
               {"store", false},
               {"include", Json::array({"reasoning.encrypted_content"})},
               {"reasoning", {{"effort", effort}, {"summary", summary}}},
               {"input", input.take()}};
  // The field is left out altogether when there are no tools.
  if (!options.tools.empty()) body["tools"] = openAIToolsJson(options.tools);
  return body;
}

// Only a given base URL is checked, and a bad one fails before any client is built. An empty one
// is valid and becomes the default endpoint in the constructor.
Result<std::shared_ptr<AgenticModel>> newOpenAIModel(ProviderSettings settings) {
  if (!settings.baseUrl.empty()) {
    if (auto valid = validateBaseUrl(settings.baseUrl); !valid) return fail(valid.error());
  }
  return std::shared_ptr<AgenticModel>(std::make_shared<OpenAIModel>(std::move(settings)));
}

}  // namespace quenra::ai
