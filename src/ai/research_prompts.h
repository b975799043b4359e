#pragma once

// The texts the research agent sends its model: the system prompt of a research run, the question
// with its constraints, and the instructions and request of a compaction step.

#include <optional>
#include <string>
#include <string_view>

namespace quenra::ai {

// The five characters & ' < > " as HTML entities, so that a question cannot close its own tag.
std::string escapeHTML(std::string_view text);

// "<query>…</query>", followed by "<constraints>…</constraints>" when the context is not blank.
std::string buildResearchPrompt(std::string_view query, const std::optional<std::string>& context);

// The research system prompt for a run that starts on the given local date (YYYY-MM-DD).
std::string buildResearchSystemPrompt(std::string_view today);
// Today's local date as YYYY-MM-DD.
std::string localDateToday();

// The instructions of the compaction step.
extern const std::string_view kResearchCompactionSystemPrompt;
// The compaction request: the question, then the findings to condense.
std::string buildResearchCompactionPrompt(std::string_view question, std::string_view findings);

}  // namespace quenra::ai
