// The two event-stream decoders and the line reader under them, fed in pieces of every size.

#include "ai/event_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace quenra::ai {
namespace {

// A body handed out `piece` bytes at a time, optionally failing once it is used up.
class TextSource final : public ByteSource {
 public:
  // `piece` must be at least 1. With 0, read() would return 0 while text remains, which a caller
  // takes for the end of the body.
  TextSource(std::string text, size_t piece, std::optional<Error> failAtEnd = std::nullopt)
      : text_(std::move(text)), piece_(piece), failAtEnd_(std::move(failAtEnd)) {}

  // Zero means the end, and the optional error comes only after the whole text has been handed
  // out, like a connection that breaks after its last bytes. The count is the smallest of the
  // caller's room, the piece size and what is left, so neither buffer is overrun.
  Result<size_t> read(char* buffer, size_t capacity) override {
    if (pos_ == text_.size()) {
      if (failAtEnd_) return fail(*failAtEnd_);
      return size_t{0};
    }
    size_t n = std::min({capacity, piece_, text_.size() - pos_});
    std::memcpy(buffer, text_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void close() override { closed = true; }
  // Set by close() for the tests to look at. read() ignores it, so it shows only that the call
  // arrived.
  bool closed = false;

 private:
  std::string text_;
  size_t piece_;
  std::optional<Error> failAtEnd_;
  size_t pos_ = 0;
};

enum class Dialect { OpenAI, Standard };

// An empty error stands for a clean end, since err() is then empty. Events gathered before a
// failure stay in the list.
struct Decoded {
  std::vector<std::pair<std::string, std::string>> events;  // type, data
  std::string error;
};

// The source is declared before the decoder so that it outlives it. err() is asked after next()
// has returned false, which by itself doesn't tell an end from a failure, and one more next()
// checks that the end is final.
Decoded decodeAll(Dialect dialect, const std::string& text, size_t piece, std::optional<Error> failAtEnd = {}) {
  TextSource source(text, piece, failAtEnd);
  auto decoder =
      dialect == Dialect::OpenAI ? newOpenAIEventStreamDecoder(source) : newStandardEventStreamDecoder(source);
  Decoded out;
  while (decoder->next()) out.events.emplace_back(decoder->event().type, decoder->event().data);
  if (auto err = decoder->err()) out.error = err->text();
  EXPECT_FALSE(decoder->next()) << "a decoder that has ended stays ended";
  return out;
}

using Events = std::vector<std::pair<std::string, std::string>>;

struct Case {
  const char* name;
  Dialect dialect;
  std::string input;
  Events expected;
};

// The rows state where the two dialects part. For "event: a", "data: 1", "data: 2" and a blank
// line, the OpenAI one gives "1\n2\n" with a line feed after each data line and the standard one
// gives "1\n2". An event without a type stays "" in the first and becomes "message" in the second.
TEST(EventStreamDecoders, Table) {
  const Case cases[] = {
      // The line protocol of our own decoder.
      {"type and two data lines", Dialect::OpenAI, "event: a\ndata: 1\ndata: 2\n\n", {{"a", "1\n2\n"}}},
      {"stray blank lines make no events", Dialect::OpenAI, "\n\ndata: x\n\n", {{"", "x\n"}}},
      {"doubled separators", Dialect::OpenAI, "data: x\n\n\n\ndata: y\n\n", {{"", "x\n"}, {"", "y\n"}}},
      {"unterminated event is dropped", Dialect::OpenAI, "data: x", {}},
      {"unterminated after a line feed too", Dialect::OpenAI, "data: x\n", {}},
      {"no blank after the colon", Dialect::OpenAI, "data:x\n\ndata: x\n\n", {{"", "x\n"}, {"", "x\n"}}},
      {"only one blank is dropped", Dialect::OpenAI, "data:  x\n\n", {{"", " x\n"}}},
      {"carriage returns", Dialect::OpenAI, "event: e\r\ndata: x\r\n\r\n", {{"e", "x\n"}}},
      {"comments and other fields", Dialect::OpenAI, ": keep-alive\nid: 7\nretry: 5\ndata: x\n\n", {{"", "x\n"}}},
      {"a comment alone is a blank", Dialect::OpenAI, ": ping\n\n", {}},
      {"event-only frame", Dialect::OpenAI, "event: keepalive\n\n", {{"keepalive", ""}}},
      {"line without a colon is a field name", Dialect::OpenAI, "data\n\n", {{"", "\n"}}},
      {"last event type wins", Dialect::OpenAI, "event: a\nevent: b\ndata: x\n\n", {{"b", "x\n"}}},
      {"a colon in the value stays", Dialect::OpenAI, "data: {\"a\":1}\n\n", {{"", "{\"a\":1}\n"}}},
      // The standard rules.
      {"standard: final line feed removed", Dialect::Standard, "event: a\ndata: 1\ndata: 2\n\n", {{"a", "1\n2"}}},
      {"standard: type defaults to message", Dialect::Standard, "data: x\n\n", {{"message", "x"}}},
      {"standard: event-only block is nothing",
       Dialect::Standard,
       "event: keepalive\n\ndata: x\n\n",
       {{"message", "x"}}},
      {"standard: empty data is an event", Dialect::Standard, "data\n\n", {{"message", ""}}},
      {"standard: CR LF", Dialect::Standard, "data: x\r\n\r\n", {{"message", "x"}}},
      {"standard: lone CR", Dialect::Standard, "data: x\r\rdata: y\r\r", {{"message", "x"}, {"message", "y"}}},
      {"standard: byte-order mark",
       Dialect::Standard,
       "\xEF\xBB\xBF"
       "event: a\ndata: x\n\n",
       {{"a", "x"}}},
      {"standard: unterminated is dropped", Dialect::Standard, "data: x\n", {}},
      {"standard: comments", Dialect::Standard, ":\n: c\ndata: x\n\n", {{"message", "x"}}},
  };
  for (const auto& c : cases) {
    // One byte at a time splits CR from LF and cuts the byte-order mark in three; three bytes cut
    // lines at shifting places; 1 MiB is more than any input here. The result may not depend on
    // where a read ends.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Decoded d = decodeAll(c.dialect, c.input, piece);
      EXPECT_EQ(d.events, c.expected);
      EXPECT_EQ(d.error, "");
    }
  }
}

// Lines whose field name is unknown are kept in `stray`, in order and without their line ends.
// Such a block is reported even though it has no data line, unlike the event-only block in the
// table, so a caller can still see an error body sent in place of events.
TEST(EventStreamDecoders, StandardKeepsStrayLinesForTheReader) {
  TextSource source("{\r\n  \"error\": {\"code\": 503}\r\n}\r\n\r\ndata: x\r\n\r\n", 5);
  auto decoder = newStandardEventStreamDecoder(source);
  ASSERT_TRUE(decoder->next());
  EXPECT_EQ(decoder->event().data, "");
  EXPECT_EQ(decoder->event().stray, (std::vector<std::string>{"{", "  \"error\": {\"code\": 503}", "}"}));
  // The second event must start with an empty `stray`; lines left over from the first would be
  // blamed on it.
  ASSERT_TRUE(decoder->next());
  EXPECT_EQ(decoder->event().data, "x");
  EXPECT_TRUE(decoder->event().stray.empty());
}

// The first event is complete and is delivered. "data: y" lacks its blank line when the read
// fails, so it is dropped as at a normal end, but here the reason is recorded: one event and an
// error.
TEST(EventStreamDecoders, ReadErrorIsRecorded) {
  for (Dialect dialect : {Dialect::OpenAI, Dialect::Standard}) {
    Decoded d = decodeAll(dialect, "data: x\n\ndata: y", 4, Error::plain("connection reset"));
    EXPECT_EQ(d.events.size(), 1u);
    EXPECT_EQ(d.error, "connection reset");
  }
}

TEST(EventStreamDecoders, LinesUpTo32MiB) {
  const std::string longest(kMaxEventLineBytes - 6, 'x');  // "data: " + this is exactly the limit
  for (Dialect dialect : {Dialect::OpenAI, Dialect::Standard}) {
    Decoded fits = decodeAll(dialect, "data: " + longest + "\n\n", 64 * 1024);
    ASSERT_EQ(fits.events.size(), 1u) << fits.error;
    // With a limit of 33554432, `longest` has 33554426 bytes. The OpenAI dialect reports one byte
    // more because it adds a line feed after the data.
    EXPECT_EQ(fits.events[0].second.size(), longest.size() + (dialect == Dialect::OpenAI ? 1 : 0));
    EXPECT_EQ(fits.error, "");

    // One byte more, never terminated: the reader stops at the cap instead of buffering on.
    Decoded over = decodeAll(dialect, "data: " + longest + "x", 64 * 1024);
    // This input is 33554433 bytes long without a line feed, so neither an event nor a clean end
    // may come of it.
    EXPECT_TRUE(over.events.empty());
    EXPECT_EQ(over.error, "Decode error: event stream line longer than 33554432 bytes");
  }
}

// Many lines can be too large together while none is too long alone. Each holds 1 MiB of data, far
// below the line limit, but the 33 of them exceed the 32 MiB allowed for one event. The error
// speaks of the event, which tells the two limits apart.
TEST(EventStreamDecoders, EventDataIsCapped) {
  std::string many;
  const std::string line = "data: " + std::string(1 << 20, 'y') + "\n";
  for (int i = 0; i < 33; ++i) many += line;
  Decoded d = decodeAll(Dialect::OpenAI, many + "\n", 1 << 20);
  EXPECT_TRUE(d.events.empty());
  EXPECT_EQ(d.error, "Decode error: event stream event larger than 33554432 bytes");
}

// close() is called before any next(), so the decoder has to pass it on even when nothing has been
// read.
TEST(EventStreamDecoders, CloseClosesTheBody) {
  TextSource source("data: x\n\n", 100);
  auto decoder = newOpenAIEventStreamDecoder(source);
  decoder->close();
  EXPECT_TRUE(source.closed);
}

// A later colon belongs to the value, and one blank after the first colon is dropped: "data: a: b"
// gives "data" and "a: b". A comment is a line with an empty name, and a line without a colon is a
// name with an empty value.
TEST(EventField, SplitsAtTheFirstColon) {
  EXPECT_EQ(splitEventField("data: a: b").value, "a: b");
  EXPECT_EQ(splitEventField("data: a: b").name, "data");
  EXPECT_EQ(splitEventField(": comment").name, "");
  EXPECT_EQ(splitEventField("retry").name, "retry");
  EXPECT_EQ(splitEventField("retry").value, "");
}

}  // namespace
}  // namespace quenra::ai
