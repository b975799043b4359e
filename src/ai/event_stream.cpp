/*
 * Turns a response body into server-sent events in two layers: LineReader cuts the bytes it pulls
 * from a ByteSource into lines, and a decoder gathers those lines into an event until an empty
 * line closes it. Each next() builds its event in local variables, so a body that ends halfway
 * through one leaves event() at the last complete event. A failure is stored in err_ and stops the
 * decoder for good, while a clean end leaves err_ empty. The body is held by reference and must
 * outlive the decoder.
 */
#include "ai/event_stream.h"

#include "core/format.h"

namespace quenra::ai {

namespace {

constexpr std::size_t kReadSize = 64 * 1024;

Error lineTooLong(std::size_t maxLine) {
  return Error::kinded(ErrorKind::Decode, strprintf("event stream line longer than %zu bytes", maxLine));
}

Error eventTooLarge() {
  return Error::kinded(ErrorKind::Decode, strprintf("event stream event larger than %zu bytes", kMaxEventLineBytes));
}

}  // namespace

// Both views point into `line` and live no longer than its buffer. "data: a:b" gives "data" and
// "a:b"; a line that starts with a colon has an empty name.
EventField splitEventField(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {line, {}};
  std::string_view value = line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return {line.substr(0, colon), value};
}

LineReader::LineReader(ByteSource& body, bool crEndsLine, std::size_t maxLine)
    : body_(body), crEndsLine_(crEndsLine), maxLine_(maxLine) {}

// Searches only the bytes already buffered. False means that more are needed, and scanned_ then
// holds the length of the unfinished line, which next() checks against the limit.
bool LineReader::findLine(std::string_view& line) {
  // A CR can be the last byte of one read and its LF the first of the next, so the flag waits
  // until a byte is there. Without it the LF would count as an empty line and end the event early.
  if (skipLineFeed_ && start_ < buffer_.size()) {
    if (buffer_[start_] == '\n') ++start_;
    skipLineFeed_ = false;
  }
  const char* terminators = crEndsLine_ ? "\r\n" : "\n";
  // Starts behind the bytes searched before, so a long line that arrives over many reads is not
  // scanned from its beginning each time.
  std::size_t pos = buffer_.find_first_of(terminators, start_ + scanned_);
  if (pos == std::string::npos) {
    scanned_ = buffer_.size() - start_;
    return false;
  }
  std::size_t end = pos;
  if (!crEndsLine_ && end > start_ && buffer_[end - 1] == '\r') --end;
  line = std::string_view(buffer_).substr(start_, end - start_);
  skipLineFeed_ = crEndsLine_ && buffer_[pos] == '\r';
  start_ = pos + 1;
  scanned_ = 0;
  return true;
}

Status LineReader::fill() {
  // Drop what was returned before growing the buffer.
  if (start_ > 0) {
    // Moves the unfinished line to the front, which invalidates the view returned last. scanned_
    // counts from start_, so it stays right.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t old = buffer_.size();
  buffer_.resize(old + kReadSize);
  auto n = body_.read(buffer_.data() + old, kReadSize);
  if (!n) {
    buffer_.resize(old);
    return fail(n.error());
  }
  buffer_.resize(old + *n);
  if (*n == 0) atEnd_ = true;
  return {};
}

Result<std::optional<std::string_view>> LineReader::next() {
  for (;;) {
    std::string_view line;
    if (findLine(line)) {
      if (line.size() > maxLine_) return fail(lineTooLong(maxLine_));
      return std::optional<std::string_view>(line);
    }
    // An unfinished line fails once it passes the limit, before more is read, so the buffer never
    // grows beyond maxLine_ plus one read.
    if (scanned_ > maxLine_) return fail(lineTooLong(maxLine_));
    if (atEnd_) {
      if (start_ >= buffer_.size()) return std::optional<std::string_view>();
      line = std::string_view(buffer_).substr(start_);
      if (!crEndsLine_ && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Marks the unterminated last line as returned; the next call then finds nothing left and
      // reports the end.
      start_ = buffer_.size();
      scanned_ = 0;
      return std::optional<std::string_view>(line);
    }
    if (auto s = fill(); !s) return fail(s.error());
  }
}

namespace {

class OpenAIEventStreamDecoder final : public EventStreamDecoder {
 public:
  explicit OpenAIEventStreamDecoder(ByteSource& body) : body_(body), lines_(body, false) {}

  bool next() override {
    if (err_) return false;
    std::string type;
    std::string data;
    for (;;) {
      auto line = lines_.next();
      if (!line) {
        err_ = line.error();
        return false;
      }
      if (!*line) return false;  // the end: an unterminated event is dropped
      std::string_view text = **line;
      if (text.empty()) {
        // A bare "data:" line leaves one LF in data, so it counts as gathered and does make an
        // event.
        if (type.empty() && data.empty()) continue;
        event_ = StreamEvent{std::move(type), std::move(data), {}};
        return true;
      }
      EventField f = splitEventField(text);
      if (f.name == "data") {
        if (data.size() + f.value.size() + 1 > kMaxEventLineBytes) {
          err_ = eventTooLarge();
          return false;
        }
        data.append(f.value);
        data += '\n';
      } else if (f.name == "event") {
        type = std::string(f.value);
      }
    }
  }

  const StreamEvent& event() const override { return event_; }
  std::optional<Error> err() const override { return err_; }
  void close() override { body_.close(); }

 private:
  ByteSource& body_;
  LineReader lines_;
  StreamEvent event_;
  std::optional<Error> err_;
};

class StandardEventStreamDecoder final : public EventStreamDecoder {
 public:
  explicit StandardEventStreamDecoder(ByteSource& body) : body_(body), lines_(body, true) {}

  bool next() override {
    if (err_) return false;
    std::string type;
    std::string data;
    std::vector<std::string> stray;
    std::size_t size = 0;
    for (;;) {
      auto line = lines_.next();
      if (!line) {
        err_ = line.error();
        return false;
      }
      if (!*line) return false;
      std::string_view text = **line;
      if (first_) {
        first_ = false;
        if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
      }
      if (text.empty()) {
        if (data.empty() && stray.empty()) {
          // An event name without data is forgotten here and does not pass to the next block.
          type.clear();
          continue;
        }
        // Each data line added an LF, so "a" and "b" stand as "a\nb\n" and become "a\nb".
        if (!data.empty()) data.pop_back();
        event_ = StreamEvent{type.empty() ? "message" : std::move(type), std::move(data), std::move(stray)};
        return true;
      }
      if (text.front() == ':') continue;
      EventField f = splitEventField(text);
      const bool kept = f.name == "data" || (f.name != "event" && f.name != "id" && f.name != "retry");
      // Data and stray lines share one limit, each counted with one byte for its line end. Ignored
      // fields add nothing to size.
      if (kept && (size += (f.name == "data" ? f.value.size() : text.size()) + 1) > kMaxEventLineBytes) {
        err_ = eventTooLarge();
        return false;
      }
      if (f.name == "data") {
        data.append(f.value);
        data += '\n';
      } else if (f.name == "event") {
        type = std::string(f.value);
      } else if (f.name != "id" && f.name != "retry") {
        stray.emplace_back(text);
      }
    }
  }

  const StreamEvent& event() const override { return event_; }
  std::optional<Error> err() const override { return err_; }
  void close() override { body_.close(); }

 private:
  ByteSource& body_;
  LineReader lines_;
  bool first_ = true;
  StreamEvent event_;
  std::optional<Error> err_;
};

}  // namespace

std::unique_ptr<EventStreamDecoder> newOpenAIEventStreamDecoder(ByteSource& body) {
  return std::make_unique<OpenAIEventStreamDecoder>(body);
}

std::unique_ptr<EventStreamDecoder> newStandardEventStreamDecoder(ByteSource& body) {
  return std::make_unique<StandardEventStreamDecoder>(body);
}

}  // namespace quenra::ai
