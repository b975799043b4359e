/*
 * Plays the server side of three model APIs for tests: it checks a request strictly, then streams
 * the next scripted turn in that provider's own event format. A request passes through a check
 * function, parseTurn, a render function that yields Frames, and streamReply, which turns those
 * frames into a Reply with the scripted faults applied. Rendering writes down the ids, signatures
 * and arguments it hands out in Issued, and later checks compare the replayed conversation with
 * that record. The script queue, the turn counter and Issued are shared between requests, so they
 * are used under one mutex. A refused request leaves the script queue untouched.
 */
#include "fakes/fake_models.h"

#include <algorithm>
#include <cctype>

namespace quenra::fakes {

using json = nlohmann::json;

// What earlier answers handed to the client, kept so that a later request can be checked for
// faithful replay. The render functions write it and the check functions only read it. It is
// filled while a turn is rendered, before streamReply cuts anything, so a stream that is dropped
// halfway still leaves all of its ids known.
struct FakeModelService::Issued {
  // anthropic
  std::map<std::string, std::string> thinkingBySignature;
  std::map<std::string, json> toolUses;                   // id -> {"name", "input"}
  std::map<std::string, std::string> thinkingOfToolTurn;  // tool id -> signature of its turn's first thinking
  // openai
  std::map<std::string, std::string> reasoningContent;  // reasoning item id -> final encrypted content
  // The arguments are kept as the raw string, unlike the parsed input in toolUses, so an OpenAI
  // call must come back byte for byte.
  std::map<std::string, json> functionCalls;            // call id -> {"name", "arguments"}
  // gemini
  std::map<std::string, std::string> callSignatures;  // name + "\n" + args -> thought signature
};

namespace {

using Issued = FakeModelService::Issued;
using Problem = std::optional<std::string>;

// ---- the script ---------------------------------------------------------------------------------

struct Item {
  // Text is the default because parseTurn sets the kind only for reasoning and tool calls.
  enum class Kind { Reasoning, Text, ToolCall } kind = Kind::Text;
  std::string text;
  // The scripted signature of a reasoning item. When it is empty the render functions make one
  // from the turn number.
  std::string signature;
  // Read by renderOpenAI alone; when it is empty the reasoning text itself becomes the single
  // summary part.
  std::vector<std::string> summary;
  std::string id;
  std::string name;
  // JSON text rather than a parsed value, so that it can be streamed in pieces and can be scripted
  // exactly as the client should receive it.
  std::string arguments;
};

// One scripted answer after parsing. If raw is set, nothing else in it is used; otherwise a status
// other than 200 gives an error reply, and only with status 200 do the output items and the stream
// faults matter.
struct Turn {
  std::vector<Item> output;
  // Into how many deltas each text, reasoning text or argument string is split; parseTurn keeps it
  // at 1 or more.
  int pieces = 1;
  int64_t inputTokens = 11;
  int64_t outputTokens = 7;
  bool keepAlives = false;
  // Counted in events, without keep-alives. An unset value means no fault, while 0 means the fault
  // comes before the first event.
  std::optional<int> errorAfter, dropAfter, stallAfter;
  int status = 200;
  std::string errorType;
  std::string errorMessage;
  // Chooses the shape of an error sent inside a stream: "flat" is understood by renderOpenAI and
  // "bare" by renderGemini. Other values give the nested or framed shape.
  std::string errorForm;
  // Only renderGemini reads this: without it, reasoning items send no text and contribute just
  // their signature.
  bool thoughtParts = false;
  std::string contentType;
  int chunkDelayMs = 0;
  std::optional<Reply> raw;

