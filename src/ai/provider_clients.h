#pragma once

// The three provider clients behind AgenticModel. Each speaks its provider's streaming API with
// this system's fixed reasoning settings; the request builders are public for tests.

#include <memory>
#include <string>
#include <vector>

#include "ai/conversation.h"
#include "ai/model.h"
#include "core/error.h"
#include "core/json.h"

namespace quenra::ai {

inline constexpr std::string_view kAnthropicDefaultBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kOpenAIDefaultBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kGeminiDefaultBaseUrl = "https://generativelanguage.googleapis.com";

inline constexpr int kAnthropicMaxOutputTokens = 32768;

struct ProviderSettings {
  std::string provider;  // the name errors use: "anthropic", "gemini", "openai", "openai-compatible"
  std::string model;
  std::string apiKey;
  std::string baseUrl;  // empty: the provider's own endpoint
};

// Anthropic Messages API: POST {base}/v1/messages.
Result<std::shared_ptr<AgenticModel>> newAnthropicModel(ProviderSettings settings);
Json anthropicRequestBody(const std::string& model, const std::vector<Message>& messages, const ModelOptions& options);

// OpenAI Responses API: POST {base}/responses.
Result<std::shared_ptr<AgenticModel>> newOpenAIModel(ProviderSettings settings);
Json openAIRequestBody(const std::string& model, const std::vector<Message>& messages, const ModelOptions& options);

// Google Gemini API: POST {base}/v1beta/models/{model}:streamGenerateContent?alt=sse.
Result<std::shared_ptr<AgenticModel>> newGeminiModel(ProviderSettings settings);
Json geminiRequestBody(const std::vector<Message>& messages, const ModelOptions& options);

}  // namespace quenra::ai
