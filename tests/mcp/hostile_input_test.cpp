// Lines a client may send by mistake or on purpose: broken strings, long lines, and a seeded
// stream of mangled messages. Whatever arrives, each request gets exactly one answer and the
// session goes on.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "mcp/message_reader.h"
#include "mcp/server.h"
#include "session_harness.h"
#include "session_messages.h"
#include "session_tools.h"

namespace quenra::mcp {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// The tests go from the inside out: string repair and depth cutting on single lines, then the
// transport's buffers, then whole sessions run from a script. The last test mangles valid messages
// with a seeded generator and works out beforehand how many answers each id is owed. It does so
// through requestId, which reads lines with the same readMessageLine and depth limit as the rules
// it checks. A ping follows each mangled line, so a session that stalls is noticed.
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(MessageReader, BrokenStringTextIsReplacedAsUnicodeDecodersDo) {
  struct Case {
    const char* name;
    std::string text;
    // nullopt means the text needs no change.
    std::optional<std::string> mended;
  };
  const Case cases[] = {
      {"lone_high_surrogate", R"(["cut \ud83d"])", R"(["cut \ufffd"])"},
      {"lone_low_surrogate", R"(["\uDE00!"])", R"(["\ufffd!"])"},
      {"high_before_text", R"(["\ud83dx"])", R"(["\ufffdx"])"},
      {"high_before_high_pair", R"(["\ud83d\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])"},
      {"high_before_other_escape", R"(["\ud83d\n"])", R"(["\ufffd\n"])"},
      {"pair_is_kept", R"(["\ud83d\ude00"])", std::nullopt},
      {"escaped_backslash_is_no_escape", R"(["\\ud83d"])", std::nullopt},
      {"invalid_byte", "[\"a\xff" "b\"]", "[\"a" + kFFFD + "b\"]"},
      {"each_byte_of_a_cut_sequence", "[\"\xe2\x82\"]", "[\"" + kFFFD + kFFFD + "\"]"},
      {"surrogate_in_utf8", "[\"\xed\xa0\xbd\"]", "[\"" + kFFFD + kFFFD + kFFFD + "\"]"},
      {"in_a_key", "{\"k\xc0\":1}", "{\"k" + kFFFD + "\":1}"},
      {"valid_text_is_kept", "[\"caf\xc3\xa9 \xf0\x9f\x98\x80\"]", std::nullopt},
      {"outside_strings_is_left_to_the_parser", "[1]\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replaceInvalidStringText(c.text), c.mended);
  }
}

TEST(MessageReader, CutsOnlyWhatIsNestedTooDeep) {
  // The object is level 1, the outer array 2 and the inner array 3, so this just fits.
  auto read = readMessageLine(R"({"a":[[1]],"b":2})", 3);
  ASSERT_TRUE(read.valid);
  EXPECT_FALSE(read.cut);
  EXPECT_EQ(read.value, Json::parse(R"({"a":[[1]],"b":2})"));

  // The third array would be level 4, so it becomes null with all it holds, while its neighbour b
  // is kept.
  read = readMessageLine(R"({"a":[[[1,{"x":2}]]],"b":2})", 3);
  ASSERT_TRUE(read.valid);
  EXPECT_TRUE(read.cut);
  EXPECT_EQ(read.value, Json::parse(R"({"a":[[null]],"b":2})"));

  read = readMessageLine(R"([{"a":1},{"a":[[2]]},[],{"a":[3]}])", 3);
  ASSERT_TRUE(read.valid);
  // One flag for each element of the batch, in order. The batch array is itself level 1, so in the
  // second element the inner array is level 4.
  EXPECT_EQ(read.cutElements, (std::vector<bool>{false, true, false, false}));
  EXPECT_EQ(read.value, Json::parse(R"([{"a":1},{"a":[null]},[],{"a":[3]}])"));
}

class HostileInputSession : public testing::Test {
 protected:
  // Static because the initializer of server calls it while the fixture is still being built.
  static ServerOptions options() {
    ServerOptions o;
    o.instructions = kInstructions;
    o.drainGrace = 2s;
    return o;
  }
  // Runs after the members are built and before the test body, so the tools are in place when the
  // script starts.
  void SetUp() override { addSessionTools(server, probe); }
  std::shared_ptr<BlockProbe> probe = std::make_shared<BlockProbe>();
  Server server{{"test-server", "Test Server", "9.9.9"}, options()};
  SessionHarness harness{server};
};

// rawText goes in unescaped, since building the line through Json would escape the backslashes and
// the broken text would never be sent. It must not contain a bare quote, which would close the
// string early.
std::string echoLine(const Json& id, const std::string& rawText) {
  return R"({"jsonrpc":"2.0","id":)" + dumpJson(id) + R"(,"method":"tools/call","params":{"name":"echo","arguments":{"text":")" +
         rawText + R"("}}})";
}

