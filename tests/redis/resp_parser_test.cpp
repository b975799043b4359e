/*
 * Feeds raw RESP2 and RESP3 bytes to RespParser and checks the status of next and, through
 * convertRedisValue, the JSON each reply turns into. parseInPieces drives most tests by cutting
 * the input into chunks, since a socket may split a reply anywhere. The global operator new is
 * replaced so that an AllocationProbe can record the largest single request on its thread, which
 * shows whether a declared length alone reserves memory. The fuzz test at the end joins these
 * parts: it generates valid frames, then splits, truncates and damages them.
 */
#include "redis/resp_parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "redis/value_convert.h"

// The largest single allocation while tracking is on, for the checks that a declared length the
// peer sends never turns into memory before the bytes arrive.
namespace {
// Per thread, so allocations of other threads neither disturb the measurement nor need a lock.
thread_local bool gTrackAllocations = false;
thread_local std::size_t gLargestAllocation = 0;
}  // namespace

// These replace the global pair, so free() does release what this operator new took.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  // Keeps the largest single request, not the sum, so many small allocations do not show up here.
  if (gTrackAllocations && size > gLargestAllocation) gLargestAllocation = size;
  // malloc(0) may return null, which would look like a failure, while operator new must return a
  // usable pointer even for size 0.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The compiler may call the form with or without a size, so both have to release through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace quenra::redis {
