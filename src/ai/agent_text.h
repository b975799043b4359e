#pragma once

// Small readings of a conversation that both agents use: the text of a message, its tool calls, and
// the size and token estimates that decide when a conversation is compacted.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ai/conversation.h"

namespace quenra::ai {

// The texts of the message's user_input_text and assistant_gen_text blocks, joined in block order
// and trimmed; empty for an absent message.
std::string agenticMessageText(const Message* message);
inline std::string agenticMessageText(const Message& message) { return agenticMessageText(&message); }

// Bytes of text a block carries: texts, a tool call's name and arguments, a tool result's name and
// part texts, reasoning text, signature and summary texts; 0 for any other kind.
int64_t agenticBlockTextSize(const ContentBlock& block);
int64_t estimateAgenticMessagesSize(std::span<const Message> messages);
// Three bytes make a token, roughly.
inline int64_t bytesToTokenEstimate(int64_t bytes) { return bytes / 3; }

// The provider's total of the last answer that reported one, plus an estimate for what came after
// it; without any report, an estimate of the whole list.
int64_t conversationTokens(const std::vector<Message>& messages);

// The message's tool calls, in block order.
std::vector<FunctionToolCall> agenticFunctionToolCalls(const Message& message);

}  // namespace quenra::ai
