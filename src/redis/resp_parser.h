#pragma once

// An incremental reader of Redis replies. Bytes go in as they arrive; complete replies come out.
// It is bounded whatever the peer sends: a string longer than kMaxBulkBytes, nesting deeper than
// kMaxNesting, a line longer than kMaxLineBytes or a malformed length is a protocol error, and a
// reply larger than the caller's limit is refused as soon as its declared sizes exceed it. Nothing
// is allocated ahead of the bytes that arrived, so a huge declared length costs nothing. Push frames
// (out-of-band messages of RESP3) and attributes are read and dropped.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "redis/resp_value.h"

namespace quenra::redis {

inline constexpr size_t kMaxBulkBytes = size_t{512} * 1024 * 1024;
inline constexpr size_t kMaxNesting = 64;
inline constexpr size_t kMaxLineBytes = size_t{1024} * 1024;

class RespParser {
 public:
  enum class Status {
    NeedMore,       // everything that arrived belongs to a reply not yet complete
    Ready,          // a reply is complete
    ProtocolError,  // the peer broke the protocol; error() says how
    TooLarge,       // the reply exceeds maxReplyBytes; error() says so
  };

  // maxReplyBytes bounds the bytes of one reply on the wire.
  explicit RespParser(size_t maxReplyBytes = kMaxBulkBytes + kMaxLineBytes) : maxReplyBytes_(maxReplyBytes) {}

  void feed(std::string_view bytes);
  // Room for up to n more input bytes; commit(got) keeps the first got of them.
  char* prepare(size_t n);
  void commit(size_t got);

  // Reads on from what has arrived. On Ready the reply is moved into out. After ProtocolError or
  // TooLarge the parser stays failed: the stream cannot be resynchronised.
  Status next(RespValue& out);

  const std::string& error() const { return error_; }
  // Input received but not consumed yet (bytes after the last reply).
  size_t buffered() const { return end_ - pos_; }

 private:
  struct Frame {
    RespValue value;
    size_t remaining = 0;
    bool attribute = false;  // dropped when complete
  };

  // Each step returns whether it consumed input; a failure marks the parser failed.
  bool failWith(Status status, std::string message);
  bool protocolError(const std::string& what);
  bool tooLarge();
  bool readHeader(RespValue& out, bool& delivered);
  bool startAggregate(char marker, std::string_view line, RespValue& out, bool& delivered);
  bool startBulk(char marker, std::string_view line, RespValue& out, bool& delivered);
  bool readBulkBody(RespValue& out, bool& delivered);
  // Adds a complete value to the open aggregate, or makes it the reply; delivered tells which.
  void deliver(RespValue value, RespValue& out, bool& delivered);
  void compact();

  size_t maxReplyBytes_;
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;      // bytes of buf_ that hold input (prepare() grows buf_ ahead of them)
  size_t scanned_ = 0;  // input after pos_ already searched for a line end
  size_t replyBytes_ = 0;
  std::vector<Frame> stack_;
  bool inBulk_ = false;
  RespValue bulk_;
  size_t bulkLeft_ = 0;  // data bytes still to come
  int crlfLeft_ = 0;     // of the "\r\n" after the data
  bool failed_ = false;
  Status failure_ = Status::ProtocolError;
  std::string error_;
};

}  // namespace quenra::redis
