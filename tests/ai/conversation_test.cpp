// The stored form of a conversation, and the merging of a turn's chunks.

#include <gtest/gtest.h>

#include "ai/concat.h"
#include "ai/conversation_json.h"

namespace quenra::ai {
namespace {

// One message of every role with every block kind, every field set, and provider extensions.
std::vector<Message> everyKind() {
  // Quotes, a backslash and two multi-byte characters in one text make the round trip depend on
  // correct JSON escaping and on UTF-8 passing through unchanged.
  Message system = systemMessage("You are a research assistant. \"Quote\" \\ and é ✓");
  Message user = userMessage("What is new in Go 1.25?");
  // A second block gives this message two blocks of the same kind, so a reader that kept just the
  // first, or joined them, would fail the comparison. It also puts an extension on a user text.
  user.blocks.push_back(
      ContentBlock{UserInputText{"second block", Json{{"gemini", {{"thought_signature", "u=="}}}}}, {}});

  Message assistant;
  assistant.role = Role::Assistant;
  // The fields are text, signature, summary and extensions, in that order. The empty object under
  // "anthropic" is deliberate data: dropping it as if it were absent would change the value, and
  // the request builders tell whose reasoning a block is by such a key.
  assistant.blocks.push_back(ContentBlock{Reasoning{"I should search.",
                                                    "EqQBCgIYAhIM1gbcDa9GJwZA2b3hGgxBdjrkzLoky3dl1pkiMOYds+/=",
                                                    {},
                                                    Json{{"anthropic", Json::object()}}},
                                          {}});
  // The reverse of the block above: no text, but two summary parts and an extension with content.
  // The number and order of the summary parts have to survive as well.
  assistant.blocks.push_back(ContentBlock{Reasoning{"",
                                                    "gAAAAABo2DUYx-Td_encrypted",
                                                    {{"**Searching**"}, {"second part"}},
                                                    Json{{"openai", {{"id", "rs_68d8"}}}}},
                                          {}});
  assistant.blocks.push_back(
      ContentBlock{AssistantGenText{"Let me look that up.", Json{{"gemini", {{"thought_signature", "Cp4B=="}}}}}, {}});
  // The arguments are a string that happens to hold JSON. The blank after "Go 1.25", and the one
  // before 3 are there to show that it is stored as text; parsing and writing it again would lose
  // them.
  assistant.blocks.push_back(
      ContentBlock{FunctionToolCall{"toolu_01NRL", "web_search", "{\"query\":\"Go 1.25\", \"n\": 3}",
                                    Json{{"gemini", {{"thought_signature", "CtwB=="}, {"id", "fc1"}}}}},
                   {}});
  assistant.blocks.push_back(ContentBlock{
      OtherBlock::native("anthropic_block", Json{{"type", "redacted_thinking"}, {"data", "EmwKAhgBEgy3va3pzix"}}), {}});
  // This block is built from raw JSON of a type the format doesn't define. The nested list with a
  // null, the fraction and the "extra" key beside the payload must all come back, so an unknown
  // block has to be kept whole and not reduced to known fields.
  assistant.blocks.push_back(ContentBlock{
      OtherBlock{
          Json{{"type", "future_kind"}, {"future_kind", {{"x", 1.5}, {"list", {1, "two", nullptr}}}}, {"extra", true}}},
      {}});
  assistant.responseMeta =
      ResponseMeta{TokenUsage{120, 30, 150}, Json{{"anthropic", {{"id", "msg_1"}, {"stop_reason", "tool_use"}}}}};

  Message results;
  results.role = Role::User;
  results.blocks.push_back(functionToolResultBlock("toolu_01NRL", "web_search", "## 1. Go 1.25 Release Notes"));
  // The second content part is empty on purpose. Parts are compared one by one after reading, so
  // an empty part may not be skipped when the result is stored.
  results.blocks.push_back(ContentBlock{
      FunctionToolResult{"call_2", "web_extract", {{"text", "part one"}, {"text", ""}}, Json{{"openai", {{"k", "v"}}}}},
      {}});

  // Metadata without usage is a different value from usage of zero tokens. Reading this message
  // back as TokenUsage{0, 0, 0} would break the equality.
  Message noUsage;
  noUsage.role = Role::Assistant;
  noUsage.blocks.push_back(assistantGenTextBlock(""));
  noUsage.responseMeta = ResponseMeta{std::nullopt, Json{{"gemini", {{"finish_reason", "STOP"}}}}};
  return {system, user, assistant, results, noUsage};
}

// Two checks work together. Equality of the messages shows that nothing is lost, and encoding the
// decoded messages again must give the same bytes, which shows that the stored text is stable over
// repeated loads and saves.
TEST(ConversationJson, EveryKindSurvivesWritingAndReading) {
  const auto original = everyKind();
  const std::string text = encodeMessages(original);
  auto read = decodeMessages(text);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, original);
  EXPECT_EQ(encodeMessages(*read), text);
}

// The literal pins the stored text itself, which the round trip can't do: a renamed key would
// still survive writing and reading by the same code. Keys come in alphabetical order at each
// level, and empty extensions are left out, as for the tool call and the response metadata here.
TEST(ConversationJson, StoredShape) {
  Message m;
  m.role = Role::Assistant;
  m.blocks.push_back(ContentBlock{FunctionToolCall{"c1", "f", "{}", {}}, {}});
  m.blocks.push_back(ContentBlock{Reasoning{"t", "s", {{"p"}}, Json{{"openai", {{"id", "rs"}}}}}, {}});
  m.responseMeta = ResponseMeta{TokenUsage{1, 2, 3}, {}};
  EXPECT_EQ(
      encodeMessages({m}),
      R"([{"content_blocks":[{"function_tool_call":{"arguments":"{}","call_id":"c1","name":"f"},"type":"function_tool_call"},)"
      R"({"reasoning":{"extensions":{"openai":{"id":"rs"}},"signature":"s","summary":[{"text":"p"}],"text":"t"},"type":"reasoning"}],)"
      R"("response_meta":{"usage":{"input_tokens":1,"output_tokens":2,"total_tokens":3}},"role":"assistant"}])");
}

// The index 4 matters just while chunks are being merged. Since it is dropped on writing, a
// message that still carried one wouldn't equal its decoded self, which is why everyKind() leaves
// the index of its blocks empty.
TEST(ConversationJson, StreamIndexIsNotStored) {
  Message m{Role::Assistant, {ContentBlock{AssistantGenText{"x", {}}, 4}}, std::nullopt};
  auto read = decodeMessages(encodeMessages({m}));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->at(0).blocks.at(0).streamIndex);
}

