#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // The same for a line given as the pieces it is made of, which need not be joined first.
  virtual bool writeLineParts(const std::vector<std::string>& pieces);
  // Ends writing: writes still waiting for the stream, and every later one, fail at once. Used
  // when the session ends, so that nothing waits on a peer that stopped reading.
  virtual void closeOutput() {}
};

// A transport over two raw byte functions, such as the standard streams of the process.
//
// A write to a pipe whose reader stopped reading blocks in the system and cannot be called off.
// Only the one caller inside such a write stays behind: the others wait for their turn on a
// condition, which closeOutput ends, so nothing else hangs on a peer that stopped reading.
class ByteStreamTransport : public Transport {
 public:
  // readSome: reads up to n bytes, returns how many (0 at the end of the stream, -1 on failure).
  using ReadSome = std::function<long(char* buf, size_t n)>;
  // writeAll: writes every byte, false on failure.
  using WriteAll = std::function<bool(std::string_view data)>;

  ByteStreamTransport(ReadSome readSome, WriteAll writeAll);

  std::optional<std::string> readLine() override;
  bool writeLine(std::string_view line) override;
  bool writeLineParts(const std::vector<std::string>& pieces) override;
  void closeOutput() override;

  // Memory held between messages, read and write side together (call it while nothing is read
  // or written). A long line's buffer is given back once the line is handed out or written.
  size_t heldCapacity() const;

 private:
  bool writePieces(const std::vector<std::string_view>& pieces);

  ReadSome readSome_;
  std::string buffer_;  // bytes read but not yet returned; reader thread only
  size_t scanned_ = 0;  // how much of buffer_ is known to hold no line feed
  bool eof_ = false;

  WriteAll writeAll_;
  mutable std::mutex writeMu_;  // guards the flags below; not held while bytes go out
  std::condition_variable turn_;
  bool writing_ = false;  // a caller is writing; the others wait for their turn
  bool failed_ = false;   // a write failed: the stream is gone
  bool closed_ = false;   // closeOutput was called
  std::string line_;      // small pieces of the line gathered for one write, by the caller whose turn it is
};

}  // namespace quenra::mcp