namespace {

using Status = RespParser::Status;

// Measures from its construction to the end of its scope, so it must be declared before the parser
// it watches. Probes must not be nested: an inner one resets the maximum and switches tracking off
// when it ends.
struct AllocationProbe {
  AllocationProbe() {
    gLargestAllocation = 0;
    gTrackAllocations = true;
  }
  ~AllocationProbe() { gTrackAllocations = false; }
  std::size_t largest() const { return gLargestAllocation; }
};

// Feeds the input in pieces of the given size (0: all at once) and reads until a reply, an error
// or the end of the input.
Status parseInPieces(RespParser& parser, std::string_view input, size_t piece, RespValue& out) {
  // Size 0 stands for the whole input. The 1 for empty input keeps the step from being zero.
  if (piece == 0) piece = input.size() == 0 ? 1 : input.size();
  Status status = Status::NeedMore;
  for (size_t at = 0; at < input.size(); at += piece) {
    // Feeding stops at the first result other than NeedMore, and later pieces are never handed
    // over. "+OK\r\n" in pieces of 3 gives NeedMore after "+OK" and Ready after "\r\n".
    parser.feed(input.substr(at, piece));
    status = parser.next(out);
    if (status != Status::NeedMore) return status;
  }
  // For empty input this is the only call of next. Otherwise it asks once more without new bytes,
  // and the answer has to come from the state the parser kept.
  return parser.next(out);
}

// Takes the value over and consumes it, so callers pass it with std::move and do not read it
// afterwards.
std::string asJson(RespValue v) { return dumpJson(convertRedisValue(std::move(v))); }

struct FrameCase {
  const char* name;
  std::string frame;
  std::string json;
};

TEST(RespParser, RepliesBecomeJson) {
  // Lengths count payload bytes only: the 4 of "a\r\nb" includes its inner CRLF, and the 15 of the
  // verbatim string is "txt:" plus 11 characters. A map's number counts pairs, so %2 is followed
  // by four values. Whole numbers stay exact up to 18446744073709551615 (2^64 - 1) and become a
  // double beyond that.
  const std::vector<FrameCase> cases = {
      {"simple string", "+OK\r\n", R"("OK")"},
      {"error reply", "-ERR unknown command 'NOPE'\r\n", R"({"error":"ERR unknown command 'NOPE'"})"},
      {"blob error", "!5\r\nboom!\r\n", R"({"error":"boom!"})"},
      {"integer", ":42\r\n", "42"},
      {"integer beyond 2^53", ":9007199254740993\r\n", "9007199254740993"},
      {"smallest integer", ":-9223372036854775808\r\n", "-9223372036854775808"},
      {"bulk string", "$5\r\nhello\r\n", R"("hello")"},
      {"bulk string holding CRLF", "$4\r\na\r\nb\r\n", R"("a\r\nb")"},
      {"empty bulk string", "$0\r\n\r\n", R"("")"},
      {"binary bulk string", "$2\r\n\xFF\xFE\r\n", R"({"base64":"//4=","type":"binary"})"},
      {"RESP2 null bulk", "$-1\r\n", "null"},
      {"RESP2 null array", "*-1\r\n", "null"},
      {"RESP3 null", "_\r\n", "null"},
      {"double", ",3.5\r\n", "3.5"},
      {"infinity", ",inf\r\n", R"("inf")"},
      {"minus infinity", ",-inf\r\n", R"("-inf")"},
      {"not a number", ",nan\r\n", R"("nan")"},
      {"boolean", "#t\r\n", "true"},
      {"big number within 64 bits", "(9223372036854775807\r\n", "9223372036854775807"},
      {"big number within unsigned 64 bits", "(18446744073709551615\r\n", "18446744073709551615"},
      {"negative big number", "(-12\r\n", "-12"},
      {"big number beyond 64 bits", "(123456789012345678901234567890\r\n", "1.2345678901234568e+29"},
      {"verbatim string", "=15\r\ntxt:Some string\r\n", R"("Some string")"},
      {"array", "*3\r\n$1\r\na\r\n:1\r\n_\r\n", R"(["a",1,null])"},
      {"set", "~2\r\n+a\r\n+b\r\n", R"(["a","b"])"},
      {"empty array", "*0\r\n", "[]"},
      {"empty map", "%0\r\n", "{}"},
      {"map", "%2\r\n+name\r\n$3\r\nann\r\n+age\r\n:7\r\n", R"({"age":7,"name":"ann"})"},
      {"map keys as text", "%4\r\n:7\r\n+i\r\n,1.5\r\n+d\r\n,1e21\r\n+big\r\n#f\r\n+b\r\n",
       R"({"1.5":"d","1000000000000000000000":"big","7":"i","false":"b"})"},
      {"repeated map key: the later wins", "%2\r\n+a\r\n:1\r\n+a\r\n:2\r\n", R"({"a":2})"},
      {"error inside an aggregate", "*2\r\n+OK\r\n-WRONGTYPE wrong kind\r\n",
       R"(["OK",{"error":"WRONGTYPE wrong kind"}])"},
      {"nested aggregates", "*2\r\n*1\r\n%1\r\n+k\r\n~1\r\n:1\r\n:2\r\n", R"([[{"k":[1]}],2])"},
      {"push frame before the reply is skipped", ">2\r\n+invalidate\r\n*1\r\n+k\r\n:5\r\n", "5"},
      {"empty push frame is skipped", ">0\r\n+PONG\r\n", R"("PONG")"},
      {"push inside an aggregate is an array", "*1\r\n>1\r\n:1\r\n", "[[1]]"},
      {"attribute before the reply is dropped", "|1\r\n+ttl\r\n:3\r\n$2\r\nhi\r\n", R"("hi")"},
      {"attribute inside an aggregate is dropped", "*2\r\n|1\r\n+a\r\n+b\r\n:1\r\n:2\r\n", "[1,2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All at once, byte by byte, which also separates CR from LF, and in threes, so that the cuts
    // fall at varying places within a frame.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
      RespParser parser;
      RespValue v;
      ASSERT_EQ(parseInPieces(parser, c.frame, piece, v), Status::Ready) << parser.error();
      EXPECT_EQ(asJson(std::move(v)), c.json);
      // Nothing may remain, not even parts of a skipped push frame or attribute, or the next reply
      // would be read from the wrong place.
      EXPECT_EQ(parser.buffered(), 0u);
    }
  }
}

TEST(RespParser, ReadsRepliesOneAfterAnother) {
  RespParser parser;
  // One feed holds two complete replies and the start of a third. The parser has to keep "th"
  // across the NeedMore and join it with the "ird" that follows.
  parser.feed("+first\r\n:2\r\n$5\r\nth");
  RespValue v;
  ASSERT_EQ(parser.next(v), Status::Ready);
  EXPECT_EQ(v.text, "first");
  ASSERT_EQ(parser.next(v), Status::Ready);
  EXPECT_EQ(v.integer, 2);
  ASSERT_EQ(parser.next(v), Status::NeedMore);
  parser.feed("ird\r\n");
  ASSERT_EQ(parser.next(v), Status::Ready);
  EXPECT_EQ(v.text, "third");
}

TEST(RespParser, MalformedRepliesAreProtocolErrors) {
  // Several cases sit right at a limit: -2 is next to the null length -1, 536870913 is 512 MiB
  // plus one byte, and 9223372036854775808 is one more than a signed 64-bit integer holds.
  // "helloXY" supplies exactly the two bytes where CRLF belongs, so the parser has no reason to
  // wait for more.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"letters as length", "$abc\r\n"},
      {"negative length other than -1", "$-2\r\n"},
      {"plus sign in length", "$+5\r\n"},
      {"blank in length", "$ 5\r\n"},
      {"empty length", "$\r\n"},
      {"null set", "~-1\r\n"},
      {"negative map size", "%-1\r\n"},
      {"aggregate longer than 2^31", "*99999999999\r\n"},
      {"length with 19 digits", "$1000000000000000000\r\n"},
      {"string longer than 512 MiB", "$536870913\r\n"},
      {"string without CRLF after it", "$5\r\nhelloXY"},
      {"integer with letters", ":12a\r\n"},
      {"empty integer", ":\r\n"},
      {"integer overflow", ":9223372036854775808\r\n"},
      {"bad double", ",abc\r\n"},
      {"bad boolean", "#x\r\n"},
      {"null with text", "_x\r\n"},
      {"bad big number", "(12a\r\n"},
      {"verbatim string without format", "=3\r\nabc\r\n"},
      {"verbatim string without colon", "=5\r\nabcde\r\n"},
      {"unknown type byte", "?5\r\n"},
      {"line ended by LF alone", "+OK\n"},
      {"empty line", "\r\n"},
      {"an HTML page", "<html>\r\n"},
  };
  for (const auto& [name, frame] : cases) {
    SCOPED_TRACE(name);
    RespParser parser;
    RespValue v;
    EXPECT_EQ(parseInPieces(parser, frame, 0, v), Status::ProtocolError);
    EXPECT_EQ(parser.error().rfind("protocol error: ", 0), 0u) << parser.error();
    // a failed parser stays failed
    parser.feed("+OK\r\n");
    // After a malformed frame nobody can tell where the next reply starts, so even a valid one fed
    // later must not be accepted.
    EXPECT_EQ(parser.next(v), Status::ProtocolError);
  }
}

// Wraps the integer 1 in depth arrays of one element: nested(2) is "*1\r\n*1\r\n:1\r\n". The
// integer does not count as a level.
std::string nested(size_t depth) {
  std::string frame;
  for (size_t i = 0; i < depth; ++i) frame += "*1\r\n";
  return frame + ":1\r\n";
}

TEST(RespParser, NestingIsBoundedAt64Levels) {
  RespParser ok;
  RespValue v;
  ok.feed(nested(kMaxNesting));
  EXPECT_EQ(ok.next(v), Status::Ready);

  RespParser deep;
  // Just one array more than the frame accepted above, so the two checks fix the limit from both
  // sides.
  deep.feed(nested(kMaxNesting + 1));
  EXPECT_EQ(deep.next(v), Status::ProtocolError);
  EXPECT_EQ(deep.error(), "protocol error: nesting deeper than 64 levels");
}

TEST(RespParser, LongLinesAreProtocolErrors) {
  RespParser parser;
  RespValue v;
  // The line has no CRLF, so the limit must apply while the parser is still looking for the end;
  // otherwise an endless line would be buffered without bound.
  parser.feed("+" + std::string(kMaxLineBytes + 10, 'a'));
  EXPECT_EQ(parser.next(v), Status::ProtocolError);
  EXPECT_EQ(parser.error(), "protocol error: reply line longer than 1 MiB");
}

TEST(RespParser, RepliesBeyondTheLimitAreRefusedBeforeTheirBytesArrive) {
  std::string manySmall = "*30\r\n";
  for (int i = 0; i < 30; ++i) manySmall += "$1\r\nx\r\n";
  // The shortest element takes 3 bytes, such as "_\r\n", so 40 array elements or 20 map pairs need
  // at least 120 bytes and can be refused from the header. Thirty elements could fit in 90 bytes,
  // but as sent here they take 215 with their framing.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"declared string", "$200\r\n"},
      {"declared array", "*40\r\n"},
      {"declared map", "%20\r\n"},
      {"elements that add up", manySmall},
      {"long simple string", "+" + std::string(120, 'a') + "\r\n"},
  };
  for (const auto& [name, frame] : cases) {
    SCOPED_TRACE(name);
    RespParser parser(100);
    RespValue v;
    // TooLarge is kept apart from ProtocolError: the peer sent a well-formed reply that merely
    // exceeds the limit given to the constructor.
    EXPECT_EQ(parseInPieces(parser, frame, 0, v), Status::TooLarge);
    EXPECT_EQ(parser.error(), "reply larger than 100 bytes");
  }
  // a push frame does not count towards the reply after it
  RespParser parser(100);
  RespValue v;
  // Each payload of 60 bytes is below the limit of 100, but two of them together are above it, so
  // Ready shows that the count starts afresh after a push frame.
  std::string push = ">1\r\n$60\r\n" + std::string(60, 'p') + "\r\n";
  EXPECT_EQ(parseInPieces(parser, push + push + "$60\r\n" + std::string(60, 'r') + "\r\n", 0, v), Status::Ready);
  EXPECT_EQ(v.text, std::string(60, 'r'));
}

