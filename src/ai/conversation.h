#pragma once

// The provider-neutral conversation that the agents read and write: messages with a role, an
// ordered list of content blocks and, on answers, the provider's response metadata.
//
// Five block kinds are understood. Every other kind (a provider's own item such as Anthropic's
// redacted thinking, or a kind written by a later version into a stored history) is carried as an
// OtherBlock: kept whole and unchanged, and seen by the agent code as empty text.
//
// Provider extensions are JSON objects keyed by the provider that made them ("anthropic",
// "openai", "gemini"); they hold what that provider needs back in later turns (an item id, a
// thought signature on a text part) and are ignored by the others.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"

namespace quenra::ai {

enum class Role { System, User, Assistant };

std::string_view roleName(Role role);
std::optional<Role> parseRole(std::string_view name);

inline constexpr std::string_view kUserInputText = "user_input_text";
inline constexpr std::string_view kAssistantGenText = "assistant_gen_text";
inline constexpr std::string_view kFunctionToolCall = "function_tool_call";
inline constexpr std::string_view kFunctionToolResult = "function_tool_result";
inline constexpr std::string_view kReasoning = "reasoning";

struct UserInputText {
  std::string text;
  Json extensions;  // null or an object keyed by provider
  bool operator==(const UserInputText&) const = default;
};

struct AssistantGenText {
  std::string text;
  Json extensions;
  bool operator==(const AssistantGenText&) const = default;
};

struct FunctionToolCall {
  std::string callId;
  std::string name;
  std::string arguments;  // a JSON text, as the model wrote it
  Json extensions;
  bool operator==(const FunctionToolCall&) const = default;
};

struct ToolResultPart {
  std::string kind = "text";
  std::string text;
  bool operator==(const ToolResultPart&) const = default;
};

struct FunctionToolResult {
  std::string callId;
  std::string name;
  std::vector<ToolResultPart> parts;
  Json extensions;
  bool operator==(const FunctionToolResult&) const = default;
};

struct ReasoningSummaryPart {
  std::string text;
  bool operator==(const ReasoningSummaryPart&) const = default;
};

struct Reasoning {
  std::string text;
  // The provider's proof of the reasoning, sent back unchanged: Anthropic's signature, Gemini's
  // thought signature, OpenAI's encrypted reasoning content.
  std::string signature;
  std::vector<ReasoningSummaryPart> summary;  // OpenAI's reasoning summary
  Json extensions;
  bool operator==(const Reasoning&) const = default;
};

// A block of any other kind: the whole stored block, {"type": kind, ...}, unchanged.
struct OtherBlock {
  Json block;
  bool operator==(const OtherBlock&) const = default;

  // A provider's own item, stored as {"type": kind, kind: item}.
  static OtherBlock native(std::string_view kind, Json item);
  std::string type() const;
  // The value under the block's own kind, or null.
  const Json& payload() const;
};

using BlockPayload =
    std::variant<UserInputText, AssistantGenText, FunctionToolCall, FunctionToolResult, Reasoning, OtherBlock>;

struct ContentBlock {
  BlockPayload payload;
  // Only in stream chunks: the blocks of one turn that carry the same index are pieces of one block
  // of the merged answer. Never stored.
  std::optional<int> streamIndex;

  bool operator==(const ContentBlock&) const = default;

  std::string type() const;
  template <class T>
  const T* as() const {
    return std::get_if<T>(&payload);
  }
  template <class T>
  T* as() {
    return std::get_if<T>(&payload);
  }
};

struct TokenUsage {
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
  int64_t totalTokens = 0;
  bool operator==(const TokenUsage&) const = default;
};

struct ResponseMeta {
  std::optional<TokenUsage> usage;
  Json extensions;  // provider details: response id, stop reason, the provider's own usage record
  bool operator==(const ResponseMeta&) const = default;
};

struct Message {
  Role role = Role::User;
  std::vector<ContentBlock> blocks;
  std::optional<ResponseMeta> responseMeta;
  bool operator==(const Message&) const = default;
};

Message systemMessage(std::string text);
Message userMessage(std::string text);
ContentBlock userInputTextBlock(std::string text);
ContentBlock assistantGenTextBlock(std::string text);
ContentBlock functionToolResultBlock(std::string callId, std::string name, std::string text);

// The extension object of one provider inside `extensions`, or null.
const Json& providerExtension(const Json& extensions, std::string_view provider);

}  // namespace quenra::ai
