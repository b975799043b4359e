/*
 * Turns messages into JSON and back. Writing goes from messageToJson down through blockJson and
 * payloadJson; reading mirrors it from readMessage through readBlock and readPayload, with Fields
 * checking the types of members. Absent or null optional members keep their defaults, but a member
 * of the wrong type fails the whole decode. The where string grows at each level, so an error
 * names the exact place. Stream indexes are not written and do not survive a round trip.
 */
#include "ai/conversation_json.h"

#include <initializer_list>

#include "core/format.h"

namespace quenra::ai {

namespace {

// Null is left out rather than written, and Fields::extensions leaves its output null when the
// member is absent, so the value comes back the same.
void putExtensions(Json& payload, const Json& extensions) {
  if (!extensions.is_null()) payload["extensions"] = extensions;
}

// Builds the inner object that blockJson stores under the kind's name. The OtherBlock overload is
// there to complete the visitor: blockJson returns such a block before it gets here.
Json payloadJson(const ContentBlock& block) {
  struct Visitor {
    Json operator()(const UserInputText& b) const { return text(b.text, b.extensions); }
    Json operator()(const AssistantGenText& b) const { return text(b.text, b.extensions); }
    Json operator()(const FunctionToolCall& b) const {
      Json p = {{"call_id", b.callId}, {"name", b.name}, {"arguments", b.arguments}};
      putExtensions(p, b.extensions);
      return p;
    }
    Json operator()(const FunctionToolResult& b) const {
      Json parts = Json::array();
      for (const auto& part : b.parts) parts.push_back({{"type", part.kind}, {"text", part.text}});
      Json p = {{"call_id", b.callId}, {"name", b.name}, {"content", std::move(parts)}};
      putExtensions(p, b.extensions);
      return p;
    }
    Json operator()(const Reasoning& b) const {
      Json summary = Json::array();
      for (const auto& part : b.summary) summary.push_back({{"text", part.text}});
      Json p = {{"text", b.text}, {"signature", b.signature}, {"summary", std::move(summary)}};
      putExtensions(p, b.extensions);
      return p;
    }
    Json operator()(const OtherBlock&) const { return Json(); }
    static Json text(const std::string& text, const Json& extensions) {
      Json p = {{"text", text}};
      putExtensions(p, extensions);
      return p;
    }
  };
  return std::visit(Visitor{}, block.payload);
}

// A user text "hi" becomes {"type":"user_input_text","user_input_text":{"text":"hi"}}. An
// OtherBlock already holds its full stored form, so wrapping it again would change it.
Json blockJson(const ContentBlock& block) {
  if (const auto* other = block.as<OtherBlock>()) return other->block;
  std::string kind = block.type();
  return Json{{"type", kind}, {kind, payloadJson(block)}};
}

// With neither usage nor extensions the result is {}, which readMeta reads back as present but
// empty metadata, distinct from a message that has none.
Json metaJson(const ResponseMeta& meta) {
  Json out = Json::object();
  if (meta.usage) {
    out["usage"] = {{"input_tokens", meta.usage->inputTokens},
                    {"output_tokens", meta.usage->outputTokens},
                    {"total_tokens", meta.usage->totalTokens}};
  }
  putExtensions(out, meta.extensions);
  return out;
}

// ---- reading ---------------------------------------------------------------------------------

Error decodeError(const std::string& where, const std::string& what) {
  // where already carries the outer levels, giving for example: message 2: content block 1:
  // content part 0: "text" must be a string.
  return Error::kinded(ErrorKind::Decode, where + ": " + what);
}

// Reads one optional member of an object; a member of the wrong type is an error.
class Fields {
 public:
  // Keeps a reference to object but its own copy of where, so the JSON must outlive this reader.
  Fields(const Json& object, std::string where) : object_(object), where_(std::move(where)) {}

  // Leaves out untouched when the member is missing, so the caller's initial value acts as the
  // default: a tool result part without "type" keeps the kind "text".
  Status text(const char* key, std::string& out) const {
    const Json* v = find(key);
    if (v == nullptr) return {};
    if (!v->is_string()) return fail(decodeError(where_, strprintf("\"%s\" must be a string", key)));
    out = v->get<std::string>();
    return {};
  }

  Status integer(const char* key, int64_t& out) const {
    const Json* v = find(key);
    if (v == nullptr) return {};
    // A number written as 5.0 is parsed as floating point and is refused here.
    if (!v->is_number_integer()) return fail(decodeError(where_, strprintf("\"%s\" must be an integer", key)));
    out = v->get<int64_t>();
    return {};
  }

  Status extensions(Json& out) const {
    const Json* v = find("extensions");
    if (v == nullptr) return {};
    if (!v->is_object()) return fail(decodeError(where_, "\"extensions\" must be an object"));
    out = *v;
    return {};
  }

