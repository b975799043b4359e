/*
 * Runs the opening turn of a consultation and stores the resulting session. advisorStart validates
 * the input, builds the system prompt and user message, consults the advisor, and only then makes
 * an id and writes the session. An error at any of these steps returns at once, before a reply is
 * built.
 */
#include "advisor/advisor_start.h"

#include "advisor/advisor_history.h"
#include "advisor/advisor_prompts.h"
#include "advisor/session_id.h"
#include "ai/research_prompts.h"
#include "core/format.h"
#include "core/validation.h"

namespace quenra::advisor {

const std::string_view kAdvisorStartDescription =
    "Open a new advisory session with a higher-capability model for strategic guidance on a specific problem. "
    "Returns the advisor's advice plus a session_id for continuing the conversation if the advisor asks follow-ups "
    "or you have more to share.\n\n"
    "WHEN TO CALL: At the two decision points Anthropic's advisor guidance highlights — (1) after enough "
    "exploration (reading files, running greps, reproducing the issue) to understand the problem, but before "
    "committing to an approach; and (2) after the deliverable is durable (file written, change committed, tests "
    "run) but before declaring done. Orientation is not substantive work; do that first, then consult.\n\n"
    "WHEN NOT TO CALL: Trivial single-step tasks where the next action is dictated by what you just read.\n\n"
    "Provide HIGH-FIDELITY context: the actual file contents, the actual error message, the actual command output. "
    "Paraphrasing loses information the advisor needs.";

// Returns the first problem found, so a caller with several mistakes learns of them one call at a
// time.
std::optional<Error> validateAdvisorStartInput(const AdvisorStartInput& in) {
  if (auto err = requireField("task", in.task)) return err;
  if (auto err = requireField("situation", in.situation)) return err;
  if (auto err = requireField("question", in.question)) return err;
  if (auto err = checkByteCap("task", in.task, kTaskCapBytes)) return err;
  if (auto err = checkByteCap("situation", in.situation, kSituationCapBytes)) return err;
  if (auto err = checkByteCap("question", in.question, kQuestionCapBytes)) return err;
  // Absent evidence is valid, and so is an empty list, which leaves the total at 0.
  if (!in.evidence) return std::nullopt;
  size_t total = 0;
  for (size_t i = 0; i < in.evidence->size(); ++i) {
    const std::string& item = (*in.evidence)[i];
    if (auto err = checkByteCap(strprintf("evidence[%zu]", i), item, kEvidenceItemCapBytes)) return err;
    total += item.size();
  }
  // Items can pass one by one and still be too much together: by the limits in the field
  // descriptions, five items of 120KB are each under 128KB but make 600KB, over the 512KB total.
  // Testing after the loop lets the message give the full size.
  if (total > kEvidenceTotalCapBytes) {
    return Error::kinded(ErrorKind::Validation,
                         strprintf("evidence exceeds %zu bytes (got %zu)", kEvidenceTotalCapBytes, total));
  }
  return std::nullopt;
}

ToolOutcome<AdvisorStartOutput> advisorStart(const Context& ctx, Advisor& advisor, SessionStore& store,
                                             int64_t maxTurns, const AdvisorStartInput& in, const Reporter& reporter) {
  using Outcome = ToolOutcome<AdvisorStartOutput>;
  if (auto err = validateAdvisorStartInput(in)) return Outcome::failed(*err);

  const std::string userMessage =
      buildFirstUserMessage(in.task, in.situation, in.question, in.evidence.value_or(std::vector<std::string>{}));
  // This is turn 1, so the consultation below gets an empty history.
  const std::string systemPrompt = buildAdvisorSystemPrompt(advisor.capabilities(), 1, maxTurns, ai::localDateToday());
  auto consulted = advisor.consult(ctx, systemPrompt, {}, userMessage, reporter);
  if (!consulted) return Outcome::failed(consulted.error());

  auto id = generateSessionID();
  if (!id) return Outcome::failed(id.error());
  AdvisorSession session;
  session.id = *id;
  session.task = in.task;
  // Bounded before encoding, because encodeAdvisorHistory does not trim. Only the history member
  // is moved from, so the advice can still be used below.
  session.messages = encodeAdvisorHistory(boundAdvisorHistory(std::move(consulted->history)));
  session.turn = 1;
  session.state = std::string(kSessionActive);
  // One clock reading serves both fields, so a new session starts with equal times.
  session.createdAt = session.lastUsedAt = SessionClock::now();
  if (auto created = store.create(ctx, session); !created) return Outcome::failed(created.error());

  AdvisorStartOutput out;
  out.message = "Advisor session started: " + session.id;
  out.sessionId = session.id;
  // The second argument is the other text of the reply, so message and sessionId must be set
  // before this call. The history was encoded earlier, so nothing done to the advice here reaches
  // the stored session.
  out.advice = fitAdviceToReply(std::move(consulted->advice), out.message + out.sessionId);
  out.turn = 1;
  return Outcome::ok(std::move(out));
}

}  // namespace quenra::advisor
