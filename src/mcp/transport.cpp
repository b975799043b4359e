#include "mcp/transport.h"

namespace quenra::mcp {

namespace {

// Buffers up to this size are kept for the next message; larger ones are given back.
constexpr size_t kKeptCapacity = 1 << 20;

void releaseIfLarge(std::string& s) {
  if (s.capacity() > kKeptCapacity && s.size() <= kKeptCapacity) s.shrink_to_fit();
}

}  // namespace

ByteStreamTransport::ByteStreamTransport(ReadSome readSome, WriteAll writeAll)
    : readSome_(std::move(readSome)), writeAll_(std::move(writeAll)) {}

std::optional<std::string> ByteStreamTransport::readLine() {
  for (;;) {
    auto nl = buffer_.find('\n', scanned_);
    if (nl != std::string::npos) {
      size_t end = nl;
      if (end > 0 && buffer_[end - 1] == '\r') --end;
      std::string line;
      if (end > kKeptCapacity) {
        // A long line takes the buffer with it, so its memory goes when the line is done with.
        std::string rest = buffer_.substr(nl + 1);
        buffer_.resize(end);
        line.swap(buffer_);
        buffer_.swap(rest);
      } else {
        line.assign(buffer_, 0, end);
        buffer_.erase(0, nl + 1);
        releaseIfLarge(buffer_);
      }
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

bool Transport::writeLineParts(const std::vector<std::string>& pieces) {
  std::string line;
  for (const auto& p : pieces) line += p;
  return writeLine(std::string_view(line));
}

bool ByteStreamTransport::writeLine(std::string_view line) { return writePieces({line}); }

bool ByteStreamTransport::writeLineParts(const std::vector<std::string>& pieces) {
  return writePieces(std::vector<std::string_view>(pieces.begin(), pieces.end()));
}

bool ByteStreamTransport::writePieces(const std::vector<std::string_view>& pieces) {
  std::unique_lock lock(writeMu_);
  turn_.wait(lock, [&] { return !writing_ || failed_ || closed_; });
  if (failed_ || closed_) return false;
  writing_ = true;
  lock.unlock();
  // Small pieces are gathered into one write; a large one goes out as it is, without a copy. The
  // turn keeps the lines of concurrent callers from interleaving.
  bool ok = true;
  for (std::string_view piece : pieces) {
    if (!ok) break;
    if (piece.size() < kKeptCapacity / 4) {
      line_ += piece;
      continue;
    }
    if (!line_.empty()) ok = writeAll_(line_);
    line_.clear();
    ok = ok && writeAll_(piece);
  }
  line_ += '\n';
  ok = ok && writeAll_(line_);
  line_.clear();
  releaseIfLarge(line_);
  lock.lock();
  writing_ = false;
  if (ok) {
    turn_.notify_one();  // the next in line
  } else {
    failed_ = true;
    turn_.notify_all();  // everyone waiting fails
  }
  return ok;
}

void ByteStreamTransport::closeOutput() {
  std::lock_guard lock(writeMu_);
  closed_ = true;
  turn_.notify_all();
}

size_t ByteStreamTransport::heldCapacity() const {
  std::lock_guard lock(writeMu_);
  return buffer_.capacity() + line_.capacity();
}

}  // namespace quenra::mcp
