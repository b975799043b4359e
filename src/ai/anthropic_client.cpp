// Anthropic Messages API, streamed: adaptive thinking shown as summaries, effort "max", thinking
// blocks and their signatures sent back unchanged in later turns.

#include <map>

#include "ai/provider_clients.h"
#include "ai/turn_stream.h"
#include "core/format.h"
#include "net/http_client.h"

namespace quenra::ai {

namespace {

// Also the tag on reasoning read from this provider; contentJson looks for the same tag before it
// sends thinking back.
constexpr std::string_view kProvider = "anthropic";
constexpr std::string_view kAnthropicNativeKind = "anthropic_block";
constexpr std::string_view kApiVersion = "2023-06-01";

Json textBlock(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

// One of our blocks as Anthropic content, or null when it has nothing to send there.
Json contentJson(const ContentBlock& block) {
  // Empty text becomes null, which makes anthropicRequestBody leave the block out.
  if (auto text = blockText(block)) return text->empty() ? Json() : textBlock(*text);
  if (const auto* call = block.as<FunctionToolCall>()) {
    // The arguments are kept as JSON text, but the API takes input as an object.
    return {
        {"type", "tool_use"}, {"id", call->callId}, {"name", call->name}, {"input", argumentsObject(call->arguments)}};
  }
  if (const auto* result = block.as<FunctionToolResult>()) {
    // The id must be the one sent in the matching tool_use block, since the API pairs call and
    // result by it.
    Json out = {{"type", "tool_result"}, {"tool_use_id", result->callId}};
    Json parts = Json::array();
    for (const auto& part : result->parts) {
      if (!part.text.empty()) parts.push_back(textBlock(part.text));
    }
    // An empty text block is refused: a tool that printed nothing sends no content.
    if (!parts.empty()) out["content"] = std::move(parts);
    return out;
  }
  if (const auto* reasoning = block.as<Reasoning>()) {
    // Only thinking that Anthropic signed can go back; another provider's reasoning stays here.
    if (providerExtension(reasoning->extensions, kProvider).is_null() || reasoning->signature.empty()) return {};
    return {{"type", "thinking"}, {"thinking", reasoning->text}, {"signature", reasoning->signature}};
  }
  // Blocks that the decoder stored whole go back as they came; a payload that is not an object is
  // left out.
  if (const auto* other = block.as<OtherBlock>(); other != nullptr && other->type() == kAnthropicNativeKind) {
    return other->payload().is_object() ? other->payload() : Json();
  }
  return {};
}

Json anthropicToolsJson(const std::vector<ToolInfo>& tools) {
  Json out = Json::array();
  for (const auto& tool : tools) {
    // A tool without a parameter object still needs a schema, so it gets one that accepts any
    // object.
    Json schema = tool.parameters.is_object() ? tool.parameters : Json{{"type", "object"}};
    out.push_back({{"name", tool.name}, {"description", tool.description}, {"input_schema", std::move(schema)}});
  }
  return out;
}

// Serves both failed requests and error events within a stream. Type and message are joined as
// "overloaded_error: Overloaded"; if one is missing the other stands alone, and with neither the
// result is empty.
std::string anthropicErrorDetail(const Json& body) {
  const Json& error = jsonMember(body, "error");
  std::string type = jsonText(error, "type");
  std::string message = jsonText(error, "message");
  if (type.empty() && message.empty()) return {};
  return type.empty() ? message : message.empty() ? type : type + ": " + message;
}

// ---- reading the stream -----------------------------------------------------------------------

class AnthropicTurn final : public TurnDecoder {
 public:
  // Turns one event into zero or more chunks. True means the answer is complete, false that more
  // events are expected; blocks_ carries what later events of the same block need.
  Result<bool> onEvent(const StreamEvent& event, std::vector<Message>& chunks) override {
    if (isBlankData(event.data)) return false;
    auto parsed = parseEventJson(kProvider, event);
    if (!parsed) return fail(parsed.error());
    const Json& data = *parsed;
    std::string type = jsonText(data, "type");
    // The type inside the JSON wins; the event's own name is only the fallback.
    if (type.empty()) type = event.type;
    if (type == "message_start") return messageStart(jsonMember(data, "message"));
    if (type == "content_block_start") return blockStart(data, chunks);
    if (type == "content_block_delta") return blockDelta(data, chunks);
    if (type == "content_block_stop") return blockStop(data, chunks);
    if (type == "message_delta") return messageDelta(data, chunks);
    if (type == "message_stop") return true;
    if (type == "error") {
      return fail(Error::kinded(ErrorKind::API, "anthropic stream error: " + shortText(anthropicErrorDetail(data))));
    }
    return false;  // ping, and kinds added later
  }

  // A failure in every case: a complete answer ends with message_stop, so a connection that merely
  // ends must not pass for a short answer.
  Status onEnd() override {
    return fail(Error::kinded(ErrorKind::API, "anthropic stream ended before the answer was complete"));
  }

 private:
  // What is remembered of one content block between its start and its stop event.
  struct BlockState {
    std::string type;
    Json start;               // the block as content_block_start gave it
    std::string partialJson;  // input deltas of blocks we keep whole
    // Keeps blockStop from sending the input of the start event after deltas have already
    // delivered it.
    bool argumentsSent = false;
  };

  static Json tag() { return providerTag(kProvider); }

  Result<bool> messageStart(const Json& message) {
    messageId_ = jsonText(message, "id");
    model_ = jsonText(message, "model");
    mergeUsage(jsonMember(message, "usage"));
    return false;
  }

  Result<bool> blockStart(const Json& data, std::vector<Message>& chunks) {
    const int index = static_cast<int>(jsonInt(data, "index"));
    const Json& block = jsonMember(data, "content_block");
    // Creates the entry on first use; the deltas and the stop event find it again by the same
    // index.
    BlockState& state = blocks_[index];
    state.type = jsonText(block, "type");
    state.start = block;
    if (state.type == "text") {
      // The start event usually carries no text, and an empty chunk would add nothing.
      if (std::string text = jsonText(block, "text"); !text.empty()) {
        chunks.push_back(chunkOf(AssistantGenText{text, {}}, index));
      }
    } else if (state.type == "thinking") {
      Reasoning r{jsonText(block, "thinking"), jsonText(block, "signature"), {}, tag()};
      chunks.push_back(chunkOf(std::move(r), index));
    } else if (state.type == "tool_use") {
      // Id and name are sent once, here, with empty arguments; the argument pieces follow with
      // both left empty.
      chunks.push_back(chunkOf(FunctionToolCall{jsonText(block, "id"), jsonText(block, "name"), "", {}}, index));
    } else if (state.type == "redacted_thinking") {
      // Arrives complete in its start event, so it is passed on at once and blockStop skips this
      // type.
      chunks.push_back(chunkOf(OtherBlock::native(kAnthropicNativeKind, block), index));
    }
    return false;
  }

  Result<bool> blockDelta(const Json& data, std::vector<Message>& chunks) {
    const int index = static_cast<int>(jsonInt(data, "index"));
    const Json& delta = jsonMember(data, "delta");
    const std::string type = jsonText(delta, "type");
    BlockState& state = blocks_[index];
    if (type == "text_delta") {
      chunks.push_back(chunkOf(AssistantGenText{jsonText(delta, "text"), {}}, index));
    } else if (type == "thinking_delta") {
      chunks.push_back(chunkOf(Reasoning{jsonText(delta, "thinking"), "", {}, tag()}, index));
    } else if (type == "signature_delta") {
      // The signature comes apart from the thinking text, so it travels as a piece with empty text
      // under the same index. Without it contentJson could not send the thinking back.
      chunks.push_back(chunkOf(Reasoning{"", jsonText(delta, "signature"), {}, tag()}, index));
    } else if (type == "input_json_delta") {
      std::string piece = jsonText(delta, "partial_json");
      if (state.type == "tool_use") {
        // An empty piece does not count as sent, so input given whole in the start event can still
        // be used.
        if (!piece.empty()) {
          state.argumentsSent = true;
          // Passed on unparsed, because a piece such as {"query": is not valid JSON by itself.
          chunks.push_back(chunkOf(FunctionToolCall{"", "", piece, {}}, index));
        }
      } else {
        // Collected until the block stops, since the pieces can be parsed only once they are
        // joined.
        state.partialJson += piece;
      }
    }
    return false;
  }

  Result<bool> blockStop(const Json& data, std::vector<Message>& chunks) {
    const int index = static_cast<int>(jsonInt(data, "index"));
    auto it = blocks_.find(index);
    // A stop for an index that was never seen has nothing to finish.
    if (it == blocks_.end()) return false;
    BlockState& state = it->second;
    if (state.type == "tool_use" && !state.argumentsSent) {
      // Input given whole in the start event instead of as deltas.
      const Json& input = jsonMember(state.start, "input");
      // An empty input object sends nothing, so the arguments stay an empty string.
      if (input.is_object() && !input.empty())
        chunks.push_back(chunkOf(FunctionToolCall{"", "", dumpJson(input), {}}, index));
    } else if (state.type != "text" && state.type != "thinking" && state.type != "tool_use" &&
               state.type != "redacted_thinking") {
      // A block kind of Anthropic's own (server tool use, its results...): kept whole to go back.
      Json block = state.start.is_object() ? state.start : Json::object();
      if (!state.partialJson.empty()) {
        // If the joined pieces do not parse, the block keeps the input it had in its start event.
        if (auto input = parseJson(state.partialJson); input) block["input"] = std::move(*input);
      }
      chunks.push_back(chunkOf(OtherBlock::native(kAnthropicNativeKind, std::move(block)), index));
    }
    return false;
  }

  // Sends the metadata gathered so far, with totals and not increments, so a later chunk of this
  // kind repeats the earlier figures where they did not change.
  Result<bool> messageDelta(const Json& data, std::vector<Message>& chunks) {
    if (std::string reason = jsonText(jsonMember(data, "delta"), "stop_reason"); !reason.empty()) stopReason_ = reason;
    mergeUsage(jsonMember(data, "usage"));
    chunks.push_back(metaChunk(meta()));
    return false;
  }

  // Later values replace earlier ones, while absent or null ones leave them alone. If
  // message_start gives input_tokens 1200 and output_tokens 1, and message_delta then gives
  // output_tokens 350, the result is 1200 and 350.
  void mergeUsage(const Json& usage) {
    if (!usage.is_object()) return;
    if (usage_.is_null()) usage_ = Json::object();
    for (const auto& [key, value] : usage.items()) {
      if (!value.is_null()) usage_[key] = value;
    }
  }

  ResponseMeta meta() const {
    TokenUsage u;
    // The API counts cached input apart from input_tokens, so the three are added: 100 fresh, 2000
    // written to and 5000 read from the cache make 7100. With 300 output tokens the total is 7400,
    // the figure conversationTokens relies on.
    u.inputTokens = jsonInt(usage_, "input_tokens") + jsonInt(usage_, "cache_creation_input_tokens") +
                    jsonInt(usage_, "cache_read_input_tokens");
    u.outputTokens = jsonInt(usage_, "output_tokens");
    u.totalTokens = u.inputTokens + u.outputTokens;
    // Fields that never arrived are left out instead of being stored empty.
    Json details = Json::object();
    if (!messageId_.empty()) details["id"] = messageId_;
    if (!model_.empty()) details["model"] = model_;
    if (!stopReason_.empty()) details["stop_reason"] = stopReason_;
    if (!usage_.is_null()) details["usage"] = usage_;
    return ResponseMeta{u, providerTag(kProvider, std::move(details))};
  }

  std::map<int, BlockState> blocks_;
  std::string messageId_;
  std::string model_;
  std::string stopReason_;
  // Null until the first usage object arrives, which is how meta knows whether there is any to
  // attach.
  Json usage_;
};

// Holds only what turns have in common, the settings and the HTTP client; the state of an answer
// lives in the decoder made for each call.
class AnthropicModel final : public AgenticModel {
 public:
  explicit AnthropicModel(ProviderSettings settings)
      : settings_(std::move(settings)), http_(std::make_shared<net::HttpClient>(clientOptions())) {
    // Tests the member, because the parameter has already been moved from.
    if (settings_.baseUrl.empty()) settings_.baseUrl = std::string(kAnthropicDefaultBaseUrl);
  }

  Result<std::unique_ptr<ChunkStream>> stream(const Context& ctx, const std::vector<Message>& messages,
                                              const ModelOptions& options) override {
    TurnSetup setup;
    setup.provider = settings_.provider;
    setup.apiKey = settings_.apiKey;
    setup.request.method = "POST";
    setup.request.url = joinUrl(settings_.baseUrl, "/v1/messages");
    setup.request.headers = {{"x-api-key", settings_.apiKey},
                             {"anthropic-version", std::string(kApiVersion)},
                             {"Content-Type", "application/json"},
                             {"Accept", "text/event-stream"}};
    setup.request.body = dumpJson(anthropicRequestBody(settings_.model, messages, options));
    setup.decoderFor = standardDecoderFor;
    setup.errorDetail = anthropicErrorDetail;
    // A new decoder for every call, since it accumulates block, usage and stop state that must not
    // leak into another answer.
    setup.turn = std::make_unique<AnthropicTurn>();
    return startTurn(ctx, http_, std::move(setup));
  }

  // Redirects are not followed: the key travels in a header that must not reach another host.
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

// Builds the body from the conversation in one pass. System messages are pulled out into the
// top-level system field, as the API takes them there, so their place among the other messages is
// lost; the remaining messages keep their order.
Json anthropicRequestBody(const std::string& model, const std::vector<Message>& messages, const ModelOptions& options) {
  Json body = {{"model", model},
               {"max_tokens", kAnthropicMaxOutputTokens},
               {"stream", true},
               {"thinking", {{"type", "adaptive"}, {"display", "summarized"}}},
               {"output_config", {{"effort", "max"}}}};
  Json system = Json::array();
  Json turns = Json::array();
  for (const auto& message : messages) {
    if (message.role == Role::System) {
      for (const auto& block : message.blocks) {
        // Only text can go into the system field; other blocks of a system message are skipped.
        if (auto text = blockText(block); text && !text->empty()) system.push_back(textBlock(*text));
      }
      continue;
    }
    Json content = Json::array();
    for (const auto& block : message.blocks) {
      if (Json c = contentJson(block); !c.is_null()) content.push_back(std::move(c));
    }
    if (content.empty()) continue;  // an empty message is refused
    // Any role but the assistant's is sent as "user", which is also where the API expects tool
    // results.
    turns.push_back(
        {{"role", message.role == Role::Assistant ? "assistant" : "user"}, {"content", std::move(content)}});
  }
  // System and tools are added only when there is something in them.
  if (!system.empty()) body["system"] = std::move(system);
  body["messages"] = std::move(turns);
  if (!options.tools.empty()) body["tools"] = anthropicToolsJson(options.tools);
  return body;
}

// Checks a base URL only when one is given; an empty one is replaced by the default in the
// constructor.
Result<std::shared_ptr<AgenticModel>> newAnthropicModel(ProviderSettings settings) {
  if (!settings.baseUrl.empty()) {
    if (auto valid = validateBaseUrl(settings.baseUrl); !valid) return fail(valid.error());
  }
  return std::shared_ptr<AgenticModel>(std::make_shared<AnthropicModel>(std::move(settings)));
}

}  // namespace quenra::ai
