/*
 * Builds session ids from the clock and OpenSSL's random source, so that ids made in the same
 * millisecond still differ by their random part.
 */
#include "advisor/session_id.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>

#include "core/format.h"

namespace quenra::advisor {

Result<std::string> generateSessionID(SessionClock::time_point now) {
  std::array<unsigned char, 6> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    char reason[256] = "no random bytes";
    // Without a queued OpenSSL error the preset text stays as the reason.
    if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, reason, sizeof reason);
    return fail(Error::plain(std::string("generate session id: ") + reason));
  }
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::string id = strprintf("adv_%llx", static_cast<unsigned long long>(millis));
  // %02x keeps leading zeros: byte 10 becomes "0a".
  for (unsigned char byte : random) id += strprintf("%02x", byte);
  return id;
}

}  // namespace quenra::advisor
