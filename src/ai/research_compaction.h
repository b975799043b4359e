#pragma once

// The pieces of research compaction. When a research conversation grows past its trigger, the turns
// between the question and the recent history are condensed by the model into working notes, which
// then travel with the question inside <compacted_research_notes>:
//
//   [system] [question + notes] [recent turns, verbatim]
//
// Budgets scale with the research model's context window.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/conversation.h"

namespace quenra::ai {

inline constexpr std::string_view kNotesOpenTag = "<compacted_research_notes>";
inline constexpr std::string_view kNotesCloseTag = "</compacted_research_notes>";

struct CompactionBudgets {
  int64_t triggerTokens = 0;  // compaction starts above this estimate
  int64_t recentBytes = 0;    // history kept verbatim
  int64_t inputCapBytes = 0;  // most findings handed to the summariser
};

// Scaled from a window of 200000 tokens (also used when the window is 0 or less).
CompactionBudgets compactionBudgetsForWindow(int64_t contextWindowTokens);

// Where the kept recent history starts: the earliest assistant message from which the rest of the
// list fits the budget (the newest assistant message is always kept). Nothing when there is
// nothing older than it to compact: fewer than three messages, message 2 not an assistant message,
// or the cut at message 2.
std::optional<std::size_t> splitForCompaction(const std::vector<Message>& messages, int64_t recentBudget);

struct ResearchQuestionAndNotes {
  std::string question;
  std::string notes;  // empty when the question carries none
};
// Reads the question message: the question, and the notes of an earlier compaction.
ResearchQuestionAndNotes splitResearchQuestionAndNotes(const Message& questionMessage);

// The middle turns as plain text: the agent's words, its tool calls and the tool results.
std::string extractFindingsText(std::span<const Message> middle);

// Keeps the first three quarters and the last quarter of the cap around a marker when the input is
// longer than the cap; `capped` tells whether it was.
std::string capCompactionInput(std::string_view input, int64_t cap, bool& capped);

// Notes can never close their own block: the sentinel tags inside them are written with hyphens.
std::string neutralizeNotesSentinels(std::string_view notes);
// The question followed by the notes inside <compacted_research_notes>, as one user message.
Message researchQuestionWithNotes(std::string_view question, std::string_view notes);

// The fallback that always makes progress: the list without its oldest turn (from message 2 to the
// next assistant message before the cut, or to the cut).
std::vector<Message> dropOldestResearchTurn(const std::vector<Message>& messages, std::size_t cut);

}  // namespace quenra::ai
