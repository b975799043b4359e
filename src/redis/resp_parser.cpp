/*
 * Decodes RESP replies from input that may be cut at any byte. Callers add bytes with feed, or
 * with prepare and commit, then call next, which alternates between header lines and bulk bodies
 * until a reply is complete or the input runs out. Open aggregates wait on stack_, and deliver
 * puts each finished value into the innermost one or hands it out as the reply. All progress lives
 * in members, so next resumes where it stopped; a failure is permanent.
 */
#include "redis/resp_parser.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/format.h"

namespace quenra::redis {

namespace {

using Type = RespValue::Type;
using Status = RespParser::Status;

// Differs from -1, which parseLength returns for a RESP2 null.
constexpr int64_t kInvalidLength = -2;
constexpr int64_t kMaxAggregateLength = std::numeric_limits<int32_t>::max();
// The smallest element on the wire ("_\r\n"): declared counts beyond what the limit can hold fail
// at once.
constexpr size_t kMinElementBytes = 3;
// Input buffers grown by one huge line or burst are given back once drained.
constexpr size_t kKeptBufferBytes = 256 * 1024;
constexpr size_t kCompactAfterBytes = 64 * 1024;

// A length or count: decimal digits, or "-1" (the null of RESP2) where allowed.
int64_t parseLength(std::string_view line, bool allowNull) {
  if (allowNull && line == "-1") return -1;
  // Eighteen digits stay below 10^18, which int64_t holds, so the loop needs no overflow check.
  if (line.empty() || line.size() > 18) return kInvalidLength;
  int64_t value = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return kInvalidLength;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The whole line must be consumed: "12a" stops at the "a" and is refused, as is a number outside
// int64_t.
bool parseInteger(std::string_view line, int64_t& out) {
  if (line.empty()) return false;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), out);
  return ec == std::errc() && end == line.data() + line.size();
}

bool parseDouble(std::string_view line, double& out) {
  if (line.empty()) return false;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), out);
  return ec == std::errc() && end == line.data() + line.size();
}

// At least one digit must remain after the sign, so "-" alone is refused.
bool isBigNumber(std::string_view line) {
  if (!line.empty() && line[0] == '-') line.remove_prefix(1);
  return !line.empty() && std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The offending text in a message, quoted and kept short.
std::string snippet(std::string_view text) { return quote(text.substr(0, 32)); }

Type aggregateType(char marker) {
  switch (marker) {
    case '~': return Type::Set;
    case '%': return Type::Map;
    case '>': return Type::Push;
    default: return Type::Array;  // '*', and the attribute '|' that is dropped anyway
  }
}

}  // namespace

void RespParser::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
  commit(bytes.size());
}

// The pointer holds only until the buffer next grows or is compacted, so commit has to follow
// before another prepare, feed or next.
char* RespParser::prepare(size_t n) {
  if (buf_.size() < end_ + n) buf_.resize(end_ + n);
  return buf_.data() + end_;
}

void RespParser::commit(size_t got) { end_ = std::min(end_ + got, buf_.size()); }

// Stops at the first complete reply and leaves later bytes buffered for the next call. out is
// written only when the result is Ready; after a failure each call returns the same status.
RespParser::Status RespParser::next(RespValue& out) {
  bool delivered = false;
  while (!failed_ && !delivered) {
    bool progressed = inBulk_ ? readBulkBody(out, delivered) : readHeader(out, delivered);
    if (!progressed) break;
  }
  compact();
  if (failed_) return failure_;
  return delivered ? Status::Ready : Status::NeedMore;
}

// Returns false so that a step can fail and end the loop in next with a single return.
bool RespParser::failWith(Status status, std::string message) {
  failed_ = true;
  failure_ = status;
  error_ = std::move(message);
  return false;
}

bool RespParser::protocolError(const std::string& what) {
  return failWith(Status::ProtocolError, "protocol error: " + what);
}

bool RespParser::tooLarge() {
  return failWith(Status::TooLarge, strprintf("reply larger than %zu bytes", maxReplyBytes_));
}

