#include "mcp/transport.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

namespace quenra::mcp {

namespace {

// Buffers up to this size are kept for the next message; larger ones are given back.
constexpr size_t kKeptCapacity = 1 << 20;

void releaseIfLarge(std::string& s) {
  if (s.capacity() > kKeptCapacity && s.size() <= kKeptCapacity) s.shrink_to_fit();
}

}  // namespace

struct ByteStreamTransport::Output {
  explicit Output(WriteAll w) : writeAll(std::move(w)) {}

  WriteAll writeAll;
  std::mutex mu;  // guards everything below
  std::condition_variable work;     // the writer waits for lines
  std::condition_variable written;  // callers wait for their line
  std::string queued;               // lines not yet handed to a write
  uint64_t queuedCount = 0;         // lines queued so far
  uint64_t writtenCount = 0;        // lines written so far
  size_t writerCapacity = 0;        // what the writer's own buffer holds on to
  bool writerStarted = false;
  bool writing = false;
  bool failed = false;
  bool closed = false;

  // Writes what is queued, without the lock while the bytes go out. Needs: lock held, queued not
  // empty, no write under way.
  void writeQueued(std::unique_lock<std::mutex>& lock, std::string& scratch) {
    writing = true;
    scratch.swap(queued);
    uint64_t upTo = queuedCount;
    lock.unlock();
    bool ok = writeAll(scratch);
    scratch.clear();
    if (scratch.capacity() > kKeptCapacity) std::string().swap(scratch);
    lock.lock();
    writing = false;
    writerCapacity = scratch.capacity();
    if (ok) writtenCount = upTo;
    else failed = true;
    written.notify_all();
    work.notify_one();
  }

  static void writerLoop(std::shared_ptr<Output> out) {
    std::string scratch;
    std::unique_lock lock(out->mu);
    for (;;) {
      out->work.wait(lock, [&] { return (!out->queued.empty() && !out->writing) || out->closed || out->failed; });
      if (out->closed || out->failed) return;
      out->writeQueued(lock, scratch);
    }
  }
};

ByteStreamTransport::ByteStreamTransport(ReadSome readSome, WriteAll writeAll)
    : readSome_(std::move(readSome)), output_(std::make_shared<Output>(std::move(writeAll))) {}

ByteStreamTransport::~ByteStreamTransport() { closeOutput(); }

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

bool ByteStreamTransport::writeLine(std::string_view line) {
  Output& out = *output_;
  std::unique_lock lock(out.mu);
  if (out.failed || out.closed) return false;
  out.queued.append(line);
  out.queued += '\n';
  uint64_t mine = ++out.queuedCount;
  if (!out.writerStarted) {
    try {
      std::thread(Output::writerLoop, output_).detach();
      out.writerStarted = true;
    } catch (const std::system_error&) {
      // No thread to spare: this caller writes, as before there was a writer thread.
    }
  }
  if (out.writerStarted) {
    out.work.notify_one();
  } else {
    std::string scratch;
    while (out.writtenCount < mine && !out.failed && !out.closed) {
      if (out.writing) out.written.wait(lock);
      else out.writeQueued(lock, scratch);
    }
  }
  out.written.wait(lock, [&] { return out.writtenCount >= mine || out.failed || out.closed; });
  return out.writtenCount >= mine;
}

void ByteStreamTransport::closeOutput() {
  std::lock_guard lock(output_->mu);
  output_->closed = true;
  output_->work.notify_all();
  output_->written.notify_all();
}

size_t ByteStreamTransport::heldCapacity() const {
  std::lock_guard lock(output_->mu);
  return buffer_.capacity() + output_->queued.capacity() + output_->writerCapacity;
}

}  // namespace quenra::mcp