  // The array under key (empty when absent), or an error when it is something else.
  Result<const Json*> array(const char* key) const {
    // Callers get a pointer, so the empty array needs an address that stays valid after the call;
    // a local one would dangle.
    static const Json& empty = *new Json(Json::array());
    const Json* v = find(key);
    if (v == nullptr) return &empty;
    if (!v->is_array()) return fail(decodeError(where_, strprintf("\"%s\" must be an array", key)));
    return v;
  }

  const std::string& where() const { return where_; }

 private:
  // Treats an explicit null like a missing member, which gives all the typed readers above the
  // same rule.
  const Json* find(const char* key) const {
    auto it = object_.find(key);
    return it == object_.end() || it->is_null() ? nullptr : &*it;
  }
  const Json& object_;
  std::string where_;
};

// Reads the parts in order and stops at the first bad one, whose index goes into the error. An
// absent "content" gives no parts.
Result<std::vector<ToolResultPart>> readResultParts(const Fields& f) {
  auto list = f.array("content");
  if (!list) return fail(list.error());
  std::vector<ToolResultPart> parts;
  for (size_t i = 0; i < (*list)->size(); ++i) {
    const Json& item = (**list)[i];
    std::string where = f.where() + strprintf(": content part %zu", i);
    if (!item.is_object()) return fail(decodeError(where, "must be an object"));
    Fields pf(item, where);
    ToolResultPart part;
    if (auto s = pf.text("type", part.kind); !s) return fail(s.error());
    if (auto s = pf.text("text", part.text); !s) return fail(s.error());
    parts.push_back(std::move(part));
  }
  return parts;
}

// An entry without "text" still yields an empty part, because concatMessageChunks joins summary
// parts by position and dropping one would shift those after it.
Result<std::vector<ReasoningSummaryPart>> readSummary(const Fields& f) {
  auto list = f.array("summary");
  if (!list) return fail(list.error());
  std::vector<ReasoningSummaryPart> parts;
  for (size_t i = 0; i < (*list)->size(); ++i) {
    const Json& item = (**list)[i];
    std::string where = f.where() + strprintf(": summary part %zu", i);
    if (!item.is_object()) return fail(decodeError(where, "must be an object"));
    ReasoningSummaryPart part;
    if (auto s = Fields(item, where).text("text", part.text); !s) return fail(s.error());
    parts.push_back(std::move(part));
  }
  return parts;
}

// The first failure among member reads that have all been made.
Status firstFailure(std::initializer_list<Status> reads) {
  // A braced list is evaluated from left to right, so when several members are bad the one listed
  // first is reported. Later reads have run by then, and callers drop the half-filled value.
  for (const auto& s : reads) {
    if (!s) return s;
  }
  return {};
}

// kind must have passed isKnownKind, because what matches none of the branches is read as
// Reasoning at the end.
Result<BlockPayload> readPayload(std::string_view kind, const Fields& f) {
  if (kind == kUserInputText || kind == kAssistantGenText) {
    std::string text;
    Json ext;
    if (auto s = firstFailure({f.text("text", text), f.extensions(ext)}); !s) return fail(s.error());
    if (kind == kUserInputText) return BlockPayload(UserInputText{std::move(text), std::move(ext)});
    return BlockPayload(AssistantGenText{std::move(text), std::move(ext)});
  }
  if (kind == kFunctionToolCall) {
    FunctionToolCall call;
    if (auto s = firstFailure({f.text("call_id", call.callId), f.text("name", call.name),
                               f.text("arguments", call.arguments), f.extensions(call.extensions)});
        !s) {
      return fail(s.error());
    }
    return BlockPayload(std::move(call));
  }
  if (kind == kFunctionToolResult) {
    FunctionToolResult result;
    if (auto s = firstFailure(
            {f.text("call_id", result.callId), f.text("name", result.name), f.extensions(result.extensions)});
        !s) {
      return fail(s.error());
    }
    // The parts are read apart from the list above because readResultParts returns a Result with
    // the parts, not a Status that firstFailure could take.
    auto parts = readResultParts(f);
    if (!parts) return fail(parts.error());
    result.parts = std::move(*parts);
    return BlockPayload(std::move(result));
  }
  Reasoning reasoning;
  if (auto s = firstFailure({f.text("text", reasoning.text), f.text("signature", reasoning.signature),
                             f.extensions(reasoning.extensions)});
      !s) {
    return fail(s.error());
  }
  auto summary = readSummary(f);
  if (!summary) return fail(summary.error());
  reasoning.summary = std::move(*summary);
  return BlockPayload(std::move(reasoning));
}

// Must list the same kinds as readPayload handles. A kind added here without a branch there would
// be read as Reasoning; one missing here would be kept as an OtherBlock.
bool isKnownKind(std::string_view kind) {
  return kind == kUserInputText || kind == kAssistantGenText || kind == kFunctionToolCall ||
         kind == kFunctionToolResult || kind == kReasoning;
}

Result<ContentBlock> readBlock(const Json& value, const std::string& where) {
  if (!value.is_object()) return fail(decodeError(where, "must be an object"));
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return fail(decodeError(where, "\"type\" must be a string"));
  const std::string kind = type->get<std::string>();
  // An unknown kind is no error: the whole value is kept, with nothing but its "type" checked, and
  // blockJson writes it back as it was.
  if (!isKnownKind(kind)) return ContentBlock{OtherBlock{value}, {}};
  auto payload = value.find(kind);
  if (payload == value.end() || !payload->is_object()) {
    return fail(decodeError(where, strprintf("\"%s\" must be an object", kind.c_str())));
  }
  auto read = readPayload(kind, Fields(*payload, where));
  if (!read) return fail(read.error());
  return ContentBlock{std::move(*read), {}};
}

Result<ResponseMeta> readMeta(const Json& value, const std::string& where) {
  if (!value.is_object()) return fail(decodeError(where, "\"response_meta\" must be an object"));
  ResponseMeta meta;
  Fields f(value, where + ": response_meta");
  if (auto s = f.extensions(meta.extensions); !s) return fail(s.error());
  auto usage = value.find("usage");
  if (usage != value.end() && !usage->is_null()) {
    if (!usage->is_object()) return fail(decodeError(f.where(), "\"usage\" must be an object"));
    // Filled completely before it is copied into meta. {"input_tokens":5} gives 5, 0 and 0: a
    // missing total stays 0 and is not computed from the others. A missing or null "usage" leaves
    // meta.usage unset instead.
    TokenUsage u;
    Fields uf(*usage, f.where() + ": usage");
    for (auto [key, out] : {std::pair{"input_tokens", &u.inputTokens}, std::pair{"output_tokens", &u.outputTokens},
                            std::pair{"total_tokens", &u.totalTokens}}) {
      if (auto s = uf.integer(key, *out); !s) return fail(s.error());
    }
    meta.usage = u;
  }
  return meta;
}

// Only "role" is required; without "content_blocks" the message has no blocks. An unknown role is
// an error, unlike an unknown block kind, since Role has no value that could carry it.
Result<Message> readMessage(const Json& value, const std::string& where) {
  if (!value.is_object()) return fail(decodeError(where, "must be an object"));
  auto role = value.find("role");
  if (role == value.end() || !role->is_string()) return fail(decodeError(where, "\"role\" must be a string"));
  auto parsed = parseRole(role->get<std::string>());
  if (!parsed) return fail(decodeError(where, "unknown role " + quote(role->get<std::string>())));
  Message message;
  message.role = *parsed;
  auto blocks = Fields(value, where).array("content_blocks");
  if (!blocks) return fail(blocks.error());
  for (size_t i = 0; i < (*blocks)->size(); ++i) {
    auto block = readBlock((**blocks)[i], where + strprintf(": content block %zu", i));
    if (!block) return fail(block.error());
    message.blocks.push_back(std::move(*block));
  }
  auto meta = value.find("response_meta");
  if (meta != value.end() && !meta->is_null()) {
    auto read = readMeta(*meta, where);
    if (!read) return fail(read.error());
    message.responseMeta = std::move(*read);
  }
  return message;
}

}  // namespace

Json messageToJson(const Message& message) {
  Json blocks = Json::array();
  for (const auto& block : message.blocks) blocks.push_back(blockJson(block));
  Json out = {{"role", std::string(roleName(message.role))}, {"content_blocks", std::move(blocks)}};
  if (message.responseMeta) out["response_meta"] = metaJson(*message.responseMeta);
  return out;
}

// A single message has no index, so its error paths start with plain "message" where
// decodeMessages uses "message 0" and so on.
Result<Message> messageFromJson(const Json& value) { return readMessage(value, "message"); }

std::string encodeMessages(const std::vector<Message>& messages) {
  Json out = Json::array();
  for (const auto& m : messages) out.push_back(messageToJson(m));
  return dumpJson(out);
}

Result<std::vector<Message>> decodeMessages(std::string_view text) {
  // Blank text counts as an empty conversation and is caught before parsing, as it is not valid
  // JSON. The text null does parse, but fails the array check below.
  if (trimSpace(text).empty()) return std::vector<Message>{};
  auto parsed = parseJson(text);
  if (!parsed) return fail(Error::kinded(ErrorKind::Decode, "conversation", parsed.error()));
  if (!parsed->is_array()) return fail(Error::kinded(ErrorKind::Decode, "conversation: must be a JSON array"));
  std::vector<Message> out;
  out.reserve(parsed->size());
  for (size_t i = 0; i < parsed->size(); ++i) {
    auto m = readMessage((*parsed)[i], strprintf("message %zu", i));
    // One bad message fails the whole decode; the messages read before it are dropped, so a caller
    // does not get a shortened history.
    if (!m) return fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace quenra::ai