bool RespParser::readHeader(RespValue& out, bool& delivered) {
  const char* base = buf_.data();
  // Skips what an earlier call searched. After "$5\r" scanned_ is 3, so the search resumes at the
  // fourth byte and a line arriving in small pieces is not rescanned.
  const size_t from = pos_ + scanned_;
  const void* newline = from < end_ ? std::memchr(base + from, '\n', end_ - from) : nullptr;
  if (newline == nullptr) {
    scanned_ = end_ - pos_;
    if (scanned_ > kMaxLineBytes) return protocolError("reply line longer than 1 MiB");
    return false;
  }
  const size_t eol = static_cast<size_t>(static_cast<const char*>(newline) - base);
  scanned_ = 0;
  // The shortest valid line is a marker and "\r", as in "_\r\n", where eol - pos_ is 2.
  if (eol - pos_ < 2 || base[eol - 1] != '\r') {
    return protocolError("malformed reply line " + snippet(std::string_view(base + pos_, eol + 1 - pos_)));
  }
  // Needed besides the check above, since an overlong line may arrive together with its newline.
  if (eol - pos_ > kMaxLineBytes) return protocolError("reply line longer than 1 MiB");
  const char marker = base[pos_];
  const std::string_view line(base + pos_ + 1, eol - 1 - (pos_ + 1));
  replyBytes_ += eol + 1 - pos_;
  pos_ = eol + 1;
  // Past this check replyBytes_ is at most maxReplyBytes_, so the subtractions in startBulk and
  // startAggregate cannot wrap.
  if (replyBytes_ > maxReplyBytes_) return tooLarge();

  RespValue v;
  switch (marker) {
    case '+': deliver(RespValue::ofText(Type::SimpleString, std::string(line)), out, delivered); return true;
    case '-': deliver(RespValue::ofText(Type::Error, std::string(line)), out, delivered); return true;
    case ':':
      v.type = Type::Integer;
      if (!parseInteger(line, v.integer)) return protocolError("invalid integer " + snippet(line));
      deliver(std::move(v), out, delivered);
      return true;
    case ',':
      v.type = Type::Double;
      if (!parseDouble(line, v.number)) return protocolError("invalid double " + snippet(line));
      deliver(std::move(v), out, delivered);
      return true;
    case '#':
      if (line != "t" && line != "f") return protocolError("invalid boolean " + snippet(line));
      v.type = Type::Boolean;
      v.boolean = line == "t";
      deliver(std::move(v), out, delivered);
      return true;
    case '_':
      if (!line.empty()) return protocolError("invalid null " + snippet(line));
      deliver(RespValue{}, out, delivered);
      return true;
    case '(':
      if (!isBigNumber(line)) return protocolError("invalid big number " + snippet(line));
      deliver(RespValue::ofText(Type::BigNumber, std::string(line)), out, delivered);
      return true;
    case '$':
    case '!':
    case '=': return startBulk(marker, line, out, delivered);
    case '*':
    case '~':
    case '%':
    case '>':
    case '|': return startAggregate(marker, line, out, delivered);
    default: return protocolError("unexpected reply type " + snippet(std::string_view(&marker, 1)));
  }
}

bool RespParser::startBulk(char marker, std::string_view line, RespValue& out, bool& delivered) {
  const int64_t length = parseLength(line, marker == '$');
  if (length == kInvalidLength) return protocolError("invalid length " + snippet(line));
  if (length < 0) {
    deliver(RespValue{}, out, delivered);
    return true;
  }
  const auto size = static_cast<size_t>(length);
  if (size > kMaxBulkBytes) {
    return protocolError(strprintf("string of %zu bytes exceeds 512 MiB", size));
  }
  // With a limit of 100, "$93\r\n" has used 5 bytes and needs 95 more, which fits; "$94\r\n" needs
  // 96 and is refused before its body is read.
  if (size + 2 > maxReplyBytes_ - replyBytes_) return tooLarge();
  if (marker == '=' && size < 4) return protocolError("verbatim string without format");
  bulk_ = RespValue{};
  bulk_.type = marker == '$' ? Type::BulkString : marker == '!' ? Type::Error : Type::Verbatim;
  inBulk_ = true;
  bulkLeft_ = size;
  crlfLeft_ = 2;
  // The body and its CRLF are charged in advance, so readBulkBody does no counting.
  replyBytes_ += size + 2;
  return true;
}

