#pragma once

// Server-sent events read from a response body, in two dialects:
//  - newOpenAIEventStreamDecoder: lines end with LF (a CR before it is dropped); an empty line ends
//    an event only when an event type or data was gathered since the last one, so stray blank
//    lines (keep-alives, doubled separators) never make empty events; the data keeps its final LF.
//  - newStandardEventStreamDecoder: the HTML standard's rules: CR, LF or CR LF end a line, a leading
//    byte-order mark is skipped, a block without data lines makes no event, the final LF of the data
//    is removed and the type defaults to "message". Lines of unknown fields are kept as `stray`, so
//    that a reader can recognise a bare JSON text sent outside the event syntax.
// Both cap a line, and the data of one event, at 32 MiB; an event not closed by an empty line
// before the body ends is dropped.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quenra::ai {

inline constexpr std::size_t kMaxEventLineBytes = std::size_t{32} << 20;

// A response body read piece by piece.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `capacity` bytes; 0 at the end of the body.
  virtual Result<std::size_t> read(char* buffer, std::size_t capacity) = 0;
  virtual void close() = 0;
};

struct StreamEvent {
  std::string type;
  std::string data;
  std::vector<std::string> stray;  // standard dialect only
};

class EventStreamDecoder {
 public:
  virtual ~EventStreamDecoder() = default;
  // Advances to the next event; false at the end of the body or on an error.
  virtual bool next() = 0;
  virtual const StreamEvent& event() const = 0;
  // The error that ended the events; none after a clean end.
  virtual std::optional<Error> err() const = 0;
  // Closes the body.
  virtual void close() = 0;
};

std::unique_ptr<EventStreamDecoder> newOpenAIEventStreamDecoder(ByteSource& body);
std::unique_ptr<EventStreamDecoder> newStandardEventStreamDecoder(ByteSource& body);

// Splits a body into lines of at most maxLine bytes, without their terminators.
class LineReader {
 public:
  // With crEndsLine, a lone CR ends a line too (and CR LF is one terminator); otherwise only LF
  // does and one CR before it is dropped.
  LineReader(ByteSource& body, bool crEndsLine, std::size_t maxLine = kMaxEventLineBytes);
  // The next line, valid until the next call; nullopt at the end of the body. A last line without
  // a terminator is returned too.
  Result<std::optional<std::string_view>> next();

 private:
  bool findLine(std::string_view& line);
  Status fill();

  ByteSource& body_;
  const bool crEndsLine_;
  const std::size_t maxLine_;
  std::string buffer_;
  std::size_t start_ = 0;      // first byte not yet returned
  std::size_t scanned_ = 0;    // bytes from start_ known to hold no terminator
  bool skipLineFeed_ = false;  // the last line ended with a CR: an LF right after it belongs to it
  bool atEnd_ = false;
};

// "field: value" split at the first colon, one blank after the colon dropped; a line without a
// colon is all name.
struct EventField {
  std::string_view name;
  std::string_view value;
};
EventField splitEventField(std::string_view line);

}  // namespace quenra::ai
