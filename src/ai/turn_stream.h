#pragma once

// What the three provider clients share: one streamed turn over HTTP, read on the caller's thread
// while a thread of its own runs the transfer, and the rules for turning a provider's failures into
// errors that name the provider.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/conversation.h"
#include "ai/event_stream.h"
#include "ai/model.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "net/http_client.h"

namespace quenra::ai {

// A provider's reading of its own events.
class TurnDecoder {
 public:
  virtual ~TurnDecoder() = default;
  // Handles one event and appends the chunks it yields; true once the answer is complete.
  virtual Result<bool> onEvent(const StreamEvent& event, std::vector<Message>& chunks) = 0;
  // The body ended before onEvent reported the answer complete: an error, or none when that is
  // how the provider ends an answer.
  virtual Status onEnd() = 0;
};

using DecoderChooser = std::function<std::unique_ptr<EventStreamDecoder>(std::string_view contentType, ByteSource&)>;

struct TurnSetup {
  std::string provider;  // names the provider in every error
  std::string apiKey;    // never shown: removed from any text the provider sends back
  net::HttpRequest request;
  // The event decoder for a successful answer's content type; null when it is not an event stream.
  DecoderChooser decoderFor;
  // "type: message" from a JSON error body; empty when the body holds no error it knows.
  std::function<std::string(const Json& body)> errorDetail;
  std::unique_ptr<TurnDecoder> turn;
};

inline constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;

// Sends the request and waits for the answer's head. A transport failure, a status outside
// 200-299 or an answer that is not an event stream fails here; otherwise the stream reads the
// events as recv() asks for them.
Result<std::unique_ptr<ChunkStream>> startTurn(const Context& ctx, std::shared_ptr<net::HttpClient> client,
                                               TurnSetup setup);

// The standard event decoder for a "text/event-stream" content type (any parameters), else null.
std::unique_ptr<EventStreamDecoder> standardDecoderFor(std::string_view contentType, ByteSource& body);
// The media type of a content type: lower case, without parameters.
std::string mediaType(std::string_view contentType);

// Every occurrence of the secret replaced by "[redacted]".
std::string scrubSecret(std::string text, std::string_view secret);
// The text of a JSON error body or event, cut to a readable length.
std::string shortText(std::string_view text);

// The data of an event as JSON; a Decode error naming the provider and the event otherwise.
Result<Json> parseEventJson(std::string_view provider, const StreamEvent& event);
// An event whose data is only white space (keep-alives of some proxies) carries nothing.
bool isBlankData(std::string_view data);

// A base URL must be an absolute http or https URL with a host.
Status validateBaseUrl(std::string_view url);
// The base with its trailing slashes removed, then the path.
std::string joinUrl(std::string_view base, std::string_view path);

// Small readers of provider JSON: the member as text, integer or object, or a fallback.
std::string jsonText(const Json& object, const char* key);
int64_t jsonInt(const Json& object, const char* key);
const Json& jsonMember(const Json& object, const char* key);

// Chunk building.
Message chunkOf(BlockPayload payload, int streamIndex);
Message metaChunk(ResponseMeta meta);
// {provider: fields}: the extension object that marks what a provider made.
Json providerTag(std::string_view provider, Json fields = Json::object());

// Replaying history.
// The text of a text block (either kind), or nullopt for other blocks.
std::optional<std::string> blockText(const ContentBlock& block);
// Tool-call arguments as the JSON object the provider wants back: {} when they are empty or not
// an object (a model's malformed call, whose tool result already told it so).
Json argumentsObject(std::string_view arguments);
// The texts of a tool result's parts, one after another.
std::string resultText(const FunctionToolResult& result);

}  // namespace quenra::ai
