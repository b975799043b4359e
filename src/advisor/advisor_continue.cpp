/*
 * Carries a stored advisory session forward by one turn. The input is checked first, then the
 * session is locked, loaded, tested against the turn limit and touched; its decoded history goes
 * to the advisor with the new message. Only after the advisor has answered are the new history,
 * turn number and time of use written back, so a failed consultation leaves the stored turn and
 * messages as they were and the same turn can be tried again.
 */
#include "advisor/advisor_continue.h"

#include "advisor/advisor_history.h"
#include "advisor/advisor_prompts.h"
#include "ai/research_prompts.h"
#include "core/format.h"
#include "core/validation.h"

namespace quenra::advisor {

const std::string_view kAdvisorContinueDescription =
    "Continue an existing advisory session. Use when:\n"
    "- The advisor asked a follow-up question in its previous response.\n"
    "- You have new evidence (test output, file content, error reproduced) the advisor should see.\n"
    "- You want to push back on the advice with evidence and have the advisor reconcile.\n\n"
    "Do NOT use for a new, unrelated problem — start a fresh session. Each session is one focused thread. The "
    "advisor remembers the entire prior exchange; provide only what is new.";

ToolOutcome<AdvisorContinueOutput> advisorContinue(const Context& ctx, Advisor& advisor, SessionStore& store,
                                                   int64_t maxTurns, const AdvisorContinueInput& in,
                                                   const Reporter& reporter) {
  using Outcome = ToolOutcome<AdvisorContinueOutput>;
  if (auto err = requireField("session_id", in.sessionId)) return Outcome::failed(*err);
  if (auto err = requireField("message", in.message)) return Outcome::failed(*err);
  if (auto err = checkByteCap("message", in.message, kContinueMessageCapBytes)) return Outcome::failed(*err);

  // Taken before the session is read and held in a local until the function returns, so that the
  // read, the consultation and the update belong together. Otherwise two calls could start from
  // the same turn and one would overwrite the other's history.
  auto lock = store.tryLock(in.sessionId);
  if (!lock) return Outcome::failed(lock.error());
  auto session = store.get(ctx, in.sessionId);
  if (!session) return Outcome::failed(session.error());
  // Zero or a negative maxTurns means no limit. With a limit of 10, a session at turn 9 may still
  // run its tenth turn, while one at turn 10 is refused before the model is called.
  if (maxTurns > 0 && session->turn >= maxTurns) {
    return Outcome::failed(
        Error::kinded(ErrorKind::Validation, strprintf("session '%s' has reached the turn limit (%lld)",
                                                       in.sessionId.c_str(), static_cast<long long>(maxTurns))));
  }
  // Idle expiry must not take the session while its advisor is thinking.
  if (auto touched = store.touch(ctx, in.sessionId); !touched) return Outcome::failed(touched.error());
  auto history = decodeAdvisorHistory(session->messages);
  if (!history) return Outcome::failed(history.error());

  // Kept apart from session->turn until the advisor has answered, since the prompt needs the new
  // number before it is earned.
  const int64_t turn = session->turn + 1;
  const std::string systemPrompt =
      buildAdvisorSystemPrompt(advisor.capabilities(), turn, maxTurns, ai::localDateToday());
  auto consulted = advisor.consult(ctx, systemPrompt, *history, buildContinueUserMessage(in.message), reporter);
  if (!consulted) return Outcome::failed(consulted.error());

  session->messages = encodeAdvisorHistory(boundAdvisorHistory(std::move(consulted->history)));
  session->turn = turn;
  session->lastUsedAt = SessionClock::now();
  // If the update fails, the advice is not returned either, so the caller never holds an answer
  // that the session has no record of.
  if (auto updated = store.update(ctx, *session); !updated) return Outcome::failed(updated.error());

  AdvisorContinueOutput out;
  out.message = strprintf("Turn %lld complete", static_cast<long long>(turn));
  out.sessionId = in.sessionId;
  // The message and session id are set first because their text is passed along to be counted with
  // the advice against the reply's size.
  out.advice = fitAdviceToReply(std::move(consulted->advice), out.message + out.sessionId);
  out.turn = turn;
  return Outcome::ok(std::move(out));
}

}  // namespace quenra::advisor
