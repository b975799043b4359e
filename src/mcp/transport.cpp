#include "mcp/transport.h"

#include <cstring>

namespace quenra::mcp {

ByteStreamTransport::ByteStreamTransport(ReadSome readSome, WriteAll writeAll)
    : readSome_(std::move(readSome)), writeAll_(std::move(writeAll)) {}

std::optional<std::string> ByteStreamTransport::readLine() {
  for (;;) {
    auto nl = buffer_.find('\n', scanned_);
    if (nl != std::string::npos) {
      size_t end = nl;
      if (end > 0 && buffer_[end - 1] == '\r') --end;
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, nl + 1);
      scanned_ = 0;
      return line;
    }
    scanned_ = buffer_.size();
    if (eof_) {
      if (buffer_.empty()) return std::nullopt;
      // a last message without its line feed still counts
      std::string line;
      line.swap(buffer_);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    char chunk[65536];
    long n = readSome_(chunk, sizeof chunk);
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

bool ByteStreamTransport::writeLine(std::string_view line) {
  std::lock_guard lock(writeMu_);
  line_.assign(line);
  line_ += '\n';
  return writeAll_(line_);
}

}  // namespace quenra::mcp
