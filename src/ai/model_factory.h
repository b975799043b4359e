#pragma once

#include <memory>
#include <string_view>

#include "ai/model.h"
#include "core/context.h"
#include "core/error.h"

namespace quenra::ai {

// A model handle for the provider ("anthropic", "gemini", "openai" or "openai-compatible"; any
// case, surrounding blanks ignored) with this system's fixed reasoning settings. An empty base URL
// means the provider's own endpoint. The handle serves any number of turns at once.
Result<std::shared_ptr<AgenticModel>> newAgenticModel(const Context& ctx, std::string_view provider,
                                                      std::string_view model, std::string_view apiKey,
                                                      std::string_view baseUrl);

}  // namespace quenra::ai
