#include <atomic>
#include <cstdint>
#include <random>

#include "platform/atomic_file.h"

namespace quenra::platform {

std::string tempFilePrefix(std::string_view targetBaseName) {
  return "." + std::string(targetBaseName) + ".tmp-";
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