TEST_F(HostileInputSession, BrokenStringsAreAnsweredWithReplacementCharacters) {
  ASSERT_TRUE(harness.runScript({
      initialize(0),
      echoLine(1, R"(cut \ud83d)"),
      echoLine(2, "bad \xff byte"),
      echoLine(3, R"(\ud83d\ude00 whole)"),
  }));
  expectOutput(harness.lines(),
               {initializeAnswer(0, "2025-11-25"), toolOutput(1, {{"text", "cut " + kFFFD}}),
                toolOutput(2, {{"text", "bad " + kFFFD + " byte"}}), toolOutput(3, {{"text", "\xf0\x9f\x98\x80 whole"}})},
               {1, 2, 3});
}

TEST_F(HostileInputSession, A20MegabyteLineIsAnswered) {
  std::string text(20 << 20, 'x');
  // The second, short ping shows that the session carries on after the long line.
  ASSERT_TRUE(harness.runScript({initialize(0), request(1, "ping", {{"padding", text}}), request(2, "ping")}));
  expectOutput(harness.lines(), {initializeAnswer(0, "2025-11-25"), result(1, Json::object()), result(2, Json::object())});
}

TEST(Transport, GivesTheMemoryOfALongLineBack) {
  const size_t big = 50 << 20;
  std::string input = std::string(big, 'x') + "\n{}\n";
  size_t offset = 0;
  std::string written;
  ByteStreamTransport transport(
      [&](char* buf, size_t n) {
        // Once the input is used up, take is 0, which tells the transport that the input has
        // ended.
        size_t take = std::min(n, input.size() - offset);
        std::memcpy(buf, input.data() + offset, take);
        offset += take;
        return static_cast<long>(take);
      },
      [&](std::string_view bytes) {
        written.append(bytes);
        return true;
      });
  EXPECT_EQ(transport.readLine()->size(), big);
  EXPECT_EQ(transport.readLine(), "{}");
  // Reading a short line must bring the buffer back from 50 MiB to under 2 MiB. The same is
  // checked for writing below.
  EXPECT_LT(transport.heldCapacity(), 2u << 20);

  ASSERT_TRUE(transport.writeLine(std::string(big, 'y')));
  ASSERT_TRUE(transport.writeLine("{}"));
  // The long text and its line feed, then "{}" and its line feed: big + 1 + 3.
  EXPECT_EQ(written.size(), big + 4);
  EXPECT_LT(transport.heldCapacity(), 2u << 20);
  EXPECT_FALSE(transport.readLine());
}

// ---- a seeded stream of mangled messages ----------------------------------------------------

std::vector<std::string> fuzzBases(int i) {
  // Odd i gives a number such as 7, even i a string such as "f-8", so both id types are tried and
  // each round starts with its own id.
  Json id = i % 2 ? Json(i) : Json("f-" + std::to_string(i));
  return {
      request(id, "ping"),
      request(id, "tools/list"),
      callTool(id, "echo", {{"text", "héllo \"world\" \\ 😀"}}),
      callTool(id, "add", {{"a", 1}, {"b", 2}}),
      callTool(id, "loose", {{"n", 3}}),
      request(id, "logging/setLevel", {{"level", "warning"}}),
      notification("notifications/initialized"),
      initialize(id),
      R"({"jsonrpc":"2.0","id":)" + dumpJson(id) + R"(,"result":{"action":"accept"}})",
      "[" + request(id, "ping") + "]",
  };
}

