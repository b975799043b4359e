#pragma once

// What the four advisor tools share: the byte caps on their inputs, the objects they are bound to
// at registration, and the fitting of advice into one reply.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "advisor/advisor.h"
#include "advisor/session_store.h"
#include "core/error.h"

namespace quenra::advisor {

inline constexpr size_t kTaskCapBytes = 8192;
inline constexpr size_t kSituationCapBytes = 131072;
inline constexpr size_t kQuestionCapBytes = 8192;
inline constexpr size_t kEvidenceItemCapBytes = 131072;
inline constexpr size_t kEvidenceTotalCapBytes = 524288;
inline constexpr size_t kContinueMessageCapBytes = 262144;

// advisor_start and advisor_continue: the advisor, its store and the session turn limit (0 or
// less: none).
struct AdvisorBinding {
  std::shared_ptr<Advisor> advisor;
  std::shared_ptr<SessionStore> store;
  int64_t maxTurns = kDefaultMaxTurns;
};

// The Validation error of a field longer than its cap, or nothing.
std::optional<Error> checkByteCap(std::string_view name, std::string_view value, size_t cap);

// Advice too long for one reply beside the reply's other texts keeps its head, cut on a character
// boundary and marked; the stored history keeps all of it.
std::string fitAdviceToReply(std::string advice, std::string_view otherTexts);

// The binding's objects, or the error of a binding that lacks one.
std::optional<Error> checkBinding(const AdvisorBinding& binding);
std::optional<Error> checkStore(const std::shared_ptr<SessionStore>& store);

}  // namespace quenra::advisor