bool RespParser::readBulkBody(RespValue& out, bool& delivered) {
  size_t available = end_ - pos_;
  if (available == 0) return false;
  const size_t take = std::min(available, bulkLeft_);
  bulk_.text.append(buf_.data() + pos_, take);
  pos_ += take;
  bulkLeft_ -= take;
  available -= take;
  // The "\r" and "\n" may come in separate reads; crlfLeft_ remembers which is due. An empty
  // string gets here directly with bulkLeft_ at 0.
  while (bulkLeft_ == 0 && crlfLeft_ > 0 && available > 0) {
    if (buf_[pos_] != (crlfLeft_ == 2 ? '\r' : '\n')) {
      return protocolError("string not followed by CRLF");
    }
    ++pos_;
    --crlfLeft_;
    --available;
  }
  if (bulkLeft_ > 0 || crlfLeft_ > 0) return true;  // all input consumed; the next pass finds none
  inBulk_ = false;
  if (bulk_.type == Type::Verbatim) {
    // Index 3 exists because startBulk refuses verbatim lengths under 4. "txt:Hi" becomes "Hi".
    if (bulk_.text[3] != ':') return protocolError("verbatim string without format");
    bulk_.text.erase(0, 4);
  }
  deliver(std::move(bulk_), out, delivered);
  bulk_ = RespValue{};
  return true;
}

bool RespParser::startAggregate(char marker, std::string_view line, RespValue& out, bool& delivered) {
  const int64_t length = parseLength(line, marker == '*');
  if (length == kInvalidLength || length > kMaxAggregateLength) {
    return protocolError("invalid length " + snippet(line));
  }
  if (length < 0) {
    deliver(RespValue{}, out, delivered);
    return true;
  }
  if (stack_.size() >= kMaxNesting) return protocolError("nesting deeper than 64 levels");
  const bool pairs = marker == '%' || marker == '|';
  // A map or attribute counts pairs, so "%2" waits for four values.
  const size_t items = static_cast<size_t>(length) * (pairs ? 2 : 1);
  // With a limit of 100, "*31\r\n" leaves 95 bytes, room for 31 elements of 3 bytes; "*32\r\n" is
  // refused.
  if (items > (maxReplyBytes_ - replyBytes_) / kMinElementBytes) return tooLarge();
  RespValue v;
  v.type = aggregateType(marker);
  if (items == 0) {
    // An empty attribute delivers nothing, so the enclosing aggregate still waits for the same
    // number of values.
    if (marker != '|') deliver(std::move(v), out, delivered);
    return true;
  }
  // Declared counts are the peer's word: room for a few elements, more as they arrive.
  v.elements.reserve(std::min<size_t>(items, 16));
  stack_.push_back(Frame{std::move(v), items, marker == '|'});
  return true;
}

// Climbs as long as each value completes its parent. In "*2\r\n:1\r\n*1\r\n:2\r\n" the 2 fills the
// inner array, which then fills the outer one, which becomes the reply.
void RespParser::deliver(RespValue value, RespValue& out, bool& delivered) {
  for (;;) {
    if (stack_.empty()) {
      replyBytes_ = 0;
      // delivered stays false, so next reads on to the real reply, with the byte count started
      // afresh.
      if (value.type == Type::Push) return;  // an out-of-band message, not the reply
      out = std::move(value);
      delivered = true;
      return;
    }
    Frame& top = stack_.back();
    top.value.elements.push_back(std::move(value));
    if (--top.remaining > 0) return;
    // Moved out before pop_back, which destroys the frame that top refers to.
    Frame done = std::move(top);
    stack_.pop_back();
    if (done.attribute) return;  // describes the value that follows; not part of the reply
    value = std::move(done.value);
  }
}

void RespParser::compact() {
  if (pos_ == end_) {
    pos_ = end_ = scanned_ = 0;
    // Swapping with an empty string releases the memory; clear() would usually keep the capacity.
    if (buf_.size() > kKeptBufferBytes) std::string().swap(buf_);
    return;
  }
  // Moves no more bytes than were consumed, which keeps the copying proportional to the input.
  // With pos_ 70000 and end_ 100000, 30000 bytes move to the front. scanned_ is relative to pos_
  // and stays valid.
  if (pos_ >= kCompactAfterBytes && pos_ >= end_ - pos_) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
}

}  // namespace quenra::redis
