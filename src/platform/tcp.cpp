/*
 * Formats dial addresses and waits for socket readiness in slices of at most 100 ms, checking the
 * context before each one.
 */
#include "platform/tcp.h"

#include <algorithm>

namespace quenra::platform {

std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::optional<Error> waitSocketReady(SocketHandle socket, bool forWrite, const Context& ctx) {
  constexpr auto kSlice = std::chrono::milliseconds(100);
  for (;;) {
    if (auto err = ctx.err()) return err;
    auto slice = kSlice;
    if (auto deadline = ctx.deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
      if (left.count() <= 0) return Error::deadlineExceeded();
      // The cast drops fractions: with 30.7 ms left it gives 30, and the added millisecond makes
      // the slice 31, ending past the deadline rather than just short of it.
      slice = std::min(slice, left + std::chrono::milliseconds(1));
    }
    switch (waitSocket(socket, forWrite, static_cast<int>(slice.count()))) {
      case SocketWait::Ready: return std::nullopt;
      case SocketWait::Failed: return Error::plain("poll failed");
      case SocketWait::Timeout: break;
    }
  }
}

}  // namespace quenra::platform
