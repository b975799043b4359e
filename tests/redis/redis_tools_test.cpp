/*
 * Runs the Redis execute and list tools from call to outcome and compares their JSON or error text
 * with exact expectations. A ToolBench owns the configuration and the client pool; exec hands both
 * to redisExecute, result folds the outcome into one string, and raw talks to the pool's client
 * directly. Tests of real Redis behaviour use the server named by the environment, while refusals,
 * connection failures and the retry use local TCP servers or a closed port. The real server is
 * shared, so keys come from uniqueKey and tests delete what they stored as their last step.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/format.h"
#include "core/json.h"
#include "core/reply_budget.h"
#include "redis/redis_execute.h"
#include "redis/redis_list_connections.h"
#include "redis_test_support.h"

namespace quenra::redis {
namespace {

using namespace std::chrono_literals;
using test::LocalServer;
using test::uniqueKey;

config::RedisConfig localInstance(const std::string& name, int port) {
  config::RedisConfig r;
  r.name = name;
  r.host = "127.0.0.1";
  r.port = port;
  return r;
}

// The configuration of the tool tests: the test server as "main", and whatever a test adds.
struct ToolBench {
  // Both live as long as the bench: calls within one test reuse the pool's clients, and the next
  // test starts with an empty pool and has to connect again.
  config::Config cfg;
  RedisPool pool;

  // With the variable unset no "main" entry exists, so tests that work without a server can add
  // their own instances, even one called "main".
  ToolBench() {
    if (auto url = test::serviceEnv("QUENRA_TEST_REDIS_URL")) add(test::redisConfigFrom(*url, "main"));
  }
  // std::move is only a cast here, so r.name is still intact when it serves as the key; the move
  // itself happens in the assignment. An entry of the same name is replaced.
  void add(config::RedisConfig r) { cfg.redisInstances[r.name] = std::move(r); }

  ToolOutcome<RedisExecuteOutput> exec(const std::string& command, std::optional<int64_t> timeout = std::nullopt,
                                       const std::string& connection = "main") {
    return redisExecute(Context::background(), cfg, pool, RedisExecuteInput{connection, command, timeout});
  }
  // The result as JSON text, or the error's text.
  std::string result(const std::string& command, const std::string& connection = "main") {
    // The timeout stays unset, so the tool applies its own default. The error is checked first
    // because output is dereferenced only on success.
    auto r = exec(command, std::nullopt, connection);
    if (r.error) return "error: " + r.error->text();
    return dumpJson(r.output->result);
  }
  // Runs a command through the client directly, for set-ups the command line cannot express.
  void raw(const std::vector<std::string>& args) {
    // A failed ASSERT returns from raw alone, so the calling test is marked as failed but carries
    // on with its next line. The deadline of 30 seconds leaves room for the very large pushes of
    // the size test.
    auto client = pool.get(Context::background(), cfg, "main");
    ASSERT_TRUE(client) << client.error().text();
    auto reply = (*client)->command(Context::background().withTimeout(30s), args);
    ASSERT_TRUE(reply) << reply.error().text();
  }
};

struct StepCase {
  std::string command;
  std::string expected;  // JSON text, or "error: " and the error's text
};

TEST(RedisExecute, RepliesOfEveryDataType) {
  QUENRA_REQUIRE_SERVICE("QUENRA_TEST_REDIS_URL");
  ToolBench bench;
  const std::string k = uniqueKey("types");
  // The steps build on each other and must keep their order: INCR needs the stored
  // 9007199254740993 (2^53 + 1, which a double cannot hold), and LPUSH fails because :s already
  // holds a string. INCRBY on a missing key starts from 0 and so lands exactly on the largest
  // signed 64-bit value. JSON has no infinity, hence the text "inf". The last step deletes the
  // eight keys created above and expects 8.
  const std::vector<StepCase> steps = {
      {"SET " + k + ":s \"hello world\"", R"("OK")"},
      {"GET " + k + ":s", R"("hello world")"},
      {"GET " + k + ":missing", "null"},
      {"HSET " + k + ":h name ann age 7", "2"},
      {"HGETALL " + k + ":h", R"({"age":"7","name":"ann"})"},
      {"RPUSH " + k + ":l a 'b c' d", "3"},
      {"LRANGE " + k + ":l 0 -1", R"(["a","b c","d"])"},
      {"SADD " + k + ":set x", "1"},
      {"SMEMBERS " + k + ":set", R"(["x"])"},
      {"ZADD " + k + ":z 1.5 m1 2 m2 +inf m3", "3"},
      {"ZRANGE " + k + ":z 0 1 WITHSCORES", R"([["m1",1.5],["m2",2.0]])"},
      {"ZSCORE " + k + ":z m3", R"("inf")"},
      {"XADD " + k + ":st 1-1 field value", R"("1-1")"},
      {"XRANGE " + k + ":st - +", R"([["1-1",["field","value"]]])"},
      {"SET " + k + ":n 9007199254740993", R"("OK")"},
      {"INCR " + k + ":n", "9007199254740994"},
      {"INCRBY " + k + ":max 9223372036854775807", "9223372036854775807"},
      {"LPUSH " + k + ":s x",
       "error: Redis error: on connection 'main': WRONGTYPE Operation against a key holding the wrong kind of value"},
      {"NOPE " + k,
       "error: Redis error: on connection 'main': ERR unknown command 'NOPE', with args beginning with: '" + k + "' "},
      {"EVAL \"redis.setresp(3); return {true, false, {double=0.5}, redis.error_reply('bad thing')}\" 0",
       R"([true,false,0.5,{"error":"bad thing"}])"},
      {"EVAL \"redis.setresp(3); return {big_number='9223372036854775807'}\" 0", "9223372036854775807"},
      {"EVAL \"redis.setresp(3); return {big_number='123456789012345678901234567890'}\" 0", "1.2345678901234568e+29"},
      {"EVAL \"redis.setresp(3); return {map={[1]='one'}}\" 0", R"({"1":"one"})"},
      {"DEL " + k + ":s " + k + ":h " + k + ":l " + k + ":set " + k + ":z " + k + ":st " + k + ":n " + k + ":max", "8"},
  };
  // EXPECT rather than ASSERT, so that a mismatch does not keep the loop from reaching the DEL at
  // the end.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    EXPECT_EQ(bench.result(step.command), step.expected);
  }
}

TEST(RedisExecute, SuccessCarriesTheElapsedTime) {
  QUENRA_REQUIRE_SERVICE("QUENRA_TEST_REDIS_URL");
  ToolBench bench;
  auto r = bench.exec("PING");
  ASSERT_FALSE(r.error) << r.error->text();
  // The message is compared with the elapsed text of the same outcome, so the check does not
  // depend on how long the command took.
  EXPECT_EQ(r.output->message, "Executed Redis command in " + r.output->elapsed);
  EXPECT_EQ(r.output->elapsed.substr(r.output->elapsed.size() - 2), "ms");
  EXPECT_EQ(dumpJson(r.output->result), R"("PONG")");
}

TEST(RedisExecute, BinaryValuesComeBackAsBase64) {
  QUENRA_REQUIRE_SERVICE("QUENRA_TEST_REDIS_URL");
  ToolBench bench;
  const std::string key = uniqueKey("binary");
  // The bytes FF FE are not valid UTF-8, so the value cannot become a JSON string. Two bytes give
  // three Base64 digits and one padding sign: "//4=".
  bench.raw({"SET", key, "\xFF\xFE"});
  EXPECT_EQ(bench.result("GET " + key), R"({"base64":"//4=","type":"binary"})");
  bench.raw({"DEL", key});
}

TEST(RedisExecute, DatabaseOfTheConnectionString) {
  QUENRA_REQUIRE_SERVICE("QUENRA_TEST_REDIS_URL");
  ToolBench bench;
  std::string url = *test::serviceEnv("QUENRA_TEST_REDIS_URL");
  // Replaces what follows the last slash, so the test URL must end in a database path: ".../0"
  // becomes ".../7". Reading the key back as null through "main" shows that the two connections
  // use different databases, provided "main" is not on 7 itself.
  bench.add(test::redisConfigFrom(url.substr(0, url.rfind('/')) + "/7", "seven"));
  const std::string key = uniqueKey("db7");
  EXPECT_EQ(bench.result("SET " + key + " x", "seven"), R"("OK")");
  EXPECT_EQ(bench.result("GET " + key, "main"), "null");
  EXPECT_EQ(bench.result("GET " + key, "seven"), R"("x")");
  bench.result("DEL " + key, "seven");
}

TEST(RedisExecute, BadInputIsRefusedBeforeAnythingIsSent) {
  ToolBench bench;  // no server needed: nothing reaches one
  bench.add(localInstance("main", 1));
  // The timeouts 0 and 3601 lie just outside the accepted range of 1 to 3600. An unknown
  // connection is reported as a Redis error instead of a validation error and lists the configured
  // names. The exact texts also show that no connection was tried, since that would give the
  // connect message.
  const std::vector<std::pair<RedisExecuteInput, std::string>> cases = {
      {{"", "PING", {}}, "Validation error: the 'connection' parameter is required"},
      {{"main", " \t\n", {}}, "Validation error: the 'command' parameter is required"},
      {{"main", "SET k \"open", {}}, "Validation error: unclosed quote in command"},
      {{"main", "SET k open\\", {}}, "Validation error: trailing backslash in command"},
      {{"main", "PING", 0}, "Validation error: 'timeout_secs' must be between 1 and 3600, got 0"},
      {{"main", "PING", 3601}, "Validation error: 'timeout_secs' must be between 1 and 3600, got 3601"},
      {{"nope", "PING", {}},
       "Redis error: on connection 'nope': Not found: connection 'nope' not found (available: main)"},
  };
  for (const auto& [input, error] : cases) {
    SCOPED_TRACE(input.command);
    auto r = redisExecute(Context::background(), bench.cfg, bench.pool, input);
    ASSERT_TRUE(r.error);
    EXPECT_FALSE(r.output);
    EXPECT_EQ(r.error->text(), error);
  }
  // With an empty configuration there are no names to offer, so the text ends in "none configured"
  // instead of a list.
  auto none = redisExecute(Context::background(), config::Config{}, bench.pool, {"x", "PING", {}});
  EXPECT_EQ(none.error->text(),
            "Redis error: on connection 'x': Not found: connection 'x' not found (available: none configured)");
}

// The advice follows the cause, so a test that knows only the start of the cause has to cut the
// expected text before the advice.
std::string connectMessage(const std::string& name, const std::string& cause) {
  return "Redis error: on connection '" + name + "': failed to connect to Redis '" + name + "': " + cause +
         " — check that Redis is running and the connection config is correct";
}

TEST(RedisExecute, ServersThatCannotBeReachedGiveTheConnectMessage) {
  ToolBench bench;
  // The probe server is gone by the time the port is used, so the connection is refused at once
  // instead of timing out.
  const int downPort = test::closedPort();
  bench.add(localInstance("down", downPort));
  EXPECT_EQ(bench.result("PING", "down"),
            "error: " + connectMessage("down", "dial tcp 127.0.0.1:" + std::to_string(downPort) +
                                                   ": connect: connection refused"));

  // Waits for the client's first bytes before answering. The reply starts with "H", which is no
  // RESP type byte, and the error names that byte.
  LocalServer http([](int s, const std::atomic<bool>&) {
    LocalServer::readSome(s);
    LocalServer::writeAll(s, "HTTP/1.1 400 Bad Request\r\n\r\n");
  });
  bench.add(localInstance("web", http.port()));
  EXPECT_EQ(bench.result("PING", "web"),
            "error: " + connectMessage("web", "protocol error: unexpected reply type \"H\""));

  // Runs only where a real server is configured; the two cases above need none.
  if (auto url = test::serviceEnv("QUENRA_TEST_REDIS_URL")) {
    config::RedisConfig wrong = test::redisConfigFrom(*url, "wrong");
    wrong.password = "Not-The-Password-7";
    bench.add(wrong);
    const std::string text = bench.result("PING", "wrong");
    // Compares only the start of the text. The part before the cause is 72 characters long, so 80
    // characters end after "WRONGPAS", ahead of the server's own wording and the advice.
    EXPECT_EQ(text.rfind("error: " + connectMessage("wrong", "WRONGPASS").substr(0, 80), 0), 0u) << text;
    EXPECT_NE(text.find("WRONGPASS invalid username-password pair"), std::string::npos) << text;
    EXPECT_EQ(text.find("Not-The-Password-7"), std::string::npos);
  }
  if (auto url = test::serviceEnv("QUENRA_TEST_REDIS_TLS_URL")) {
    // A root certificate named by this variable could make the test server's certificate verify,
    // and the expected failure would not occur. The old value returns at the end of the block.
    test::ScopedEnv noExtraRoots("SSL_CERT_FILE", std::nullopt);
    bench.add(test::redisConfigFrom(*url, "tls"));
    const std::string text = bench.result("PING", "tls");
    EXPECT_NE(text.find("failed to connect to Redis 'tls': tls: certificate verify failed: "), std::string::npos)
        << text;
  }
}

// Nothing is kept after a failed first use: the next call connects from scratch.
TEST(RedisExecute, AFailedFirstUseIsTriedAgain) {
  // Declared before the server, whose destructor joins the handler threads, so the counter
  // outlives them. It is atomic because each connection has its own thread.
  std::atomic<int> connections{0};
  LocalServer flaky([&](int s, const std::atomic<bool>&) {
    if (connections++ == 0) {  // the first connection gets no answer but a close
      ::shutdown(s, SHUT_RDWR);
      return;
    }
    for (;;) {
      // Empty means that the peer closed or stayed silent for five seconds; either way the handler
      // ends.
      std::string request = LocalServer::readSome(s);
      if (request.empty()) return;
      // Gives one reply per chunk read: an empty map for the HELLO handshake and PONG for anything
      // else.
      LocalServer::writeAll(s, request.find("HELLO") != std::string::npos ? "%0\r\n" : "+PONG\r\n");
    }
  });
  ToolBench bench;
  bench.add(localInstance("flaky", flaky.port()));
  auto first = bench.exec("PING", 5, "flaky");
  ASSERT_TRUE(first.error);
  EXPECT_EQ(first.error->text(), connectMessage("flaky", "redis: connection closed by the server"));
  auto second = bench.exec("PING", 5, "flaky");
  ASSERT_FALSE(second.error) << second.error->text();
  EXPECT_EQ(dumpJson(second.output->result), R"("PONG")");
}

TEST(RedisExecute, BlockingCommandEndsWithTheToolTimeout) {
  QUENRA_REQUIRE_SERVICE("QUENRA_TEST_REDIS_URL");
  ToolBench bench;
  ASSERT_FALSE(bench.exec("PING").error);  // connected before the clock starts
  const auto start = std::chrono::steady_clock::now();
  // A BLPOP timeout of 0 blocks without end on the server, and nothing pushes to the unique key,
  // so only the tool's limit of 1 second can end the call.
  auto r = bench.exec("BLPOP " + uniqueKey("empty") + " 0", 1);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "Redis error: on connection 'main': context deadline exceeded");
  // The lower bound leaves 100 ms for timer inaccuracy; the upper one allows for a slow machine
  // but still catches a call that hangs.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
}

TEST(RedisExecute, ConcurrentFirstCallsShareOneClient) {
  QUENRA_REQUIRE_SERVICE("QUENRA_TEST_REDIS_URL");
  ToolBench bench;
  const std::string counter = uniqueKey("concurrent");
  std::atomic<int> failures{0};
  std::vector<std::thread> calls;
  for (int i = 0; i < 32; ++i) {
    // The threads only count failures; the checks wait until they have been joined. INCR is atomic
    // on the server, so 32 successful calls leave "32", a string because GET returns a bulk
    // string.
    calls.emplace_back([&] {
      auto r = bench.exec("INCR " + counter);
      if (r.error) ++failures;
    });
  }
  for (auto& t : calls) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(bench.result("GET " + counter), R"("32")");
  auto a = bench.pool.get(Context::background(), bench.cfg, "main");
  auto b = bench.pool.get(Context::background(), bench.cfg, "main");
  // Compares addresses: both lookups must yield the very same client object.
  EXPECT_EQ(a->get(), b->get());
  bench.result("DEL " + counter);
}

TEST(RedisExecute, RepliesTooLargeForAResultAreRefused) {
  QUENRA_REQUIRE_SERVICE("QUENRA_TEST_REDIS_URL");
  ToolBench bench;
  const size_t budget = structuredOutputBudget();
  const std::string big = uniqueKey("big"), binary = uniqueKey("binary"), list = uniqueKey("list");
  bench.raw({"SET", big, std::string(budget + 1024, 'x')});         // larger than a result on the wire
  // Base64 turns 3 bytes into 4 characters, so 4/5 of the budget grows to about 16/15 of it. With
  // a budget of 1000, 800 bytes would become 1068 characters.
  bench.raw({"SET", binary, std::string(budget * 4 / 5, '\xFF')});  // fits on the wire, not in Base64
  std::vector<std::string> push = {"RPUSH", list};
  // Fills the list behind the command and key with 100000 values, so ten calls of RPUSH give the
  // million elements that LLEN reports below.
  push.resize(2 + 100000, "x");
  for (int i = 0; i < 10; ++i) bench.raw(push);  // a million elements
  for (const std::string& command : {"GET " + big, "GET " + binary, "LRANGE " + list + " 0 -1"}) {
    SCOPED_TRACE(command);
    auto r = bench.exec(command);
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->text().find("the command ran, but its reply does not fit in a tool result; read large values "
                                   "in parts (GETRANGE, LRANGE or ZRANGE with a range, HSCAN, SSCAN, ZSCAN or SCAN)"),
              std::string::npos)
        << r.error->text();
  }
  // The connection must still work after the refused replies, and a short range of the same list
  // must come back as usual.
  EXPECT_EQ(bench.result("LLEN " + list), "1000000");
  EXPECT_EQ(bench.result("LRANGE " + list + " 0 1"), R"(["x","x"])");
  bench.raw({"DEL", big, binary, list});
}

TEST(RedisListConnections, ListsTheInstancesByNameWithoutSecrets) {
  config::Config cfg;
  EXPECT_EQ(redisListConnections(cfg).output->message, "No Redis connections configured");
  // Inserted out of order, so the expected a, b, c shows that the listing is sorted by name.
  for (const char* name : {"b", "a", "c"}) {
    config::RedisConfig r = localInstance(name, 6379);
    r.user = "secret-user";
    r.password = "secret-password";
    cfg.redisInstances[name] = r;
  }
  cfg.redisInstances["a"].description = "the cache";
  cfg.redisInstances["a"].tls = true;
  cfg.redisInstances["c"].database = 3;
  auto out = redisListConnections(cfg);
  ASSERT_TRUE(out.output);
  const std::string text = dumpJson(record::toJson(*out.output));
  // An unset description is left out altogether, while database and tls appear even with their
  // default values.
  EXPECT_EQ(text,
            R"({"connections":[{"database":0,"description":"the cache","host":"127.0.0.1","name":"a","port":6379,)"
            R"("tls":true},{"database":0,"host":"127.0.0.1","name":"b","port":6379,"tls":false},{"database":3,)"
            R"("host":"127.0.0.1","name":"c","port":6379,"tls":false}],"message":"Found 3 Redis connections",)"
            R"("total":3})");
  // Both the user and the password contain "secret", so this one search covers the two.
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace quenra::redis
