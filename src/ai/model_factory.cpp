/*
 * Chooses a provider's client by name: the inputs are normalized and checked, packed into one
 * ProviderSettings and moved to the matching function, whose result or error is handed back.
 */
#include "ai/model_factory.h"

#include "ai/provider_clients.h"
#include "core/format.h"

namespace quenra::ai {

Result<std::shared_ptr<AgenticModel>> newAgenticModel(const Context&, std::string_view provider, std::string_view model,
                                                      std::string_view apiKey, std::string_view baseUrl) {
  const std::string name = toLower(trimSpace(provider));
  const std::string modelName(trimSpace(model));
  if (name.empty()) return fail(Error::kinded(ErrorKind::Validation, "provider is required"));
  if (modelName.empty()) return fail(Error::kinded(ErrorKind::Validation, "model is required"));
  // The API key is passed on untrimmed. The settings keep the lower-case provider name, so
  // "openai" and "openai-compatible" stay distinct although one function builds both.
  ProviderSettings settings{name, modelName, std::string(apiKey), std::string(trimSpace(baseUrl))};
  if (name == "anthropic") return newAnthropicModel(std::move(settings));
  if (name == "gemini") {
    auto created = newGeminiModel(std::move(settings));
    if (!created) return fail(Error::wrapf("create gemini client", created.error()));
    return created;
  }
  if (name == "openai" || name == "openai-compatible") return newOpenAIModel(std::move(settings));
  return fail(Error::kinded(ErrorKind::Validation, "unknown provider: " + name));
}

}  // namespace quenra::ai