TEST(RespParser, DeclaredSizesCostNoMemoryAhead) {
  // Each header promises far more than the few bytes behind it. 2147483647 is 2^31 - 1, and
  // 1073741823 pairs make 2147483646 elements, so both stay below the element limit.
  const std::vector<std::string> frames = {"$536870912\r\nabc",     "*100000000\r\n:1\r\n",  "%50000000\r\n+k\r\n",
                                           "*2147483647\r\n:1\r\n", "%1073741823\r\n+k\r\n", "!536870912\r\nx",
                                           "=536870912\r\ntxt:"};
  for (const auto& frame : frames) {
    SCOPED_TRACE(frame);
    AllocationProbe probe;
    RespParser parser;
    RespValue v;
    Status s = parseInPieces(parser, frame, 0, v);
    // Either outcome will do, depending on whether the declared size already exceeds the default
    // limit. What counts is that no single allocation reaches 64 KiB.
    EXPECT_TRUE(s == Status::NeedMore || s == Status::TooLarge);
    EXPECT_LT(probe.largest(), 64u * 1024);
  }
}

// ---- fuzz: random valid frames, cut and mutated ----

class FrameGenerator {
 public:
  // The seed is fixed by the caller, so a given build draws the same frames on each run and a
  // failing round can be repeated.
  explicit FrameGenerator(uint32_t seed) : rng_(seed) {}

