/*
 * Reads text, tool calls and sizes out of a conversation by testing each block for the kinds it
 * knows. The size functions build on each other: bytes per block are summed per list, and
 * conversationTokens turns them into tokens where no provider figure covers them. Nothing here
 * changes a message or keeps state.
 */
#include "ai/agent_text.h"

#include "core/format.h"

namespace quenra::ai {

std::string agenticMessageText(const Message* message) {
  if (message == nullptr) return {};
  std::string text;
  for (const auto& block : message->blocks) {
    if (const auto* in = block.as<UserInputText>()) {
      text += in->text;
    } else if (const auto* gen = block.as<AssistantGenText>()) {
      text += gen->text;
    }
  }
  return std::string(trimSpace(text));
}

// Counts bytes, not characters: an "é" in UTF-8 adds 2.
int64_t agenticBlockTextSize(const ContentBlock& block) {
  auto size = [](const std::string& s) { return static_cast<int64_t>(s.size()); };
  if (const auto* in = block.as<UserInputText>()) return size(in->text);
  if (const auto* gen = block.as<AssistantGenText>()) return size(gen->text);
  if (const auto* call = block.as<FunctionToolCall>()) return size(call->name) + size(call->arguments);
  if (const auto* result = block.as<FunctionToolResult>()) {
    int64_t n = size(result->name);
    for (const auto& part : result->parts) n += size(part.text);
    return n;
  }
  if (const auto* reasoning = block.as<Reasoning>()) {
    int64_t n = size(reasoning->text) + size(reasoning->signature);
    for (const auto& part : reasoning->summary) n += size(part.text);
    return n;
  }
  return 0;
}

int64_t estimateAgenticMessagesSize(std::span<const Message> messages) {
  int64_t total = 0;
  for (const auto& message : messages) {
    for (const auto& block : message.blocks) total += agenticBlockTextSize(block);
  }
  return total;
}

// Searches from the newest message back. If the last report says 9000 tokens and 600 bytes of text
// follow it, the result is 9000 + 600 / 3 = 9200.
int64_t conversationTokens(const std::vector<Message>& messages) {
  for (size_t i = messages.size(); i-- > 0;) {
    const auto& meta = messages[i].responseMeta;
    // A total of 0 or less counts as no report, and the search goes on.
    if (!meta || !meta->usage || meta->usage->totalTokens <= 0) continue;
    // When the reporting message is the last one, this span is empty and adds 0.
    auto after = std::span<const Message>(messages).subspan(i + 1);
    return meta->usage->totalTokens + bytesToTokenEstimate(estimateAgenticMessagesSize(after));
  }
  return bytesToTokenEstimate(estimateAgenticMessagesSize(messages));
}

std::vector<FunctionToolCall> agenticFunctionToolCalls(const Message& message) {
  std::vector<FunctionToolCall> calls;
  for (const auto& block : message.blocks) {
    if (const auto* call = block.as<FunctionToolCall>()) calls.push_back(*call);
  }
  return calls;
}

}  // namespace quenra::ai
