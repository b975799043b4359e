#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quenra::mcp {

// Newline-delimited messages over a byte stream. Reading happens on one thread; writes may come
// from any thread and each line is written whole.
class Transport {
 public:
  virtual ~Transport() = default;
  // The next line without its line feed (and without a trailing carriage return), or nothing at
  // the end of the stream.
  virtual std::optional<std::string> readLine() = 0;
  // Writes one line and its line feed; false when the stream is closed.
  virtual bool writeLine(std::string_view line) = 0;
};

// A transport over two raw byte functions, such as the standard streams of the process.
class ByteStreamTransport : public Transport {
 public:
  // readSome: reads up to n bytes, returns how many (0 at the end of the stream, -1 on failure).
  using ReadSome = std::function<long(char* buf, size_t n)>;
  // writeAll: writes every byte, false on failure.
  using WriteAll = std::function<bool(std::string_view data)>;

  ByteStreamTransport(ReadSome readSome, WriteAll writeAll);

  std::optional<std::string> readLine() override;
  bool writeLine(std::string_view line) override;

 private:
  ReadSome readSome_;
  WriteAll writeAll_;
  std::string buffer_;  // bytes read but not yet returned; reader thread only
  size_t scanned_ = 0;  // how much of buffer_ is known to hold no line feed
  bool eof_ = false;
  std::mutex writeMu_;  // one line at a time on the output stream
  std::string line_;    // output scratch, guarded by writeMu_
};

}  // namespace quenra::mcp