// Blank text is not valid JSON, yet it has to read as a conversation without messages and not as a
// decode error.
TEST(ConversationJson, EmptyTextIsEmptyConversation) {
  auto read = decodeMessages("  ");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
}

// The error names the path to the bad value from the outside in: message, then content block, then
// content or summary part, with positions counted from zero. The rows go down that path, so a new
// check at some level belongs beside the rows of the same depth.
TEST(ConversationJson, DecodeErrors) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"{}", "Decode error: conversation: must be a JSON array"},
      {"[1", "Decode error: conversation: "},
      {"[3]", "Decode error: message 0: must be an object"},
      {R"([{"content_blocks":[]}])", "Decode error: message 0: \"role\" must be a string"},
      {R"([{"role":"tool"}])", "Decode error: message 0: unknown role \"tool\""},
      {R"([{"role":"user","content_blocks":{}}])", "Decode error: message 0: \"content_blocks\" must be an array"},
      {R"([{"role":"user","content_blocks":[{"text":"x"}]}])",
       "Decode error: message 0: content block 0: \"type\" must be a string"},
      {R"([{"role":"user","content_blocks":[{"type":"reasoning","reasoning":"x"}]}])",
       "Decode error: message 0: content block 0: \"reasoning\" must be an object"},
      {R"([{"role":"user","content_blocks":[{"type":"user_input_text"}]}])",
       "Decode error: message 0: content block 0: \"user_input_text\" must be an object"},
      {R"([{"role":"assistant","content_blocks":[{"type":"function_tool_call","function_tool_call":{"call_id":7}}]}])",
       "Decode error: message 0: content block 0: \"call_id\" must be a string"},
      {R"([{"role":"user","content_blocks":[{"type":"assistant_gen_text","assistant_gen_text":{"text":"x","extensions":[]}}]}])",
       "Decode error: message 0: content block 0: \"extensions\" must be an object"},
      {R"([{"role":"user","content_blocks":[{"type":"function_tool_result","function_tool_result":{"content":[{"text":1}]}}]}])",
       "Decode error: message 0: content block 0: content part 0: \"text\" must be a string"},
      {R"([{"role":"user","content_blocks":[{"type":"reasoning","reasoning":{"summary":["x"]}}]}])",
       "Decode error: message 0: content block 0: summary part 0: must be an object"},
      {R"([{"role":"user","response_meta":{"usage":{"total_tokens":"9"}}}])",
       "Decode error: message 0: response_meta: usage: \"total_tokens\" must be an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = decodeMessages(c.text);
    ASSERT_FALSE(read);
    // Just the beginning is compared, as long as the expected text. That lets the "[1" row leave
    // the JSON parser's own wording open. An error shorter than expected still fails, because
    // substr() then returns all of it.
    EXPECT_EQ(read.error().text().substr(0, std::string(c.expected).size()), c.expected);
  }
}

