/*
 * Trims a conversation to a size limit and converts it to and from its stored text. Trimming cuts
 * only where an answer begins, so the opening message is still followed by an answer. Encoding
 * does not trim, so a caller has to bound the history first.
 */
#include "advisor/advisor_history.h"

#include <span>

#include "advisor/advisor.h"
#include "ai/agent_text.h"
#include "ai/conversation_json.h"

namespace quenra::advisor {

std::vector<ai::Message> boundAdvisorHistory(std::vector<ai::Message> history, int64_t limit) {
  const std::span<const ai::Message> all(history);
  if (ai::estimateAgenticMessagesSize(all) <= limit) return history;
  std::vector<size_t> answers;
  for (size_t i = 0; i < history.size(); ++i) {
    if (history[i].role == ai::Role::Assistant) answers.push_back(i);
  }
  // Without an answer there is no place to cut, so the history goes back whole even when it is
  // over the limit.
  if (answers.empty()) return history;

  const size_t headEnd = answers.front();
  const int64_t headSize = ai::estimateAgenticMessagesSize(all.first(headEnd));
  // Sizes from each answer to the end, growing as the cut moves back one answer at a time.
  size_t cut = answers.back();
  int64_t tailSize = ai::estimateAgenticMessagesSize(all.subspan(cut));
  // Walks back from the answer before the last. With a limit of 100, a head of 10 and a tail of
  // 30, a slice of 40 fits (80 in all), but a further slice of 50 would make 130, so the cut
  // stays.
  for (size_t k = answers.size() - 1; k-- > 0;) {
    const size_t candidate = answers[k];
    const int64_t grown = tailSize + ai::estimateAgenticMessagesSize(all.subspan(candidate, cut - candidate));
    if (headSize + grown > limit) break;
    cut = candidate;
    tailSize = grown;
  }

  std::vector<ai::Message> bounded;
  bounded.reserve(headEnd + history.size() - cut);
  // `all` views the messages moved from here, so no size may be measured after this point.
  for (size_t i = 0; i < headEnd; ++i) bounded.push_back(std::move(history[i]));
  for (size_t i = cut; i < history.size(); ++i) bounded.push_back(std::move(history[i]));
  return bounded;
}

std::string encodeAdvisorHistory(const std::vector<ai::Message>& history) {
  return ai::encodeMessages(advisorConversationHistory(history));
}

Result<std::vector<ai::Message>> decodeAdvisorHistory(std::string_view stored) {
  auto messages = ai::decodeMessages(stored);
  if (!messages) return fail(Error::wrapf("deserialize history", messages.error()));
  return advisorConversationHistory(*messages);
}

}  // namespace quenra::advisor
