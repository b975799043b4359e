#pragma once

// The stored form of a conversation, as the advisor's session store keeps it: a JSON array of
// messages, each
//   {"role": "user", "content_blocks": [...], "response_meta": {...}}   (response_meta when present)
// and each block {"type": kind, kind: payload}:
//   user_input_text, assistant_gen_text   {"text", "extensions"?}
//   function_tool_call                    {"call_id", "name", "arguments", "extensions"?}
//   function_tool_result                  {"call_id", "name", "content": [{"type": "text", "text"}], "extensions"?}
//   reasoning                             {"text", "signature", "summary": [{"text"}], "extensions"?}
// Blocks of any other kind are kept exactly as they were read. Response metadata is
//   {"usage": {"input_tokens", "output_tokens", "total_tokens"}?, "extensions"?}.
// Writing what was read gives the same text again.

#include <string>
#include <string_view>
#include <vector>

#include "ai/conversation.h"
#include "core/error.h"
#include "core/json.h"

namespace quenra::ai {

Json messageToJson(const Message& message);
Result<Message> messageFromJson(const Json& value);

std::string encodeMessages(const std::vector<Message>& messages);
// An empty text is an empty conversation.
Result<std::vector<Message>> decodeMessages(std::string_view text);

}  // namespace quenra::ai