std::string mangle(std::string line, std::mt19937& rng) {
  // Gives 0 to n - 1. n must not be 0, as n - 1 would wrap around; the loop below stops on an
  // empty line for this reason.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // The zero byte is built by count because the literal "\0" would turn into an empty string.
  static const std::vector<std::string> inserts = {
      std::string(1, '\0'), "\xff", "\xc3", "\\ud83d", "\\", "\"", "{", "}", "[", "]", ",", ":", "null",
      std::string(600, '['), "\\u00", "1e400", "-", "\n"};
  int edits = 1 + static_cast<int>(pick(3));
  for (int e = 0; e < edits && !line.empty(); ++e) {
    size_t at = pick(line.size());
    switch (pick(5)) {
      case 0: line[at] = static_cast<char>(pick(256)); break;
      case 1: line.erase(at, 1 + pick(4)); break;
      case 2: line.insert(at, inserts[pick(inserts.size())]); break;
      // Cuts the line off at this point; at 0 it leaves nothing and ends the edits.
      case 3: line.resize(at); break;
      default: line.insert(at, line.substr(pick(line.size()), 1 + pick(8))); break;
    }
  }
  // The transport splits at line feeds and drops a last carriage return: the session sees parts.
  std::replace(line.begin(), line.end(), '\n', ' ');
  return line;
}

// The id a line must be answered under, exactly once, going by the session's own reading rules.
std::optional<Json> requestId(const std::string& line) {
  ReadMessage read = readMessageLine(line, kMaxNestingDepth);
  // Unreadable lines and batches have no single id of their own, so nothing is expected for them.
  if (!read.valid || !read.value.is_object()) return std::nullopt;
  const Json& m = read.value;
  auto id = m.find("id");
  if (id == m.end() || !(id->is_string() || id->is_number_integer() || id->is_number_unsigned())) return std::nullopt;
  bool response = !m.contains("method") && (m.contains("result") || m.contains("error"));
  // Only a well-formed response goes unanswered. For example {"id":7,"result":{}} lacks jsonrpc,
  // so an answer under id 7 is expected.
  if (response && m.value("jsonrpc", Json()) == "2.0") return std::nullopt;  // responses are never answered
  return *id;
}

TEST_F(HostileInputSession, EveryMangledLineGetsItsAnswerAndTheSessionGoesOn) {
  std::mt19937 rng(20260727);
  // Keyed by the dumped id, which keeps the number 1 and the string "1" apart.
  std::map<std::string, int> expected;  // answers per id
  std::vector<std::string> script = {initialize("init")};
  expected[dumpJson(Json("init"))] = 1;
  for (int i = 0; i < 1500; ++i) {
    auto bases = fuzzBases(i);
    std::string line = mangle(bases[std::uniform_int_distribution<size_t>(0, bases.size() - 1)(rng)], rng);
    // Cancelling a call takes its answer away: that is not what this test looks at.
    if (line.find("notifications/cancelled") != std::string::npos) continue;
    // Counted up, not set to 1, because an edit can turn one id into another: 123 without its 2 is
    // 13, which an earlier round may have used.
    if (auto id = requestId(line)) ++expected[dumpJson(*id)];
    script.push_back(line);
    script.push_back(request("sync-" + std::to_string(i), "ping"));
    expected[dumpJson(Json("sync-" + std::to_string(i)))] = 1;
  }
  ASSERT_TRUE(harness.runScript(script));

  std::map<std::string, int> answered;
  for (const auto& line : harness.lines()) {
    // With exceptions turned off, bad JSON comes back as a discarded value, so the failure can
    // print the line.
    Json m = Json::parse(line, nullptr, false);
    ASSERT_FALSE(m.is_discarded()) << line;
    // A single message is wrapped in an array so that it and a batch go through the same loop.
    for (const Json& answer : m.is_array() ? m : Json::array({m})) {
      ASSERT_TRUE(answer.is_object()) << line;
      EXPECT_EQ(answer.value("jsonrpc", ""), "2.0") << line;
      if (answer.contains("method")) continue;  // the session's own notifications and requests
      // For two bools, not equal means exactly one of them is present.
      EXPECT_NE(answer.contains("result"), answer.contains("error")) << line;
      if (answer.contains("id")) ++answered[dumpJson(answer["id"])];
    }
  }
  // Goes over the expected ids only, so answers with a null id are not counted against the
  // session. An id without an answer reads as 0 and fails.
  for (const auto& [id, count] : expected) EXPECT_EQ(answered[id], count) << "answers to id " << id;
}

}  // namespace
}  // namespace quenra::mcp