  // A reply, sometimes after a push frame or an attribute.
  std::string reply() {
    std::string out;
    // Starting at depth 3 keeps these prefixes shallow, as aggregates end at depth 5. The parser
    // must skip both, so they do not change the reply's JSON.
    if (chance(10)) out += ">1\r\n" + value(3);
    if (chance(10)) out += "|1\r\n+key\r\n" + value(3);
    return out + value(0);
  }

  // The test draws its cuts and edits from this same engine, so they depend on the one seed too.
  std::mt19937& rng() { return rng_; }

 private:
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }
  // The upper bound is included, so an index into an array of seven entries needs upTo(6).
  size_t upTo(size_t n) { return std::uniform_int_distribution<size_t>(0, n)(rng_); }

  // Arbitrary bytes suit only payloads with a length in front; in a line reply a random CR or LF
  // would end the line early, so those use letters.
  std::string bytes(size_t n, bool anyByte) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      s += anyByte ? static_cast<char>(upTo(255)) : static_cast<char>('a' + upTo(25));
    }
    return s;
  }

  std::string value(int depth) {
    // Kinds 11 to 15 are aggregates. From depth 5 on only the 11 plain kinds remain, which ends
    // the recursion and keeps frames far below the nesting limit.
    const int kinds = depth < 5 ? 16 : 11;
    switch (std::uniform_int_distribution<int>(0, kinds - 1)(rng_)) {
      case 0: return "+" + bytes(upTo(12), false) + "\r\n";
      case 1: return "-ERR " + bytes(upTo(12), false) + "\r\n";
      // The engine yields 32 bits, so the product stays below about 4.3e13 and cannot overflow the
      // 64-bit integer.
      case 2: return ":" + std::to_string(static_cast<int64_t>(rng_()) * (chance(50) ? -1 : 1) * 9973) + "\r\n";
      case 3: {
        // Drawn into a variable first, because the header must state the length of exactly these
        // bytes.
        std::string s = bytes(upTo(40), true);
        return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
      }
      case 4: return chance(50) ? "$-1\r\n" : "_\r\n";
      case 5: {
        static const char* doubles[] = {"1.5", "-0.25", "inf", "-inf", "nan", "3e300", "0"};
        return std::string(",") + doubles[upTo(6)] + "\r\n";
      }
      case 6: return chance(50) ? "#t\r\n" : "#f\r\n";
      // One to 41 digits, so the values fall on both sides of the 64-bit range. The leading 1
      // rules out leading zeros.
      case 7: return "(" + std::string(chance(30) ? "-" : "") + "1" + std::string(upTo(40), '7') + "\r\n";
      case 8: {
        std::string s = "txt:" + bytes(upTo(20), false);
        return "=" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
      }
      case 9: {
        std::string s = bytes(upTo(20), false);
        return "!" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
      }
      case 10: return "*-1\r\n";
      default: {
        static const char markers[] = {'*', '~', '%', '>', '*'};
        // At depth 0 only the first three markers can be drawn, while deeper levels add the push
        // and a second chance for an array.
        const char marker = markers[upTo(depth == 0 ? 2 : 4)];  // a push on its own is no reply
        const size_t n = upTo(4);
        std::string out = std::string(1, marker) + std::to_string(n) + "\r\n";
        // A map's number counts pairs, so n = 3 needs six values. Keys are drawn like other values
        // and may repeat or be aggregates themselves.
        for (size_t i = 0; i < (marker == '%' ? 2 * n : n); ++i) out += value(depth + 1);
        return out;
      }
    }
  }

  std::mt19937 rng_;
};

