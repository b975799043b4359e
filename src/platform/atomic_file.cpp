#include <atomic>
#include <cstdint>
#include <random>

#include "platform/atomic_file.h"

namespace quenra::platform {

namespace {

// A name holds at most 255 bytes (UTF-16 units on Windows, never more than the UTF-8 bytes); the
// random part takes up to 13 characters, the dot and ".tmp-" six more.
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxSuffixChars = 13;
constexpr size_t kMaxPrefixedBaseBytes = kMaxNameBytes - kMaxSuffixChars - 6;

// The longest prefix of at most `limit` bytes that does not end inside a UTF-8 sequence.
std::string_view cutAtCharacter(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string tempFilePrefix(std::string_view targetBaseName) {
  return "." + std::string(cutAtCharacter(targetBaseName, kMaxPrefixedBaseBytes)) + ".tmp-";
}

std::string randomTempSuffix() {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 generator{[] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  }()};
  uint64_t value = generator();
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value % 36]);
    value /= 36;
  } while (value != 0);
  return out;
}

namespace testing {

namespace {
std::atomic<BeforePublishHook> hook{nullptr};
}

void setBeforePublishHook(BeforePublishHook h) { hook.store(h); }
BeforePublishHook beforePublishHook() { return hook.load(); }

}  // namespace testing

}  // namespace quenra::platform