  bool hasToolCall() const {
    return std::any_of(output.begin(), output.end(), [](const Item& i) { return i.kind == Item::Kind::ToolCall; });
  }
};

// Keeps an absent key apart from 0, which is a meaningful event count. A key that is present must
// hold a number, since get<int>() throws on null or text.
std::optional<int> optionalInt(const json& spec, const char* key) {
  if (!spec.contains(key)) return std::nullopt;
  return spec[key].get<int>();
}

// Turns the JSON script into a Turn, with defaults for what is left out. The spec must be an
// object, because value() throws on other types, and it also throws when a key holds the wrong
// type.
Turn parseTurn(const json& spec) {
  Turn t;
  if (spec.contains("reply")) t.raw = Reply::fromJson(spec["reply"]);
  for (const auto& o : spec.value("output", json::array())) {
    Item item;
    // The first matching key decides the kind, so an item with both "reasoning" and "tool_call" is
    // reasoning. An item with neither is text, possibly empty.
    if (o.contains("reasoning")) {
      item.kind = Item::Kind::Reasoning;
      item.text = o["reasoning"].get<std::string>();
      item.signature = o.value("signature", "");
      item.summary = o.value("summary", std::vector<std::string>{});
    } else if (o.contains("tool_call")) {
      const json& c = o["tool_call"];
      item.kind = Item::Kind::ToolCall;
      item.id = c.value("id", "");
      item.name = c.value("name", "");
      item.arguments = c.value("arguments", "{}");
    } else {
      item.text = o.value("text", "");
    }
    t.output.push_back(std::move(item));
  }
  // splitPieces divides by this number, so zero and negative values are raised to 1.
  t.pieces = std::max(1, spec.value("pieces", 1));
  if (spec.contains("usage")) {
    // The current value serves as the fallback, so a script may give just one of the two counts
    // and keep the default of the other.
    t.inputTokens = spec["usage"].value("input", t.inputTokens);
    t.outputTokens = spec["usage"].value("output", t.outputTokens);
  }
  t.keepAlives = spec.value("keep_alives", false);
  t.errorAfter = optionalInt(spec, "error_after");
  t.dropAfter = optionalInt(spec, "drop_after");
  t.stallAfter = optionalInt(spec, "stall_after");
  t.status = spec.value("status", 200);
  if (spec.contains("error")) {
    t.errorType = spec["error"].value("type", "");
    t.errorMessage = spec["error"].value("message", "");
  }
  t.errorForm = spec.value("error_form", "");
  t.thoughtParts = spec.value("thought_parts", false);
  t.contentType = spec.value("content_type", "");
  t.chunkDelayMs = spec.value("chunk_delay_ms", 0);
  return t;
}

// The text in n pieces of about equal size, never splitting a UTF-8 character.
std::vector<std::string> splitPieces(const std::string& text, int n) {
  std::vector<std::string> out;
  size_t start = 0;
  // Cuts at i/n of the byte length. Seven ASCII letters in 3 pieces end at 7*1/3=2, 7*2/3=4 and 7,
  // giving sizes 2, 2 and 3. The start + 1 floor makes each piece at least one byte, so a text
  // shorter than n gives fewer pieces: 2 letters with n = 5 give two.
  for (int i = 1; i <= n && start < text.size(); ++i) {
    size_t end =
        i == n ? text.size() : std::max(start + 1, text.size() * static_cast<size_t>(i) / static_cast<size_t>(n));
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  // Empty text still yields one empty piece, so the render functions send at least one delta for
  // it.
  if (out.empty()) out.push_back("");
  return out;
}

// The frames of one stream; keep-alives do not count as events for error_after and friends.
struct Frames {
  // The entries of frames and counted run in parallel, which is why event() is the one place that
  // appends to them. counted is false for a keep-alive.
  std::vector<std::string> frames;
  std::vector<bool> counted;
  // Filled in for each rendered turn but sent only when error_after is set; streamReply appends it
  // after the last event let through.
  std::string errorFrame;
  std::string contentType;
  bool keepAlives = false;
  std::vector<std::string> keepAliveFrames;
  size_t keepAliveTurn = 0;

  // Puts a keep-alive before every event but the first, taking keepAliveFrames in rotation: with
  // three of them the gaps get numbers 0, 1, 2, 0 and so on. keepAliveFrames must not be empty
  // when keepAlives is on, because its size is the divisor.
  void event(std::string frame) {
    if (keepAlives && !frames.empty()) {
      frames.push_back(keepAliveFrames[keepAliveTurn++ % keepAliveFrames.size()]);
      counted.push_back(false);
    }
    frames.push_back(std::move(frame));
    counted.push_back(true);
  }
};

// Applies the scripted faults to a fully rendered stream. An error ends the list of frames early
// and adds the error frame. A drop or stall joins the frames into one body and marks a byte offset
// in it. Otherwise each frame goes out as its own chunk.
Reply streamReply(const Turn& turn, Frames f) {
  std::vector<std::string> frames;
  int events = 0;
  size_t cutBytes = 0;
  // When both are scripted, the event count of dropAfter sets the offset for both.
  std::optional<int> cutAt = turn.dropAfter ? turn.dropAfter : turn.stallAfter;
  size_t bytes = 0;
  for (size_t i = 0; i < f.frames.size(); ++i) {
    // The test sits before the push, so exactly errorAfter events get through. With errorAfter 2
    // and keep-alives on, the client sees event, keep-alive, event, keep-alive, then the error
    // frame; with 0 it sees the error frame alone.
    if (turn.errorAfter && f.counted[i] && events == *turn.errorAfter) break;
    frames.push_back(f.frames[i]);
    bytes += f.frames[i].size();
    // bytes already includes this frame and any keep-alives before it, so the cut falls exactly on
    // the end of the chosen event. Frames of 100, 20 (keep-alive) and 80 bytes with a cut after 2
    // events give 200. The -1 can never equal the count, so without a cut nothing is marked.
    if (f.counted[i] && ++events == cutAt.value_or(-1)) cutBytes = bytes;
  }
  if (turn.errorAfter) frames.push_back(f.errorFrame);
  Reply r;
  r.status = 200;
  r.headers = {{"Content-Type", turn.contentType.empty() ? f.contentType : turn.contentType},
               {"Cache-Control", "no-cache"}};
  // A cut is given as a byte offset into the body, so the frames have to be joined here instead of
  // being sent as chunks; chunk_delay_ms therefore has no effect on such a turn.
  if (cutAt) {
    for (const auto& frame : frames) r.body += frame;
    if (turn.dropAfter) r.dropAfter = cutBytes;
    if (turn.stallAfter) r.stallAfter = cutBytes;
    return r;
  }
  r.chunks = std::move(frames);
  r.chunkDelay = std::chrono::milliseconds(turn.chunkDelayMs);
  return r;
}

// An empty scripted value counts as not scripted, so a script cannot ask for an empty id,
// signature or error message.
std::string scriptedOr(const std::string& value, const std::string& fallback) {
  return value.empty() ? fallback : value;
}

// ---- checks shared by the providers -------------------------------------------------------------

Problem checkToolSchema(const json& schema, const std::string& where) {
  // Callers pass a null value when the schema is missing, and it is refused here. The object test
  // has to come first, since value() throws on anything else.
  if (!schema.is_object() || schema.value("type", "") != "object") return where + " must be an object schema";
  return std::nullopt;
}

// ^[a-zA-Z0-9_-]{1,64}$
bool validToolName(const std::string& name) {
  // The cast matters for bytes of non-ASCII characters: isalnum is undefined for negative values,
  // which a plain char can hold.
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

// ================================== Anthropic ====================================================

Reply anthropicError(int status, const std::string& type, const std::string& message) {
  // A scripted type wins over the one derived from the status, so a test can pair any type with
  // any status.
  std::string t = type;
  if (t.empty()) {
    switch (status) {
      case 401: t = "authentication_error"; break;
      case 403: t = "permission_error"; break;
      case 404: t = "not_found_error"; break;
      case 429: t = "rate_limit_error"; break;
      case 500: t = "api_error"; break;
      case 529: t = "overloaded_error"; break;
      default: t = "invalid_request_error";
    }
  }
  return Reply::json(status,
                     {{"type", "error"}, {"error", {{"type", t}, {"message", message}}}, {"request_id", "req_fake"}});
}

// Real answers pad some JSON with blanks before the closing brace.
std::string anthropicFrame(const std::string& name, const json& data, bool pad) {
  std::string text = data.dump();
  // size() - 1 is the place of the closing brace, because data is an object. For {"a":1}, 7
  // characters long, the blanks go in at 6, and the result is still valid JSON.
  if (pad) text.insert(text.size() - 1, "       ");
  return "event: " + name + "\ndata: " + text + "\n\n";
}

// Renders a turn as message_start, then a start, deltas and a stop for each item, then
// message_delta and message_stop. The item's place in the script is its block index. Each
// signature and tool id is put into issued on the way, so that checkAnthropicBlock can recognise
// it when it comes back.
Frames renderAnthropic(const Turn& t, int turnNumber, const std::string& model, Issued& issued) {
  Frames f;
  f.contentType = "text/event-stream; charset=utf-8";
  f.keepAlives = t.keepAlives;
  f.keepAliveFrames = {"event: ping\ndata: {\"type\": \"ping\"}\n\n", "\n", ": keep-alive\n\n"};
  const std::string tn = std::to_string(turnNumber);
  int n = 0;
  // Every second event is padded: message_start is plain, the next one padded, and so on. A client
  // thus meets both forms in one stream.
  auto ev = [&](const std::string& name, const json& data) { f.event(anthropicFrame(name, data, ++n % 2 == 0)); };
  ev("message_start", {{"type", "message_start"},
                       {"message",
                        {{"id", "msg_fake_" + tn},
                         {"type", "message"},
                         {"role", "assistant"},
                         {"model", model.empty() ? "claude-fake" : model},
                         {"content", json::array()},
                         {"stop_reason", nullptr},
                         {"stop_sequence", nullptr},
                         {"usage",
                          {{"input_tokens", t.inputTokens},
                           {"cache_creation_input_tokens", 0},
                           {"cache_read_input_tokens", 0},
                           {"output_tokens", 1}}}}}});
  // Signature of the first reasoning item so far. Tool calls after it are tied to it; a tool call
  // scripted before any reasoning gets no entry in thinkingOfToolTurn, and its replay needs no
  // leading thinking block.
  std::string firstSignature;
  for (size_t i = 0; i < t.output.size(); ++i) {
    const Item& item = t.output[i];
    const json index = static_cast<int>(i);
    auto delta = [&](const json& d) {
      ev("content_block_delta", {{"type", "content_block_delta"}, {"index", index}, {"delta", d}});
    };
    if (item.kind == Item::Kind::Reasoning) {
      // For item 0 of turn 2 the made-up signature ends in "2x0==", so the turn number and the
      // item index keep generated signatures apart until reset() starts the numbering again.
      std::string sig = scriptedOr(item.signature, "EqQBfakeSignature" + tn + "x" + std::to_string(i) + "==");
      issued.thinkingBySignature[sig] = item.text;
      if (firstSignature.empty()) firstSignature = sig;
      ev("content_block_start", {{"type", "content_block_start"},
                                 {"index", index},
                                 {"content_block", {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}}});
      for (const auto& piece : splitPieces(item.text, t.pieces))
        delta({{"type", "thinking_delta"}, {"thinking", piece}});
      // The signature comes in a delta of its own after the text; the one in content_block_start
      // is empty. A client must collect this one to pass the replay check.
      delta({{"type", "signature_delta"}, {"signature", sig}});
    } else if (item.kind == Item::Kind::Text) {
      ev("content_block_start",
         {{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}});
      for (const auto& piece : splitPieces(item.text, t.pieces)) delta({{"type", "text_delta"}, {"text", piece}});
    } else {
      std::string id = scriptedOr(item.id, "toolu_fake_" + tn + "_" + std::to_string(i));
      // Parsed without exceptions, so arguments that are not valid JSON can still be scripted and
      // are streamed as they stand below.
      json input = json::parse(item.arguments, nullptr, false);
      issued.toolUses[id] = {{"name", item.name}, {"input", input}};
      if (!firstSignature.empty()) issued.thinkingOfToolTurn[id] = firstSignature;
      ev("content_block_start", {{"type", "content_block_start"},
                                 {"index", index},
                                 {"content_block",
                                  {{"type", "tool_use"},
                                   {"id", id},
                                   {"name", item.name},
                                   {"caller", {{"type", "direct"}}},
                                   {"input", json::object()}}}});
      // An empty first delta comes before the real pieces, so a client must join fragments and not
      // try to parse each one as JSON.
      delta({{"type", "input_json_delta"}, {"partial_json", ""}});
      for (const auto& piece : splitPieces(item.arguments, t.pieces)) {
        delta({{"type", "input_json_delta"}, {"partial_json", piece}});
      }
    }
    ev("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
  }
  ev("message_delta",
     {{"type", "message_delta"},
      {"delta", {{"stop_reason", t.hasToolCall() ? "tool_use" : "end_turn"}, {"stop_sequence", nullptr}}},
      {"usage", {{"output_tokens", t.outputTokens}}}});
  ev("message_stop", {{"type", "message_stop"}});
  f.errorFrame = "event: error\ndata: " +
                 json{{"type", "error"},
                      {"error",
                       {{"type", scriptedOr(t.errorType, "overloaded_error")},
                        {"message", scriptedOr(t.errorMessage, "Overloaded")}}}}
                     .dump() +
                 "\n\n";
  return f;
}

// Checks one block of a message and returns the complaint, or nothing when the block is fine.
// Thinking and tool_use blocks must match what renderAnthropic recorded. A redacted_thinking block
// is only checked for its role, as no render function issues one.
Problem checkAnthropicBlock(const json& b, const std::string& role, const std::string& where, const Issued& issued) {
  const std::string type = b.value("type", "");
  if (type == "text") {
    if (!b.contains("text") || !b["text"].is_string() || b["text"].get<std::string>().empty()) {
      return where + ": text content blocks must be non-empty";
    }
  } else if (type == "thinking" || type == "redacted_thinking") {
    if (role != "assistant") return where + ": thinking blocks belong to assistant messages";
    if (type == "thinking") {
      auto it = issued.thinkingBySignature.find(b.value("signature", ""));
      if (it == issued.thinkingBySignature.end()) return where + ": invalid signature in thinking block";
      // Compares with the whole scripted text, so the client must have joined all thinking deltas
      // without loss or trimming.
      if (b.value("thinking", "") != it->second) return where + ": thinking block was modified";
    }
  } else if (type == "tool_use") {
    if (role != "assistant") return where + ": tool_use blocks belong to assistant messages";
    auto it = issued.toolUses.find(b.value("id", ""));
    if (it == issued.toolUses.end()) return where + ": unknown tool_use id";
    if (b.value("name", "") != it->second["name"]) return where + ": tool_use name differs from the call";
    // Compares parsed values, so the order of keys and the blanks between them may differ from the
    // streamed text.
    if (!b.contains("input") || b["input"] != it->second["input"])
      return where + ": tool_use input differs from the call";
  } else if (type == "tool_result") {
    if (role != "user") return where + ": tool_result blocks belong to user messages";
    // The content may be missing or a plain string; only a list is looked into, and there each
    // part must be text that is not empty.
    if (b.contains("content") && b["content"].is_array()) {
      for (const auto& part : b["content"]) {
        if (part.value("type", "") != "text" || part.value("text", "").empty()) {
          return where + ": tool_result content must be non-empty text blocks";
        }
      }
    }
  } else {
    return where + ": unknown content block type " + type;
  }
  return std::nullopt;
}

// Collects the values of key from the blocks of one type. The result is a set, so repeated ids
// count once. Content given as a plain string holds no blocks and yields an empty set.
std::set<std::string> blockIds(const json& content, const char* type, const char* key) {
  std::set<std::string> ids;
  if (!content.is_array()) return ids;
  for (const auto& b : content) {
    if (b.value("type", "") == type) ids.insert(b.value(key, ""));
  }
  return ids;
}

// Checks the conversation as a whole: roles, block contents, and the pairing of tool calls with
// results. An assistant message's tool_use ids must equal the tool_result ids of the message right
// after it, in both directions. The first complaint found is returned.
Problem checkAnthropicMessages(const json& messages, const Issued& issued) {
  if (!messages.is_array() || messages.empty()) return std::string("messages: at least one message is required");
  if (messages[0].value("role", "") != "user") return std::string("messages: the first message must use the user role");
  for (size_t i = 0; i < messages.size(); ++i) {
    const json& m = messages[i];
    const std::string where = "messages." + std::to_string(i);
    const std::string role = m.value("role", "");
    if (role != "user" && role != "assistant") return where + ": role must be user or assistant";
    const json& content = m.contains("content") ? m["content"] : json();
    if (content.is_string()) continue;
    if (!content.is_array() || content.empty()) return where + ": content must be a non-empty list";
    for (size_t j = 0; j < content.size(); ++j) {
      if (auto p = checkAnthropicBlock(content[j], role, where + ".content." + std::to_string(j), issued)) return p;
    }
    if (role != "assistant") continue;
    auto uses = blockIds(content, "tool_use", "id");
    for (const auto& id : uses) {
      // With thinking on, an assistant turn that used tools must begin with its thinking block.
      auto thinking = issued.thinkingOfToolTurn.find(id);
      // The leading block must carry the signature of the very turn that made the call; a valid
      // thinking block from another turn is refused too.
      if (thinking != issued.thinkingOfToolTurn.end() &&
          (content[0].value("type", "") != "thinking" || content[0].value("signature", "") != thinking->second)) {
        return where + ": expected `thinking` first, but found `" + content[0].value("type", "") +
               "`: when thinking is enabled, an assistant message with tool use must start with its thinking block";
      }
    }
    const json next = i + 1 < messages.size() ? messages[i + 1] : json();
    auto results = next.is_object() ? blockIds(next["content"], "tool_result", "tool_use_id") : std::set<std::string>{};
    for (const auto& id : uses) {
      // A tool call in the last message has no follow-up yet, so only calls with a message after
      // them need a result.
      if (i + 1 < messages.size() && results.count(id) == 0) {
        return where + ": tool_use ids were found without tool_result blocks immediately after: " + id;
      }
    }
    for (const auto& id : results) {
      if (uses.count(id) == 0)
        return "messages." + std::to_string(i + 1) + ": unexpected tool_use_id in tool_result: " + id;
    }
  }
  return std::nullopt;
}

// Returns the refusal to send, or nothing when the request is acceptable. Path, key and version
// come first, so a wrong key gets 401 even when the body is broken. The settings are compared
// exactly with what the client under test should send; an extra key in "thinking" or
// "output_config" is refused as well.
std::optional<Reply> checkAnthropic(const RecordedRequest& r, const json& body, const std::string& key,
                                    const std::string& model, const Issued& issued) {
  auto bad = [](const std::string& m) { return anthropicError(400, "", "fake anthropic: " + m); };
  if (r.method != "POST" || r.path() != "/v1/messages") return anthropicError(404, "", "Not found");
  if (r.header("x-api-key") != key) return anthropicError(401, "", "invalid x-api-key");
  if (r.header("anthropic-version") != "2023-06-01") return bad("anthropic-version header missing");
  // A body that failed to parse is not an object either and ends here. All later value() calls
  // rely on this test, since they throw on other types.
  if (!body.is_object()) return bad("the body is not a JSON object");
  // contains() must come before the index: on a const json, operator[] with a missing key is not
  // allowed, and it does not give null.
  if (!body.contains("model") || !body["model"].is_string()) return bad("model: field required");
  if (!model.empty() && body["model"] != model)
    return anthropicError(404, "", "model: " + body["model"].get<std::string>());
  if (body.value("stream", false) != true) return bad("stream must be true");
  if (body.value("max_tokens", 0) != 32768) return bad("max_tokens must be 32768");
  if (body.value("thinking", json()) != json{{"type", "adaptive"}, {"display", "summarized"}}) {
    return bad("thinking must be adaptive with display summarized");
  }
  if (body.value("output_config", json()) != json{{"effort", "max"}})
    return bad("output_config must be {\"effort\":\"max\"}");
  if (body.contains("system")) {
    const json& s = body["system"];
    bool ok = s.is_string() || (s.is_array() && std::all_of(s.begin(), s.end(), [](const json& b) {
                                  return b.value("type", "") == "text" && !b.value("text", "").empty();
                                }));
    if (!ok) return bad("system must be a string or non-empty text blocks");
  }
  if (body.contains("tools")) {
    for (size_t i = 0; i < body["tools"].size(); ++i) {
      const json& tool = body["tools"][i];
      std::string where = "tools." + std::to_string(i);
      if (!validToolName(tool.value("name", ""))) return bad(where + ".name is invalid");
      if (!tool.contains("description") || !tool["description"].is_string())
        return bad(where + ".description required");
      if (auto p = checkToolSchema(tool.value("input_schema", json()), where + ".input_schema")) return bad(*p);
    }
  }
  if (auto p = checkAnthropicMessages(body.value("messages", json()), issued)) return bad(*p);
  return std::nullopt;
}

// =================================== OpenAI ======================================================

Reply openAIError(int status, const std::string& type, const std::string& message) {
  // Picks the type by status unless one is given: 503 becomes "server_error", 404
  // "invalid_request_error". The same word is used for both type and code in the answer.
  std::string t = type.empty() ? (status == 401   ? "invalid_api_key"
                                  : status == 429 ? "rate_limit_exceeded"
                                  : status >= 500 ? "server_error"
                                                  : "invalid_request_error")
                               : type;
  return Reply::json(status, {{"error", {{"message", message}, {"type", t}, {"param", nullptr}, {"code", t}}}});
}

// Renders a turn as Responses API events. Each item is announced with output_item.added, streamed
// in deltas, repeated in full in the matching done events, and collected for the final
// response.completed. The reasoning settings of the request are echoed in the response object.
Frames renderOpenAI(const Turn& t, int turnNumber, const std::string& model, const json& reasoning, Issued& issued) {
  Frames f;
  f.contentType = "text/event-stream; charset=utf-8";
  f.keepAlives = t.keepAlives;
  f.keepAliveFrames = {": keep-alive\n\n", "\n\n", "event: keepalive\n\n", "data: \n\n"};
  const std::string tn = std::to_string(turnNumber);
  int seq = 0;
  // Takes the data by value because it adds the type and the next sequence number to it.
  // Keep-alives are inserted by f.event and use up no sequence number.
  auto ev = [&](const std::string& type, json data) {
    data["type"] = type;
    data["sequence_number"] = seq++;
    f.event("event: " + type + "\ndata: " + data.dump() + "\n\n");
  };
  json response = {{"id", "resp_fake_" + tn},
                   {"object", "response"},
                   {"created_at", 1754932256},
                   {"status", "in_progress"},
                   {"error", nullptr},
                   {"incomplete_details", nullptr},
                   {"model", model.empty() ? "gpt-fake" : model},
                   {"output", json::array()},
                   {"reasoning", reasoning},
                   {"store", false},
                   {"usage", nullptr}};
  ev("response.created", {{"response", response}});
  ev("response.in_progress", {{"response", response}});
  json output = json::array();
  for (size_t i = 0; i < t.output.size(); ++i) {
    const Item& item = t.output[i];
    const int oi = static_cast<int>(i);
    const std::string suffix = tn + "_" + std::to_string(i);
    json done;
    if (item.kind == Item::Kind::Reasoning) {
      const std::string id = "rs_fake_" + suffix;
      const std::string final = scriptedOr(item.signature, "gAAAAABfakeFinal" + suffix);
      // Only the final encrypted content is recorded. The added event below carries a different,
      // partial value, so a client that keeps that one and sends it back is refused by
      // checkOpenAIInput.
      issued.reasoningContent[id] = final;
      // Each summary entry becomes a part with its own summary_index and its own run of events; a
      // reasoning item without a summary gets one part holding its text.
      std::vector<std::string> summary = item.summary.empty() ? std::vector<std::string>{item.text} : item.summary;
      ev("response.output_item.added", {{"output_index", oi},
                                        {"item",
                                         {{"id", id},
                                          {"type", "reasoning"},
                                          {"encrypted_content", "gAAAAABfakePartial" + suffix},
                                          {"summary", json::array()}}}});
      json parts = json::array();
      for (size_t si = 0; si < summary.size(); ++si) {
        json common = {{"item_id", id}, {"output_index", oi}, {"summary_index", static_cast<int>(si)}};
        json added = common;
        added["part"] = {{"type", "summary_text"}, {"text", ""}};
        ev("response.reasoning_summary_part.added", added);
        for (const auto& piece : splitPieces(summary[si], t.pieces)) {
          json d = common;
          d["delta"] = piece;
          d["obfuscation"] = "pvmKQ7xIR";
          ev("response.reasoning_summary_text.delta", d);
        }
        json textDone = common;
        textDone["text"] = summary[si];
        ev("response.reasoning_summary_text.done", textDone);
        json partDone = common;
        partDone["part"] = {{"type", "summary_text"}, {"text", summary[si]}};
        ev("response.reasoning_summary_part.done", partDone);
        parts.push_back({{"type", "summary_text"}, {"text", summary[si]}});
      }
      done = {{"id", id}, {"type", "reasoning"}, {"encrypted_content", final}, {"summary", parts}};
    } else if (item.kind == Item::Kind::Text) {
      const std::string id = "msg_fake_" + suffix;
      ev("response.output_item.added", {{"output_index", oi},
                                        {"item",
                                         {{"id", id},
                                          {"type", "message"},
                                          {"status", "in_progress"},
                                          {"content", json::array()},
                                          {"role", "assistant"}}}});
      json common = {{"item_id", id}, {"output_index", oi}, {"content_index", 0}};
      json part = {{"type", "output_text"}, {"annotations", json::array()}, {"logprobs", json::array()}, {"text", ""}};
      json added = common;
      added["part"] = part;
      ev("response.content_part.added", added);
      for (const auto& piece : splitPieces(item.text, t.pieces)) {
        json d = common;
        d["delta"] = piece;
        d["logprobs"] = json::array();
        d["obfuscation"] = "w1Urf0p1hc";
        ev("response.output_text.delta", d);
      }
      json textDone = common;
      textDone["text"] = item.text;
      textDone["logprobs"] = json::array();
      ev("response.output_text.done", textDone);
      part["text"] = item.text;
      json partDone = common;
      partDone["part"] = part;
      ev("response.content_part.done", partDone);
      done = {{"id", id},
              {"type", "message"},
              {"status", "completed"},
              {"content", json::array({part})},
              {"role", "assistant"}};
    } else {
      const std::string id = "fc_fake_" + suffix;
      // The call has two ids: id names the output item, and callId is what links the call to its
      // output later. Only callId is recorded and can be scripted.
      const std::string callId = scriptedOr(item.id, "call_fake_" + suffix);
      issued.functionCalls[callId] = {{"name", item.name}, {"arguments", item.arguments}};
      json call = {{"id", id},        {"type", "function_call"}, {"status", "in_progress"},
                   {"arguments", ""}, {"call_id", callId},       {"name", item.name}};
      ev("response.output_item.added", {{"output_index", oi}, {"item", call}});
      for (const auto& piece : splitPieces(item.arguments, t.pieces)) {
        ev("response.function_call_arguments.delta",
           {{"item_id", id}, {"output_index", oi}, {"delta", piece}, {"obfuscation", "6f4CRy"}});
      }
      ev("response.function_call_arguments.done",
         {{"item_id", id}, {"output_index", oi}, {"arguments", item.arguments}});
      call["status"] = "completed";
      call["arguments"] = item.arguments;
      done = call;
    }
    ev("response.output_item.done", {{"output_index", oi}, {"item", done}});
    output.push_back(done);
  }
  response["status"] = "completed";
  response["output"] = output;
  response["usage"] = {{"input_tokens", t.inputTokens},
                       {"input_tokens_details", {{"cached_tokens", 0}}},
                       {"output_tokens", t.outputTokens},
                       {"output_tokens_details", {{"reasoning_tokens", 0}}},
                       {"total_tokens", t.inputTokens + t.outputTokens}};
  ev("response.completed", {{"response", response}});

  const std::string code = scriptedOr(t.errorType, "server_error");
  const std::string message = scriptedOr(t.errorMessage, "The server had an error while processing your request.");
  // seq now stands after the complete stream. One text item in one piece makes 9 events, 0 to 8,
  // so the error is numbered 9 and response.failed 10, even when error_after 3 lets only 0, 1 and
  // 2 through.
  json error =
      t.errorForm == "flat"
          ? json{{"type", "error"}, {"code", code}, {"message", message}, {"param", nullptr}, {"sequence_number", seq}}
          : json{{"type", "error"},
                 {"error", {{"type", code}, {"code", code}, {"message", message}, {"param", nullptr}}},
                 {"sequence_number", seq}};
  json failed = response;
  failed["status"] = "failed";
  failed["error"] = {{"code", code}, {"message", message}};
  failed["usage"] = nullptr;
  // Two events in one frame, so they travel in the same chunk: first the error, then the failed
  // response.
  f.errorFrame = "event: error\ndata: " + error.dump() + "\n\n" + "event: response.failed\ndata: " +
                 json{{"type", "response.failed"}, {"sequence_number", seq + 1}, {"response", failed}}.dump() + "\n\n";
  return f;
}

// Walks the input items in order and checks each replayed call and reasoning item against issued.
// An output counts only if its call came earlier in the list, though other items may stand between
// them. After the loop, each call must have been answered.
Problem checkOpenAIInput(const json& input, const Issued& issued) {
  if (!input.is_array()) return std::string("input must be a list of items");
  std::set<std::string> calls;
  std::set<std::string> answered;
  for (size_t i = 0; i < input.size(); ++i) {
    const json& item = input[i];
    const std::string where = "input[" + std::to_string(i) + "]";
    // An item without a type is taken as a message, so the short form with just role and content
    // is accepted.
    const std::string type = item.value("type", "message");
    if (type == "message") {
      const std::string role = item.value("role", "");
      if (role != "user" && role != "assistant" && role != "system" && role != "developer")
        return where + ".role is invalid";
      const json& content = item.contains("content") ? item["content"] : json();
      if (content.is_string()) continue;
      if (!content.is_array() || content.empty()) return where + ".content must be text or a non-empty list";
      // The part type depends on who spoke: text the model produced is "output_text", and the
      // user, system and developer roles use "input_text".
      const std::string want = role == "assistant" ? "output_text" : "input_text";
      for (const auto& part : content) {
        if (part.value("type", "") != want) {
          return where + ".content: Invalid value: '" + part.value("type", "") + "'. Supported values are: '" + want +
                 "'";
        }
      }
    } else if (type == "function_call") {
      const std::string callId = item.value("call_id", "");
      auto it = issued.functionCalls.find(callId);
      if (it == issued.functionCalls.end()) return where + ": unknown call_id " + callId;
      if (item.value("name", "") != it->second["name"] || item.value("arguments", "") != it->second["arguments"]) {
        return where + ": function_call differs from the call that was made";
      }
      calls.insert(callId);
    } else if (type == "function_call_output") {
      const std::string callId = item.value("call_id", "");
      // Looks in the calls of this request, not in issued: an output whose call was left out of
      // the input is refused even if the call was really made.
      if (calls.count(callId) == 0)
        return where + ": No tool call found for function call output with call_id " + callId + ".";
      if (!item.contains("output") || !item["output"].is_string()) return where + ".output must be a string";
      answered.insert(callId);
    } else if (type == "reasoning") {
      const std::string id = item.value("id", "");
      auto it = issued.reasoningContent.find(id);
      if (it == issued.reasoningContent.end()) return where + ": Item with id '" + id + "' not found.";
      if (!item.contains("encrypted_content") || !item["encrypted_content"].is_string()) {
        return where + ": Item with id '" + id + "' not found. Items are not persisted when `store` is set to false.";
      }
      // The replayed value must be the one from the done event. The summary is only required to be
      // a list; its text is not compared.
      if (item["encrypted_content"] != it->second) return where + ": The encrypted content could not be verified.";
      if (!item.contains("summary") || !item["summary"].is_array()) return where + ".summary is required";
    } else {
      return where + ": unknown item type " + type;
    }
  }
  for (const auto& id : calls) {
    if (answered.count(id) == 0) return "No tool output found for function call " + id + ".";
  }
  return std::nullopt;
}

// Returns the refusal, or nothing when the request may be answered. Messages from bad() begin with
// "fake openai:", which tells a failed expectation of this fake from the errors that imitate the
// service.
std::optional<Reply> checkOpenAI(const RecordedRequest& r, const json& body, const std::string& key,
                                 const std::string& model, const Issued& issued) {
  auto bad = [](const std::string& m) { return openAIError(400, "", "fake openai: " + m); };
  if (r.method != "POST" || r.path() != "/v1/responses")
    return openAIError(404, "", "Invalid URL (" + r.method + " " + r.path() + ")");
  if (r.header("Authorization") != "Bearer " + key) {
    return openAIError(
        401, "invalid_api_key",
        "Incorrect API key provided. You can find your API key at https://platform.openai.com/account/api-keys.");
  }
  if (!body.is_object()) return bad("the body is not a JSON object");
  if (!body.contains("model") || !body["model"].is_string()) return bad("model is required");
  if (!model.empty() && body["model"] != model) {
    return openAIError(404, "model_not_found", "The model `" + body["model"].get<std::string>() + "` does not exist");
  }
  if (body.value("stream", false) != true) return bad("stream must be true");
  // The default is true, so a request that leaves "store" out is refused as well; it has to say
  // false.
  if (body.value("store", true) != false) return bad("store must be false: reasoning is replayed from the request");
  const json include = body.value("include", json::array());
  if (std::find(include.begin(), include.end(), "reasoning.encrypted_content") == include.end()) {
    return bad("include must hold reasoning.encrypted_content");
  }
  static const std::set<std::string> efforts = {"none", "minimal", "low", "medium", "high", "xhigh"};
  static const std::set<std::string> summaries = {"auto", "concise", "detailed"};
  const json reasoning = body.value("reasoning", json());
  // Both effort and summary must be present: a missing one reads as an empty string, which is in
  // neither set.
  if (!reasoning.is_object() || efforts.count(reasoning.value("effort", "")) == 0 ||
      summaries.count(reasoning.value("summary", "")) == 0) {
    return bad("reasoning must name a valid effort and summary");
  }
  if (body.contains("tools")) {
    for (size_t i = 0; i < body["tools"].size(); ++i) {
      const json& tool = body["tools"][i];
      std::string where = "tools[" + std::to_string(i) + "]";
      if (tool.value("type", "") != "function" || !validToolName(tool.value("name", "")))
        return bad(where + " is invalid");
      // Either true or false will do, but the key has to be there.
      if (!tool.contains("strict") || !tool["strict"].is_boolean()) return bad(where + ".strict is required");
      if (auto p = checkToolSchema(tool.value("parameters", json()), where + ".parameters")) return bad(*p);
    }
  }
  if (auto p = checkOpenAIInput(body.value("input", json()), issued)) return bad(*p);
  return std::nullopt;
}

// =================================== Gemini ======================================================

// Gemini writes a blank after each colon and none after commas.
void geminiDump(const json& v, std::string& out) {
  // Walks the value by hand because dump() without indent puts no blank after colons.
  // {"a":[1,2],"b":"x"} comes out as {"a": [1,2],"b": "x"}. Keys and plain values still go through
  // dump(), which does the escaping.
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [k, item] : v.items()) {
      if (!first) out += ',';
      first = false;
      out += json(k).dump() + ": ";
      geminiDump(item, out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      geminiDump(v[i], out);
    }
    out += ']';
  } else {
    out += v.dump();
  }
}

std::string geminiFrame(const json& data) {
  std::string out = "data: ";
  geminiDump(data, out);
  // These frames end lines with CRLF, unlike the LF of the other two providers, so a client's
  // event parser must handle both.
  return out + "\r\n\r\n";
}

std::string geminiStatus(int status) {
  switch (status) {
    case 400: return "INVALID_ARGUMENT";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 429: return "RESOURCE_EXHAUSTED";
    case 503: return "UNAVAILABLE";
    case 504: return "DEADLINE_EXCEEDED";
    default: return "INTERNAL";
  }
}

Reply geminiError(int status, const std::string& type, const std::string& message, json details = json::array()) {
  // The numeric code repeats the HTTP status, and the status word is derived from it unless the
  // script gives one. Details are added only when there are any.
  json error = {{"code", status}, {"message", message}, {"status", type.empty() ? geminiStatus(status) : type}};
  if (!details.empty()) error["details"] = details;
  Reply r = Reply::json(status, {{"error", error}});
  r.body = json{{"error", error}}.dump(2);  // Google answers pretty-printed
  return r;
}

// Identifies a call by name and arguments, so it can be looked up without an id. Objects keep
// their keys sorted, so {"b":1,"a":2} and {"a":2,"b":1} give the same key.
std::string callKey(const std::string& name, const json& args) { return name + "\n" + args.dump(); }

// Renders a turn in two steps. First the items become a list of events, each a list of parts, with
// the signature placed on one of them; then each event is wrapped with candidate, usage and model
// data. The placement must come first, because it may add an event and so change which one is
// last.
Frames renderGemini(const Turn& t, int turnNumber, const std::string& model, Issued& issued) {
  Frames f;
  f.contentType = "text/event-stream";
  f.keepAlives = t.keepAlives;
  f.keepAliveFrames = {"\r\n", "\r\n\r\n"};
  const std::string tn = std::to_string(turnNumber);
  // One signature serves the whole turn: the first one scripted on a reasoning item, or else this
  // one made from the turn number.
  std::string signature = "CtwBAdHtimFake" + tn + "==";
  for (const auto& item : t.output) {
    if (item.kind == Item::Kind::Reasoning && !item.signature.empty()) {
      signature = item.signature;
      break;
    }
  }
  // The parts of each event, in order.
  std::vector<json> events;
  bool signed_ = false;
  for (size_t i = 0; i < t.output.size(); ++i) {
    const Item& item = t.output[i];
    if (item.kind == Item::Kind::Reasoning) {
      if (!t.thoughtParts) continue;
      for (const auto& piece : splitPieces(item.text, t.pieces))
        events.push_back(json::array({{{"text", piece}, {"thought", true}}}));
    } else if (item.kind == Item::Kind::Text) {
      for (const auto& piece : splitPieces(item.text, t.pieces)) events.push_back(json::array({{{"text", piece}}}));
    } else {
      json args = json::parse(item.arguments, nullptr, false);
      // Arguments that do not parse, or that are not an object, are sent as an empty object,
      // because here they travel as a JSON value and not as text.
      if (!args.is_object()) args = json::object();
      json call = {{"name", item.name}, {"args", args}};
      if (!item.id.empty()) call["id"] = item.id;
      json part = {{"functionCall", call}};
      // Parallel calls share one event; the first call of the step carries the signature.
      if (!signed_) {
        part["thoughtSignature"] = signature;
        issued.callSignatures[callKey(item.name, args)] = signature;
        signed_ = true;
      }
      // Calls are parallel when they follow each other directly in the script. A text or reasoning
      // item between them, even a reasoning item that sends nothing, starts a new event.
      if (i > 0 && t.output[i - 1].kind == Item::Kind::ToolCall && !events.empty()) {
        events.back().push_back(part);
      } else {
        events.push_back(json::array({part}));
      }
    }
  }
  // Without calls the signature rides on the last text part.
  if (!signed_) {
    // A thought part cannot take the signature, and with no events there is no part at all; both
    // cases get an extra empty text part. So even an empty turn yields one event, which is then
    // the last and carries the finish reason.
    if (!events.empty() && events.back()[0].contains("text") && !events.back()[0].value("thought", false)) {
      events.back().back()["thoughtSignature"] = signature;
    } else {
      events.push_back(json::array({{{"text", ""}, {"thoughtSignature", signature}}}));
    }
  }
  const json version = model.empty() ? "gemini-fake" : model;
  const int64_t thoughts = 5;
  for (size_t i = 0; i < events.size(); ++i) {
    const bool last = i + 1 == events.size();
    json candidate = {{"content", {{"parts", events[i]}, {"role", "model"}}}, {"index", 0}};
    // Each event reports usage, but the output counts come only with the last. With the default
    // counts, the earlier totals are 11 and the last is 11 + 7 + 5 = 23.
    json usage = {{"promptTokenCount", t.inputTokens}, {"totalTokenCount", t.inputTokens}};
    if (last) {
      candidate["finishReason"] = "STOP";
      usage = {{"promptTokenCount", t.inputTokens},
               {"candidatesTokenCount", t.outputTokens},
               {"thoughtsTokenCount", thoughts},
               {"totalTokenCount", t.inputTokens + t.outputTokens + thoughts}};
    }
    f.event(geminiFrame({{"candidates", json::array({candidate})},
                         {"usageMetadata", usage},
                         {"modelVersion", version},
                         {"responseId", "resp-fake-" + tn}}));
  }
  json error = {{"code", 503},
                {"message", scriptedOr(t.errorMessage, "The model is overloaded. Please try again later.")},
                {"status", scriptedOr(t.errorType, "UNAVAILABLE")}};
  // The bare form is pretty-printed JSON with CRLF line ends and no "data: " before it, so a
  // client that reads only event lines would miss the error.
  if (t.errorForm == "bare") {
    std::string pretty = json{{"error", error}}.dump(2);
    std::string crlf;
    for (char c : pretty) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    f.errorFrame = crlf + "\r\n\r\n";
  } else {
    f.errorFrame = geminiFrame({{"error", error}});
  }
  return f;
}

// "/v1beta/models/NAME:streamGenerateContent" -> NAME, or empty.
std::string geminiModelOf(const std::string& path) {
  static const std::string prefix = "/v1beta/models/";
  static const std::string suffix = ":streamGenerateContent";
  if (!path.starts_with(prefix) || !path.ends_with(suffix)) return {};
  // The subtraction cannot go below zero: the suffix holds no slash and the prefix ends in one, so
  // the two cannot overlap in a path that matches both. An empty name comes back as empty, which
  // the caller treats as no match.
  return path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
}

// Checks roles, parts, signatures and the pairing of responses with calls. Pairing is by function
// name with the content directly before, and then by number.
Problem checkGeminiContents(const json& contents, const Issued& issued) {
  if (!contents.is_array() || contents.empty()) return std::string("contents is not specified");
  for (size_t i = 0; i < contents.size(); ++i) {
    const json& c = contents[i];
    const std::string where = "contents[" + std::to_string(i) + "]";
    const std::string role = c.value("role", "");
    if (role != "user" && role != "model") return where + ".role must be user or model";
    const json parts = c.value("parts", json());
    if (!parts.is_array() || parts.empty()) return where + ".parts must not be empty";
    size_t responses = 0;
    for (const auto& part : parts) {
      if (part.contains("functionCall")) {
        if (role != "model") return where + ": function calls belong to the model";
        const json& call = part["functionCall"];
        auto it = issued.callSignatures.find(callKey(call.value("name", ""), call.value("args", json::object())));
        // A call that is not in the record passes without a signature. That is needed for parallel
        // calls, where renderGemini signs and records only the first one.
        if (it != issued.callSignatures.end() && part.value("thoughtSignature", "") != it->second) {
          return "Function call `" + call.value("name", "") + "` in the `" + std::to_string(i + 1) +
                 ".` content block is missing a `thought_signature`.";
        }
      } else if (part.contains("functionResponse")) {
        if (role != "user") return where + ": function responses belong to the user";
        const json& response = part["functionResponse"];
        if (!response.contains("response") || !response["response"].is_object())
          return where + ": response must be an object";
        bool answers = false;
        if (i > 0) {
          for (const auto& prev : contents[i - 1].value("parts", json::array())) {
            if (prev.contains("functionCall") && prev["functionCall"].value("name", "") == response.value("name", "")) {
              answers = true;
            }
          }
        }
        if (!answers) return where + ": function response " + response.value("name", "") + " answers no function call";
        ++responses;
      } else if (!(part.contains("text") && part["text"].is_string()) && !part.contains("inlineData") &&
                 !part.contains("fileData") && !part.contains("executableCode") &&
                 !part.contains("codeExecutionResult")) {
        // Text only has to be a string and may be empty, so the empty part that carries just a
        // signature can be sent back.
        return where + ": a part needs data: text, a function call or response, inline or file data, code";
      }
    }
    if (responses > 0) {
      size_t calls = 0;
      // Index i - 1 is valid here: a response is counted only after a call of the same name was
      // found in the content before, so that content exists and has parts. The count catches what
      // names cannot: two calls to one function followed by a single response give 2 against 1.
      for (const auto& prev : contents[i - 1]["parts"]) calls += prev.contains("functionCall") ? 1 : 0;
      if (calls != responses) {
        return "Please ensure that the number of function response parts is equal to the number of function call parts "
               "of the function call turn.";
      }
    }
  }
  return std::nullopt;
}

// Returns the refusal, or nothing when the request is acceptable. The model name is taken from the
// path, not the body, and a wrong key gives status 400 with a reason in the details, where the
// other two providers answer 401.
std::optional<Reply> checkGemini(const RecordedRequest& r, const json& body, const std::string& key,
                                 const std::string& model, const Issued& issued) {
  auto bad = [](const std::string& m) { return geminiError(400, "", "fake gemini: " + m); };
  const std::string requested = geminiModelOf(r.path());
  if (r.method != "POST" || requested.empty()) return geminiError(404, "", "Method not found.");
  // Such a query would fail the next test too; asking first gives a message that names the real
  // mistake.
  if (r.query().find("key=") != std::string::npos) return bad("the API key must not travel in the URL");
  if (r.query() != "alt=sse") return bad("streamed answers need alt=sse");
  if (r.header("x-goog-api-key") != key) {
    return geminiError(400, "", "API key not valid. Please pass a valid API key.",
                       json::array({{{"@type", "type.googleapis.com/google.rpc.ErrorInfo"},
                                     {"reason", "API_KEY_INVALID"},
                                     {"domain", "googleapis.com"}}}));
  }
  if (!model.empty() && requested != model) {
    return geminiError(404, "", "models/" + requested + " is not found for API version v1beta");
  }
  if (!body.is_object()) return bad("the body is not a JSON object");
  // An exact comparison: any further setting beside thinkingLevel makes the request fail.
  if (body.value("generationConfig", json()) != json{{"thinkingConfig", {{"thinkingLevel", "HIGH"}}}}) {
    return bad("generationConfig must be {\"thinkingConfig\":{\"thinkingLevel\":\"HIGH\"}}");
  }
  if (body.contains("systemInstruction")) {
    const json parts = body["systemInstruction"].value("parts", json());
    if (!parts.is_array() || parts.empty()) return bad("systemInstruction.parts must not be empty");
  }
  if (body.contains("tools")) {
    const json& tools = body["tools"];
    if (!tools.is_array() || tools.size() != 1 || !tools[0].contains("functionDeclarations")) {
      return bad("tools must hold one functionDeclarations list");
    }
    for (const auto& d : tools[0]["functionDeclarations"]) {
      if (!validToolName(d.value("name", "")) || !d.contains("description")) return bad("invalid function declaration");
      if (auto p = checkToolSchema(d.value("parameters", json()), "parameters")) return bad(*p);
    }
  }
  if (auto p = checkGeminiContents(body.value("contents", json()), issued)) return bad(*p);
  return std::nullopt;
}

// Gives a scripted or internal failure the error shape of the chosen provider. An empty type lets
// that provider's function derive one from the status.
Reply providerError(ModelProvider p, int status, const std::string& type, const std::string& message) {
  switch (p) {
    case ModelProvider::Anthropic: return anthropicError(status, type, message);
    case ModelProvider::OpenAI: return openAIError(status, type, message);
    case ModelProvider::Gemini: return geminiError(status, type, message);
  }
  return Reply::text(500, message);
}

}  // namespace

// Matches the exact lower-case names that modelProviderName returns; anything else gives nothing,
// and the caller decides what to do.
std::optional<ModelProvider> parseModelProvider(std::string_view name) {
  if (name == "anthropic") return ModelProvider::Anthropic;
  if (name == "openai") return ModelProvider::OpenAI;
  if (name == "gemini") return ModelProvider::Gemini;
  return std::nullopt;
}

std::string_view modelProviderName(ModelProvider provider) {
  switch (provider) {
    case ModelProvider::Anthropic: return "anthropic";
    case ModelProvider::OpenAI: return "openai";
    case ModelProvider::Gemini: return "gemini";
  }
  return "?";
}

FakeModelService::FakeModelService(ModelProvider provider, std::string apiKey, std::string model)
    : provider_(provider), apiKey_(std::move(apiKey)), model_(std::move(model)), issued_(std::make_unique<Issued>()) {
  // The server starts last, in the body, because its threads may call answer() as soon as it
  // exists, and answer() uses issued_ and the settings initialised above.
  server_ = std::make_unique<FakeHttpServer>([this](const RecordedRequest& r) { return answer(r); });
}

// Stops the server before any other member goes away. Its destructor waits for the connection
// threads, so no answer() is still running when the mutex, the queue and issued_ are destroyed.
FakeModelService::~FakeModelService() { server_.reset(); }

std::string FakeModelService::baseUrl() const {
  // For OpenAI the version belongs to the base URL and a client adds "/responses"; for the other
  // two the client adds the whole path, such as "/v1/messages".
  return server_->baseUrl() + (provider_ == ModelProvider::OpenAI ? "/v1" : "");
}

void FakeModelService::script(const nlohmann::json& turn) {
  // The turn is queued as it is and parsed only when answer() reaches it, so a mistake in a script
  // shows up at the request and not here.
  std::lock_guard lock(mu_);
  scripts_.push_back(turn);
}

void FakeModelService::reset() {
  // Everything is cleared under the lock that answer() holds, so no request sees half of a reset.
  // Numbering starts at 1 again, which makes generated ids repeat; the record of the old ones
  // therefore has to go too.
  std::lock_guard lock(mu_);
  scripts_.clear();
  turnNumber_ = 0;
  *issued_ = Issued{};
  server_->clearRequests();
}

std::vector<nlohmann::json> FakeModelService::requestBodies() const {
  std::vector<json> out;
  // A body that is not valid JSON still gets an entry, a discarded value, so the positions match
  // those of the recorded requests.
  for (const auto& r : server_->requests()) out.push_back(json::parse(r.body, nullptr, false));
  return out;
}

// Handles one request: check it, take the next scripted turn, render it. Rendering only builds a
// Reply, so scripted delays and stalls happen after the lock is released and do not hold up other
// requests.
Reply FakeModelService::answer(const RecordedRequest& request) {
  const json body = json::parse(request.body, nullptr, false);
  // Held from the check to the end of rendering, because the check reads issued_, rendering writes
  // it, and the queue and turn number must move together.
  std::lock_guard lock(mu_);
  std::optional<Reply> refused;
  switch (provider_) {
    case ModelProvider::Anthropic: refused = checkAnthropic(request, body, apiKey_, model_, *issued_); break;
    case ModelProvider::OpenAI: refused = checkOpenAI(request, body, apiKey_, model_, *issued_); break;
    case ModelProvider::Gemini: refused = checkGemini(request, body, apiKey_, model_, *issued_); break;
  }
  // Returns before the queue is touched, so a refused request uses up no turn and the corrected
  // one still gets it.
  if (refused) return *refused;
  if (scripts_.empty()) {
    return providerError(provider_, 500, "",
                         "fake " + std::string(modelProviderName(provider_)) + ": no scripted turn");
  }
  Turn turn = parseTurn(scripts_.front());
  scripts_.pop_front();
  // Raw replies and scripted failures take a number too. If turn 1 is a scripted 529, the retry is
  // turn 2 and its generated ids contain 2.
  const int number = ++turnNumber_;
  if (turn.raw) return *turn.raw;
  if (turn.status != 200) {
    return providerError(provider_, turn.status, turn.errorType, scriptedOr(turn.errorMessage, "scripted failure"));
  }
  // The answer names the model the request asked for. Gemini requests carry it in the path, so
  // that branch reads it from there.
  const std::string model = body.value("model", model_);
  switch (provider_) {
    case ModelProvider::Anthropic: return streamReply(turn, renderAnthropic(turn, number, model, *issued_));
    case ModelProvider::OpenAI:
      return streamReply(turn, renderOpenAI(turn, number, model, body.value("reasoning", json()), *issued_));
    case ModelProvider::Gemini:
      return streamReply(turn, renderGemini(turn, number, geminiModelOf(request.path()), *issued_));
  }
  return Reply::text(500, "unreachable");
}

}  // namespace quenra::fakes