// Makes one to three random edits, fewer if the frame becomes empty. The result may still be a
// valid frame, so callers cannot expect an error.
std::string mutate(std::string frame, std::mt19937& rng) {
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n)(rng); };
  const size_t edits = 1 + pick(2);
  // The check for an empty frame comes first because size() - 1 would wrap around and give an
  // index out of range.
  for (size_t e = 0; e < edits && !frame.empty(); ++e) {
    const size_t at = pick(frame.size() - 1);
    switch (pick(3)) {
      case 0: frame[at] = static_cast<char>(pick(255)); break;
      case 1: frame.erase(at, 1); break;
      case 2: frame.insert(at, 1, "0123456789-\r\n*$%"[pick(15)]); break;
      // Inserts one to nine nines: "999" placed after the "$" of "$5\r\n" declares 9995 bytes.
      default: frame.insert(at, std::string(1 + pick(8), '9')); break;  // a huge declared length
    }
  }
  return frame;
}

TEST(RespParserFuzz, RandomCutAndMutatedFramesNeverCrashOrOverAllocate) {
  FrameGenerator gen(20240917);
  std::mt19937& rng = gen.rng();
  for (int round = 0; round < 3000; ++round) {
    const std::string frame = gen.reply();
    SCOPED_TRACE(testing::Message() << "round " << round << ": " << ::quenra::dumpJson(frame));

    RespParser whole;
    RespValue expected;
    // The frame parsed in one go supplies the expected JSON, so the generator needs no model of
    // its own of what it wrote.
    ASSERT_EQ(parseInPieces(whole, frame, 0, expected), Status::Ready) << whole.error();
    const std::string expectedJson = asJson(std::move(expected));

    // the same reply from random pieces, and nothing left over
    RespParser pieces;
    RespValue v;
    const size_t piece = 1 + std::uniform_int_distribution<size_t>(0, 16)(rng);
    ASSERT_EQ(parseInPieces(pieces, frame, piece, v), Status::Ready) << pieces.error();
    EXPECT_EQ(asJson(std::move(v)), expectedJson);
    EXPECT_EQ(pieces.buffered(), 0u);

    // every cut of a valid reply only waits for more
    for (int cut = 0; cut < 3; ++cut) {
      // At most size - 1, so at least the last byte is missing. A cut at 0 feeds nothing, and even
      // then next must answer NeedMore.
      const size_t at = std::uniform_int_distribution<size_t>(0, frame.size() - 1)(rng);
      RespParser truncated;
      RespValue t;
      EXPECT_EQ(parseInPieces(truncated, frame.substr(0, at), piece, t), Status::NeedMore) << "cut at " << at;
    }

    // damaged replies: any outcome but a crash, and memory in proportion to the input
    for (int m = 0; m < 5; ++m) {
      const std::string damaged = mutate(frame, rng);
      // Starts after the damaged frame has been built, so that string's own memory is not counted.
      AllocationProbe probe;
      RespParser parser;
      RespValue d;
      // On Ready the loop below drains any further replies already fed, so damage that splits one
      // frame into several is followed to its end.
      Status s = parseInPieces(parser, damaged, piece, d);
      while (s == Status::Ready) s = parser.next(d);
      // Allows growth of buffers and values plus a fixed 4096 bytes: a damaged frame of 100 bytes
      // may cause no single allocation above 4496, whatever length it declares.
      EXPECT_LE(probe.largest(), 4 * damaged.size() + 4096) << ::quenra::dumpJson(damaged);
    }
  }
}

}  // namespace
}  // namespace quenra::redis
