/*
 * Gives roles and blocks their names, builds simple blocks and messages, and looks up values
 * inside provider JSON. The lookups return a reference to a shared null when nothing is found, so
 * callers can test is_null() without a separate presence check.
 */
#include "ai/conversation.h"

namespace quenra::ai {

std::string_view roleName(Role role) {
  switch (role) {
    case Role::System: return "system";
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
  }
  return "user";
}

// The match is exact, so "User" gives nullopt. The names must stay equal to those of roleName, or
// a role written with one could not be read back with the other.
std::optional<Role> parseRole(std::string_view name) {
  if (name == "system") return Role::System;
  if (name == "user") return Role::User;
  if (name == "assistant") return Role::Assistant;
  return std::nullopt;
}

OtherBlock OtherBlock::native(std::string_view kind, Json item) {
  Json block = Json::object();
  block["type"] = std::string(kind);
  block[std::string(kind)] = std::move(item);
  return OtherBlock{std::move(block)};
}

std::string OtherBlock::type() const {
  if (block.is_object()) {
    auto it = block.find("type");
    if (it != block.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// A found value is a reference into block and lives no longer than it. The shared null is
// allocated once and not freed, so references to it stay valid even while other statics are
// destroyed.
const Json& OtherBlock::payload() const {
  static const Json& none = *new Json();
  std::string kind = type();
  if (kind.empty()) return none;
  auto it = block.find(kind);
  return it == block.end() ? none : *it;
}

// The name serves as both the "type" value and the payload key in stored JSON, so changing one
// changes the format. A new payload type needs an overload here, or the visit does not compile.
std::string ContentBlock::type() const {
  struct Visitor {
    std::string operator()(const UserInputText&) const { return std::string(kUserInputText); }
    std::string operator()(const AssistantGenText&) const { return std::string(kAssistantGenText); }
    std::string operator()(const FunctionToolCall&) const { return std::string(kFunctionToolCall); }
    std::string operator()(const FunctionToolResult&) const { return std::string(kFunctionToolResult); }
    std::string operator()(const Reasoning&) const { return std::string(kReasoning); }
    std::string operator()(const OtherBlock& b) const { return b.type(); }
  };
  return std::visit(Visitor{}, payload);
}

Message systemMessage(std::string text) {
  return Message{Role::System, {userInputTextBlock(std::move(text))}, std::nullopt};
}

Message userMessage(std::string text) {
  return Message{Role::User, {userInputTextBlock(std::move(text))}, std::nullopt};
}

ContentBlock userInputTextBlock(std::string text) { return ContentBlock{UserInputText{std::move(text), {}}, {}}; }

ContentBlock assistantGenTextBlock(std::string text) { return ContentBlock{AssistantGenText{std::move(text), {}}, {}}; }

ContentBlock functionToolResultBlock(std::string callId, std::string name, std::string text) {
  FunctionToolResult result{std::move(callId), std::move(name), {ToolResultPart{"text", std::move(text)}}, {}};
  return ContentBlock{std::move(result), {}};
}

// A found value is returned by reference into extensions, so the argument must outlive the result.
const Json& providerExtension(const Json& extensions, std::string_view provider) {
  static const Json& none = *new Json();
  if (!extensions.is_object()) return none;
  auto it = extensions.find(std::string(provider));
  return it == extensions.end() ? none : *it;
}

}  // namespace quenra::ai