// ---- merging the chunks of a turn ---------------------------------------------------------------

Message chunk(BlockPayload payload, std::optional<int> index) {
  // Builds a chunk with one block and no metadata. Pieces with the same index are joined by
  // concatMessageChunks(); std::nullopt marks a block that belongs to no running index and stands
  // alone.
  return Message{Role::Assistant, {ContentBlock{std::move(payload), index}}, std::nullopt};
}

// The pieces are interleaved to show that the index decides, not the neighbour: "Hel" and "lo"
// both have index 1 and become "Hello" although the start of a tool call lies between them. Empty
// strings in later pieces, such as the call id and name at index 2, must leave the earlier values
// in place.
TEST(ConcatMessageChunks, JoinsPiecesByIndexInFirstAppearanceOrder) {
  std::vector<Message> chunks = {
      chunk(Reasoning{"Let me ", "", {}, Json{{"anthropic", Json::object()}}}, 0),
      chunk(Reasoning{"think.", "", {}, Json{{"anthropic", Json::object()}}}, 0),
      chunk(Reasoning{"", "sig-1", {}, Json{{"anthropic", Json::object()}}}, 0),
      chunk(AssistantGenText{"Hel", {}}, 1),
      chunk(FunctionToolCall{"call_1", "web_search", "", {}}, 2),
      chunk(AssistantGenText{"lo", Json{{"gemini", {{"thought_signature", "S"}}}}}, 1),
      chunk(FunctionToolCall{"", "", "{\"query\":", {}}, 2),
      chunk(FunctionToolCall{"", "", "\"go\"}", {}}, 2),
      chunk(OtherBlock::native("anthropic_block", Json{{"type", "redacted_thinking"}}), 3),
      chunk(AssistantGenText{"unindexed", {}}, std::nullopt),
  };
  // Metadata arrives in chunks without blocks. The later usage replaces the earlier one, so {10,
  // 1, 11} followed by {10, 9, 19} gives {10, 9, 19} and not the sum {20, 10, 30}. The provider's
  // extension object is merged key by key instead, keeping both "id" and "stop_reason".
  chunks.push_back(
      Message{Role::Assistant, {}, ResponseMeta{TokenUsage{10, 1, 11}, Json{{"anthropic", {{"id", "m"}}}}}});
  chunks.push_back(Message{
      Role::Assistant, {}, ResponseMeta{TokenUsage{10, 9, 19}, Json{{"anthropic", {{"stop_reason", "tool_use"}}}}}});

  auto merged = concatMessageChunks(chunks);
  ASSERT_TRUE(merged) << merged.error().text();
  Message expected{
      Role::Assistant,
      {},
      ResponseMeta{TokenUsage{10, 9, 19}, Json{{"anthropic", {{"id", "m"}, {"stop_reason", "tool_use"}}}}}};
  // Merged blocks carry no stream index, so the expected ones leave it empty. They stand in the
  // order in which their first pieces arrived, with the unindexed text last.
  expected.blocks = {
      ContentBlock{Reasoning{"Let me think.", "sig-1", {}, Json{{"anthropic", Json::object()}}}, {}},
      ContentBlock{AssistantGenText{"Hello", Json{{"gemini", {{"thought_signature", "S"}}}}}, {}},
      ContentBlock{FunctionToolCall{"call_1", "web_search", "{\"query\":\"go\"}", {}}, {}},
      ContentBlock{OtherBlock::native("anthropic_block", Json{{"type", "redacted_thinking"}}), {}},
      ContentBlock{AssistantGenText{"unindexed", {}}, {}},
  };
  EXPECT_EQ(*merged, expected);
}

