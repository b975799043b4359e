// The model factory: provider and model validation, and what each provider name builds.

#include <gtest/gtest.h>

#include "ai/model_factory.h"

namespace quenra::ai {
namespace {

// Reduces a build to one string for the tables: the error text, or "ok". A success that holds no
// model gets its own word, so it can't pass for "ok".
std::string outcome(std::string_view provider, std::string_view model, std::string_view key = "k",
                    std::string_view baseUrl = "") {
  auto made = newAgenticModel(Context::background(), provider, model, key, baseUrl);
  if (!made) return made.error().text();
  return *made ? "ok" : "null handle";
}

// The rows also fix the order of the checks: provider missing, then model missing, then provider
// unknown. That is why "azure" with an empty model complains about the model. Names are trimmed
// and compared without regard to case, and the error shows the cleaned name, so " AzUrE " is
// reported as "azure".
TEST(NewAgenticModel, ValidatesProviderAndModel) {
  struct Case {
    const char* provider;
    const char* model;
    const char* expected;
  } cases[] = {
      {"anthropic", "claude-x", "ok"},
      {"gemini", "gemini-x", "ok"},
      {"openai", "gpt-x", "ok"},
      {"  OpenAI ", "gpt-x", "ok"},
      {"OPENAI-COMPATIBLE", "local-model", "ok"},
      {"Anthropic", " claude-x ", "ok"},
      {"", "m", "Validation error: provider is required"},
      {"  \t", "m", "Validation error: provider is required"},
      {"", "", "Validation error: provider is required"},
      {"openai", "  ", "Validation error: model is required"},
      {"azure", "", "Validation error: model is required"},
      {"azure", "m", "Validation error: unknown provider: azure"},
      {" AzUrE ", "m", "Validation error: unknown provider: azure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + "/" + c.model);
    EXPECT_EQ(outcome(c.provider, c.model), c.expected);
  }
}

// A scheme other than http or https, no scheme, and no host are all refused when the model is
// built, before a request is made. Gemini wraps the same error in its own prefix, hence
// std::string for the expected text.
TEST(NewAgenticModel, BaseUrlMustBeHttp) {
  const char* bad = "Validation error: base URL must be an absolute http or https URL";
  struct Case {
    const char* provider;
    const char* baseUrl;
    std::string expected;
  } cases[] = {
      {"anthropic", "https://proxy.example/anthropic", "ok"},
      {"openai-compatible", "http://127.0.0.1:8080/v1", "ok"},
      {"openai", "  ", "ok"},  // blank is the default endpoint
      {"anthropic", "ftp://example.com", bad},
      {"openai", "localhost:8080", bad},
      {"openai-compatible", "/v1", bad},
      {"anthropic", "https://", bad},
      {"gemini", "file:///etc/passwd", std::string("create gemini client: ") + bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.baseUrl);
    EXPECT_EQ(outcome(c.provider, "m", "k", c.baseUrl), c.expected);
  }
}

// A key of one blank counts as missing, and Gemini reports it at build time.
TEST(NewAgenticModel, GeminiNeedsAKey) {
  EXPECT_EQ(outcome("gemini", "gemini-x", " "), "create gemini client: Configuration error: an API key is required");
  // The other providers find out from the provider; a compatible local server may need none.
  EXPECT_EQ(outcome("openai-compatible", "m", ""), "ok");
  EXPECT_EQ(outcome("anthropic", "m", ""), "ok");
}

}  // namespace
}  // namespace quenra::ai
