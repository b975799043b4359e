/*
 * Divides a research conversation into turns to condense and turns to keep, renders the former as
 * capped plain text and puts the finished notes back beside the question. The functions rely on
 * one layout: messages 0 and 1 stay in front, and the turns start at message 2. The cut found by
 * splitForCompaction is the one dropOldestResearchTurn expects. No model is called here.
 */
#include "ai/research_compaction.h"

#include "ai/agent_text.h"
#include "core/format.h"
#include "core/utf8.h"

namespace quenra::ai {

namespace {

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would not end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

CompactionBudgets compactionBudgetsForWindow(int64_t contextWindowTokens) {
  const int64_t window = contextWindowTokens > 0 ? contextWindowTokens : 200000;
  // A window of 100000 tokens gives a scale of 0.5, hence 75000, 102400 and 307200.
  const double scale = static_cast<double>(window) / 200000.0;
  return CompactionBudgets{static_cast<int64_t>(scale * 150000), static_cast<int64_t>(scale * 204800),
                           static_cast<int64_t>(scale * 614400)};
}

std::optional<std::size_t> splitForCompaction(const std::vector<Message>& messages, int64_t recentBudget) {
  if (messages.size() <= 2 || messages[2].role != Role::Assistant) return std::nullopt;
  std::vector<std::size_t> assistants;
  for (std::size_t i = 2; i < messages.size(); ++i) {
    if (messages[i].role == Role::Assistant) assistants.push_back(i);
  }
  std::size_t cut = assistants.back();
  // Walks back from the newest assistant message while the tail still fits. The newest is never
  // measured, so it is kept even when it alone exceeds the budget.
  for (std::size_t k = assistants.size() - 1; k-- > 0;) {
    auto tail = std::span<const Message>(messages).subspan(assistants[k]);
    if (estimateAgenticMessagesSize(tail) > recentBudget) break;
    cut = assistants[k];
  }
  if (cut <= 2) return std::nullopt;
  return cut;
}

ResearchQuestionAndNotes splitResearchQuestionAndNotes(const Message& questionMessage) {
  const std::string text = agenticMessageText(questionMessage);
  const std::size_t open = text.find(kNotesOpenTag);
  if (open == std::string::npos) return {std::string(trimSpace(text)), {}};
  ResearchQuestionAndNotes out;
  out.question = std::string(trimSpace(std::string_view(text).substr(0, open)));
  std::string_view rest = std::string_view(text).substr(open + kNotesOpenTag.size());
  const std::size_t close = rest.find(kNotesCloseTag);
  // If the closing tag is missing, everything after the opening one counts as notes.
  if (close != std::string_view::npos) rest = rest.substr(0, close);
  out.notes = std::string(trimSpace(rest));
  return out;
}

std::string extractFindingsText(std::span<const Message> middle) {
  std::string out;
  for (const auto& message : middle) {
    for (const auto& block : message.blocks) {
      if (const auto* gen = block.as<AssistantGenText>()) {
        if (!gen->text.empty()) out += "\n[agent] " + gen->text + "\n";
      } else if (const auto* call = block.as<FunctionToolCall>()) {
        out += "\n[tool call] " + call->name + " " + call->arguments + "\n";
      } else if (const auto* result = block.as<FunctionToolResult>()) {
        out += "\n[tool result: " + result->name + "]\n";
        for (const auto& part : result->parts) out += part.text;
        out += "\n";
      }
    }
  }
  return std::string(trimSpace(out));
}

std::string capCompactionInput(std::string_view input, int64_t cap, bool& capped) {
  capped = false;
  // A negative cap means no limit.
  if (cap < 0 || static_cast<int64_t>(input.size()) <= cap) return std::string(input);
  capped = true;
  const auto budget = static_cast<std::size_t>(cap);
  // A cap of 1000 asks for 750 bytes of head and 250 of tail. The marker comes on top, so the
  // result can slightly exceed the cap.
  const std::size_t head = utf8::headCut(input, budget * 3 / 4);
  const std::size_t tail = utf8::tailStart(input, budget / 4);
  std::string out(input.substr(0, head));
  out += "\n...[middle truncated]...\n";
  out += input.substr(tail);
  return out;
}

std::string neutralizeNotesSentinels(std::string_view notes) {
  std::string out(notes);
  replaceAll(out, kNotesOpenTag, "<compacted-research-notes>");
  replaceAll(out, kNotesCloseTag, "</compacted-research-notes>");
  return out;
}

Message researchQuestionWithNotes(std::string_view question, std::string_view notes) {
  std::string text(question);
  text += "\n\n";
  text += kNotesOpenTag;
  text += "\n";
  text += neutralizeNotesSentinels(notes);
  text += "\n";
  text += kNotesCloseTag;
  return userMessage(std::move(text));
}

// Needs at least two messages and a cut of at least 2. With assistant messages at 2, 5 and 8 and a
// cut of 8, messages 2 to 4 go. The search starts at 3 because message 2 opens the turn being
// dropped.
std::vector<Message> dropOldestResearchTurn(const std::vector<Message>& messages, std::size_t cut) {
  std::size_t end = cut;
  for (std::size_t i = 3; i < cut && i < messages.size(); ++i) {
    if (messages[i].role == Role::Assistant) {
      end = i;
      break;
    }
  }
  if (end > messages.size()) end = messages.size();
  std::vector<Message> out(messages.begin(), messages.begin() + 2);
  out.insert(out.end(), messages.begin() + static_cast<std::ptrdiff_t>(end), messages.end());
  return out;
}

}  // namespace quenra::ai