// A piece's summary list is matched by position with what has been gathered. The second piece
// holds {" more"} at position 0, which extends "**A**", and {"**B**"} at position 1, which opens a
// new part. A piece that reaches part 1 therefore needs an entry for part 0 too.
TEST(ConcatMessageChunks, SummaryPartsArePositional) {
  Reasoning first{"", "", {{"**A**"}}, {}};
  Reasoning second{"", "", {{" more"}, {"**B**"}}, {}};
  // The closing piece has no summary, and that must not clear the parts already joined. It adds
  // the signature and the id.
  Reasoning last{"", "enc", {}, Json{{"openai", {{"id", "rs_1"}}}}};
  auto merged = concatMessageChunks({chunk(first, 0), chunk(second, 0), chunk(last, 0)});
  ASSERT_TRUE(merged);
  const auto* r = merged->blocks.at(0).as<Reasoning>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->summary, (std::vector<ReasoningSummaryPart>{{"**A** more"}, {"**B**"}}));
  EXPECT_EQ(r->signature, "enc");
  EXPECT_EQ(r->extensions, (Json{{"openai", {{"id", "rs_1"}}}}));
}

// Each case breaks one condition of merging: at least one chunk, one role throughout, one kind per
// index, and no second piece for a block that arrives whole.
TEST(ConcatMessageChunks, Failures) {
  EXPECT_EQ(concatMessageChunks({}).error().text(), "no chunks to merge");
  Message user = userMessage("x");
  // The first chunk sets the role of the message; a later one that differs is refused by name.
  EXPECT_EQ(concatMessageChunks({chunk(AssistantGenText{"a", {}}, 0), user}).error().text(),
            "cannot merge a chunk of role user into a message of role assistant");
  EXPECT_EQ(concatMessageChunks({chunk(AssistantGenText{"a", {}}, 0), chunk(FunctionToolCall{}, 0)}).error().text(),
            "block 0: a piece of kind function_tool_call cannot continue a block of kind assistant_gen_text");
  // Reusing index 2 is an error even though both blocks are identical, so a repeated native block
  // is neither joined nor silently dropped. The kind in the message is the name given to
  // OtherBlock::native().
  auto whole = OtherBlock::native("openai_item", Json::object());
  EXPECT_EQ(concatMessageChunks({chunk(whole, 2), chunk(whole, 2)}).error().text(),
            "block 2: a block of kind openai_item arrives whole and cannot be continued");
}

}  // namespace
}  // namespace quenra::ai
