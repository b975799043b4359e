/*
 * Drives RedisClient first against live servers whose URLs come from named service variables, then
 * against small in-process servers that follow a script and misbehave. A test builds options,
 * hands them to makeClient and sends commands through run, or calls command directly when it needs
 * its own deadline or cancellation. Many tests then check openConnections, because whether a
 * connection was kept or dropped shows if the client still considered its reply stream usable.
 * Tests on live servers work with keys from uniqueKey, so leftovers of one run cannot disturb
 * another.
 */
#include "redis/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "redis_test_support.h"

namespace quenra::redis {
namespace {

using namespace std::chrono_literals;
using test::LocalServer;
using test::uniqueKey;

// Dereferences the service variable unchecked, so a test must run QUENRA_REQUIRE_SERVICE for the
// same variable before calling this.
RedisClientOptions optionsFor(const char* urlVariable) {
  return test::clientOptionsFrom(test::redisConfigFrom(*test::serviceEnv(urlVariable), "t"));
}

// Creation is expected to succeed even for a wrong password or a closed port: those errors come
// from the first command, which is what dials. A creation error is recorded with its text and
// gives a null pointer.
std::shared_ptr<RedisClient> makeClient(RedisClientOptions options) {
  auto client = RedisClient::create(std::move(options));
  EXPECT_TRUE(client.has_value()) << client.error().text();
  return client.value_or(nullptr);
}

// Puts a ten second limit on top of the caller's context, so a server that stops answering fails
// the test instead of hanging it. Tests about deadlines and cancellation call command directly.
Result<RespValue> run(RedisClient& client, std::vector<std::string> args, Context ctx = Context::background()) {
  return client.command(ctx.withTimeout(10s), args);
}

// Accepts successful results too, so a failure message can be built without first knowing which
// way the command went.
std::string errorOf(const Result<RespValue>& r) { return r ? std::string("(no error)") : r.error().text(); }

TEST(RedisClient, SpeaksResp3AndReusesOneConnection) {
  QUENRA_REQUIRE_SERVICE("QUENRA_TEST_REDIS_URL");
  auto client = makeClient(optionsFor("QUENRA_TEST_REDIS_URL"));
  const std::string hash = uniqueKey("hash");
  ASSERT_TRUE(run(*client, {"HSET", hash, "f", "v"}));
  for (int i = 0; i < 50; ++i) {
    auto reply = run(*client, {"HGETALL", hash});
    ASSERT_TRUE(reply) << errorOf(reply);
    ASSERT_EQ(reply->type, RespValue::Type::Map);  // HELLO 3 took
  }
  // HSET and the 50 HGETALL calls ran one after another, so each found the connection that the
  // previous one had given back.
  EXPECT_EQ(client->openConnections(), 1u);
  run(*client, {"DEL", hash});
}

TEST(RedisClient, ErrorRepliesKeepTheConnection) {
  QUENRA_REQUIRE_SERVICE("QUENRA_TEST_REDIS_URL");
  auto client = makeClient(optionsFor("QUENRA_TEST_REDIS_URL"));
  const std::string key = uniqueKey("str");
  ASSERT_TRUE(run(*client, {"SET", key, "x"}));
  // An error reply is still a complete reply. Nothing is left unread on the stream, which is why
  // the connection may serve the GET that follows.
  auto wrong = run(*client, {"LPUSH", key, "y"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "WRONGTYPE Operation against a key holding the wrong kind of value");
  auto nil = run(*client, {"GET", uniqueKey("missing")});
  ASSERT_TRUE(nil);
  EXPECT_EQ(nil->type, RespValue::Type::Null);
  EXPECT_EQ(client->openConnections(), 1u);
  run(*client, {"DEL", key});
}

TEST(RedisClient, AclUserSeesOnlyItsKeys) {
  QUENRA_REQUIRE_SERVICE("QUENRA_TEST_REDIS_ACL_URL");
  auto client = makeClient(optionsFor("QUENRA_TEST_REDIS_ACL_URL"));
  const std::string key = uniqueKey("acl");  // app:* is the ACL user's key space
  auto set = run(*client, {"SET", key, "1"});
  ASSERT_TRUE(set) << errorOf(set);
  // Shows that the connection logged in as the configured user and did not stay on the default
  // one.
  auto whoami = run(*client, {"ACL", "WHOAMI"});
  ASSERT_TRUE(whoami) << errorOf(whoami);
  EXPECT_EQ(whoami->text, *test::serviceEnv("QUENRA_TEST_REDIS_ACL_USER"));
  auto outside = run(*client, {"GET", "elsewhere"});
  ASSERT_FALSE(outside);
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
  EXPECT_EQ(outside.error().text().rfind("NOPERM", 0), 0u) << errorOf(outside);
  run(*client, {"DEL", key});
}

TEST(RedisClient, WrongPasswordFailsWithoutShowingIt) {
  QUENRA_REQUIRE_SERVICE("QUENRA_TEST_REDIS_URL");
  // Covers a password without a user name, the built-in default user and a named user.
  for (const char* user : {"", "default", "app"}) {
    SCOPED_TRACE(user);
    RedisClientOptions options = optionsFor("QUENRA_TEST_REDIS_URL");
    options.user = user;
    options.password = "not-the-Secret-42";
    auto client = makeClient(options);
    auto reply = run(*client, {"PING"});
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().text().find("WRONGPASS"), std::string::npos) << errorOf(reply);
    EXPECT_EQ(reply.error().text().find("not-the-Secret-42"), std::string::npos);
    // A connection that failed to log in must not be kept, or a later command would run on it
    // unauthenticated.
    EXPECT_EQ(client->openConnections(), 0u);
  }
}

TEST(RedisClient, SelectsTheDatabaseOfTheConnectionString) {
  QUENRA_REQUIRE_SERVICE("QUENRA_TEST_REDIS_URL");
  std::string url = *test::serviceEnv("QUENRA_TEST_REDIS_URL");
  // Replaces what follows the last slash, so a URL ending in /0 becomes one ending in /5. The
  // configured URL must therefore carry a database path.
  url = url.substr(0, url.rfind('/')) + "/5";
  auto db5 = makeClient(test::clientOptionsFrom(test::redisConfigFrom(url, "five")));
  auto db0 = makeClient(optionsFor("QUENRA_TEST_REDIS_URL"));
  const std::string key = uniqueKey("db5");
  ASSERT_TRUE(run(*db5, {"SET", key, "in five"}));
  EXPECT_EQ(run(*db5, {"GET", key})->text, "in five");
  // Null here proves that the write went to database 5 and that the two clients do not merely
  // share one database.
  EXPECT_EQ(run(*db0, {"GET", key})->type, RespValue::Type::Null);
  run(*db5, {"DEL", key});
}

TEST(RedisClient, SessionCommandsDoNotLeakIntoLaterCommands) {
  QUENRA_REQUIRE_SERVICE("QUENRA_TEST_REDIS_URL");
  auto client = makeClient(optionsFor("QUENRA_TEST_REDIS_URL"));
  const std::string key = uniqueKey("session");
  // The SELECT itself succeeds, but its effect must be gone by the next command, so the SET below
  // lands in the database of the URL.
  ASSERT_TRUE(run(*client, {"SELECT", "6"}));
  ASSERT_TRUE(run(*client, {"SET", key, "in zero"}));
  // Reads through a client that never sent SELECT. Had the setting leaked, the first client would
  // read its own key back from database 6 and hide the mistake.
  auto fresh = makeClient(optionsFor("QUENRA_TEST_REDIS_URL"));
  EXPECT_EQ(run(*fresh, {"GET", key})->text, "in zero");
  // If the transaction stayed open on a reused connection, the GET would be answered with QUEUED
  // instead of the value.
  ASSERT_TRUE(run(*client, {"MULTI"}));
  auto direct = run(*client, {"GET", key});  // not queued in that transaction
  ASSERT_TRUE(direct) << errorOf(direct);
  EXPECT_EQ(direct->text, "in zero");
  run(*client, {"DEL", key});
}

TEST(RedisClient, TlsVerifiesTheServerCertificate) {
  QUENRA_REQUIRE_SERVICE("QUENRA_TEST_REDIS_TLS_URL");
  // Keeps a root file named in the environment from making the first attempt succeed, which has to
  // fail for want of a trusted root.
  test::ScopedEnv noExtraRoots("SSL_CERT_FILE", std::nullopt);
  RedisClientOptions options = optionsFor("QUENRA_TEST_REDIS_TLS_URL");

  auto untrusted = run(*makeClient(options), {"PING"});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().text().rfind("tls: certificate verify failed: ", 0), 0u) << errorOf(untrusted);

  // The CA file is the only change from the failed attempt, so it alone accounts for the success.
  options.caFile = *test::serviceEnv("QUENRA_TEST_REDIS_CA");
  auto trusted = makeClient(options);
  auto pong = run(*trusted, {"PING"});
  ASSERT_TRUE(pong) << errorOf(pong);
  EXPECT_EQ(pong->text, "PONG");

  // the same server under an address its certificate does not name
  LocalServer forwarder(test::forwardTo(static_cast<int>(options.port)), "127.0.0.2");
  // The CA file stays set and the forwarder passes on the same certificate, so the chain verifies
  // and only the address check can fail.
  options.host = "127.0.0.2";
  // The forwarder was built from the server's real port, so this may be overwritten only after
  // that.
  options.port = forwarder.port();
  auto mismatch = run(*makeClient(options), {"PING"});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "tls: certificate verify failed: IP address mismatch");
}

TEST(RedisClient, TlsTrustsTheRootsSslCertFileNames) {
  QUENRA_REQUIRE_SERVICE("QUENRA_TEST_REDIS_TLS_URL");
  // These options bring no trusted root of their own, as the untrusted attempt in the test above
  // shows. The variable must stay set while the client connects.
  test::ScopedEnv roots("SSL_CERT_FILE", test::serviceEnv("QUENRA_TEST_REDIS_CA"));
  auto pong = run(*makeClient(optionsFor("QUENRA_TEST_REDIS_TLS_URL")), {"PING"});
  ASSERT_TRUE(pong) << errorOf(pong);
}

TEST(RedisClient, AClosedPortFailsAtOnce) {
  RedisClientOptions options;
  // Only the port is set; the expected text shows that the host defaults to 127.0.0.1.
  options.port = test::closedPort();
  auto reply = run(*makeClient(options), {"PING"});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(),
            "dial tcp 127.0.0.1:" + std::to_string(options.port) + ": connect: connection refused");
}

TEST(RedisClient, AHostWithANulIsRefusedBeforeResolving) {
  RedisClientOptions options;
  // The explicit length keeps the NUL: 9 characters of address, the NUL and 8 of suffix make 18.
  // Without it the string would end after the address and be a valid host, which is also all that
  // a resolver taking C strings would see.
  options.host = std::string("127.0.0.1\0.example", 18);
  options.port = test::closedPort();
  auto reply = run(*makeClient(options), {"PING"});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "dial tcp " + options.host + ":" + std::to_string(options.port) + ": invalid host");
}

TEST(RedisClient, BlockingCommandEndsAtTheDeadlineAndDropsItsConnection) {
  QUENRA_REQUIRE_SERVICE("QUENRA_TEST_REDIS_URL");
  auto client = makeClient(optionsFor("QUENRA_TEST_REDIS_URL"));
  const auto start = std::chrono::steady_clock::now();
  // A BLPOP timeout of 0 blocks forever on the server, so only the client's 300 ms can end the
  // call.
  auto reply = client->command(Context::background().withTimeout(300ms), {"BLPOP", uniqueKey("empty"), "0"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().is(Sentinel::DeadlineExceeded)) << errorOf(reply);
  // The bound is far above 300 ms to tolerate a slow machine, yet still catches a call that
  // ignores its deadline.
  EXPECT_LT(took, 5s);
  // The server may still answer the abandoned BLPOP later. On a reused connection the next command
  // would take that answer for its own.
  EXPECT_EQ(client->openConnections(), 0u);
  EXPECT_TRUE(run(*client, {"PING"}));  // and the next command dials afresh
}

TEST(RedisClient, CancellationEndsACommandPromptly) {
  QUENRA_REQUIRE_SERVICE("QUENRA_TEST_REDIS_URL");
  auto client = makeClient(optionsFor("QUENRA_TEST_REDIS_URL"));
  // Opens the connection beforehand, so the cancellation meets a command waiting for its reply and
  // not a dial.
  ASSERT_TRUE(run(*client, {"PING"}));
  // This context has no deadline, so only the cancel call can end the BLPOP. The thread's copy
  // must share its state with this one.
  Context ctx = Context::background().withCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto reply = client->command(ctx, {"BLPOP", uniqueKey("empty"), "0"});
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the assertions, because a failing ASSERT returns at once and destroying a
  // joinable thread ends the program.
  canceller.join();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().is(Sentinel::Canceled)) << errorOf(reply);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(client->openConnections(), 0u);
}

TEST(RedisClient, ConcurrentCommandsEachGetAConnection) {
  QUENRA_REQUIRE_SERVICE("QUENRA_TEST_REDIS_URL");
  auto client = makeClient(optionsFor("QUENRA_TEST_REDIS_URL"));
  const std::string counter = uniqueKey("counter");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // Threads only count their failures; the main thread judges the total once they have all
        // been joined.
        if (!run(*client, {"INCR", counter})) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // 32 threads times 20 increments make 640, so no command was lost or sent twice.
  EXPECT_EQ(run(*client, {"GET", counter})->text, "640");
  // Up to 32 connections may have been open at once; those beyond the idle limit must have been
  // closed when their commands ended.
  EXPECT_LE(client->openConnections(), RedisClientOptions{}.maxIdleConnections);
  run(*client, {"DEL", counter});
}

TEST(RedisClient, ConnectionsBeyondTheLimitWaitForAFreeOne) {
  QUENRA_REQUIRE_SERVICE("QUENRA_TEST_REDIS_URL");
  RedisClientOptions options = optionsFor("QUENRA_TEST_REDIS_URL");
  options.maxConnections = 1;
  auto client = makeClient(options);
  const std::string list = uniqueKey("handoff");
  std::thread waiter([&] {
    // Occupies the only connection until an element arrives. The server gives up after 5 seconds,
    // before the client's 10 second limit.
    auto popped = client->command(Context::background().withTimeout(10s), {"BLPOP", list, "5"});
    EXPECT_TRUE(popped) << errorOf(popped);
  });
  // Gives the waiter time to take the connection before the PING below asks for one.
  std::this_thread::sleep_for(100ms);
  // the only connection is blocked: this one waits for it and gives up at its deadline
  auto waited = client->command(Context::background().withTimeout(200ms), {"PING"});
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is(Sentinel::DeadlineExceeded)) << errorOf(waited);
  // The push needs a client of its own, since the first one has no connection free to send it.
  auto other = makeClient(optionsFor("QUENRA_TEST_REDIS_URL"));
  ASSERT_TRUE(run(*other, {"RPUSH", list, "x"}));
  waiter.join();
  // The PING that gave up must not have used up the single slot, and the waiter must have given
  // its connection back.
  EXPECT_TRUE(run(*client, {"PING"}));
  EXPECT_EQ(client->openConnections(), 1u);
}

TEST(RedisClient, RepliesBeyondTheLimitFailAndCloseTheirConnection) {
  QUENRA_REQUIRE_SERVICE("QUENRA_TEST_REDIS_URL");
  RedisClientOptions options = optionsFor("QUENRA_TEST_REDIS_URL");
  // The limit concerns replies only: the 5000 byte SET below passes because its answer is short,
  // while the GET of the same value fails.
  options.maxReplyBytes = 1000;
  auto client = makeClient(options);
  const std::string key = uniqueKey("big");
  ASSERT_TRUE(run(*client, {"SET", key, std::string(5000, 'b')}));
  auto big = run(*client, {"GET", key});
  ASSERT_FALSE(big);
  EXPECT_TRUE(isReplyTooLarge(big.error())) << errorOf(big);
  // The rest of the oversized reply is still on its way, so this connection cannot be used for
  // another command.
  EXPECT_EQ(client->openConnections(), 0u);
  auto len = run(*client, {"STRLEN", key});
  ASSERT_TRUE(len) << errorOf(len);
  EXPECT_EQ(len->integer, 5000);
  run(*client, {"DEL", key});
}

// ---- servers that misbehave ----

TEST(RedisClient, GarbageFromTheServerIsAProtocolError) {
  // Answers the client's first request with a line of HTTP, whose leading H is not a RESP type
  // byte.
  LocalServer http([](int s, const std::atomic<bool>&) {
    LocalServer::readSome(s);
    LocalServer::writeAll(s, "HTTP/1.1 400 Bad Request\r\n\r\n");
  });
  RedisClientOptions options;
  options.port = http.port();
  auto reply = run(*makeClient(options), {"PING"});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "protocol error: unexpected reply type \"H\"");
}

TEST(RedisClient, AServerThatNeverAnswersEndsAtTheDeadline) {
  // Accepts the connection and sends nothing until the server is stopped, so the deadline has to
  // cover the opening handshake as well.
  LocalServer silent([](int, const std::atomic<bool>& stopping) {
    while (!stopping) std::this_thread::sleep_for(10ms);
  });
  RedisClientOptions options;
  options.port = silent.port();
  const auto start = std::chrono::steady_clock::now();
  auto reply = makeClient(options)->command(Context::background().withTimeout(300ms), {"PING"});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().is(Sentinel::DeadlineExceeded)) << errorOf(reply);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RedisClient, AServerThatHangsUpMidReplyFails) {
  LocalServer cut([](int s, const std::atomic<bool>&) {
    LocalServer::readSome(s);
    // A well-formed map of one pair, so the handshake succeeds and the fault falls in the reply to
    // GET.
    LocalServer::writeAll(s, "%1\r\n+server\r\n+redis\r\n");  // HELLO
    LocalServer::readSome(s);
    // Announces 10 bytes and sends 3. The client must report the closed connection and not return
    // the partial value.
    LocalServer::writeAll(s, "$10\r\nabc");
    ::shutdown(s, SHUT_RDWR);
  });
  RedisClientOptions options;
  options.port = cut.port();
  auto reply = run(*makeClient(options), {"GET", "k"});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "redis: connection closed by the server");
}

// A server before HELLO: answers it with an error, then takes AUTH and SELECT in RESP2.
TEST(RedisClient, FallsBackToResp2WhenHelloIsRefused) {
  std::mutex mu;
  std::vector<std::string> received;
  LocalServer old([&](int s, const std::atomic<bool>&) {
    for (;;) {
      std::string request = LocalServer::readSome(s);
      // An empty read means the client has hung up, which ends the loop.
      if (request.empty()) return;
      {
        // The lock covers only the list and is released before the reply is written.
        std::lock_guard lock(mu);
        received.push_back(request);
      }
      if (request.find("HELLO") != std::string::npos)
        LocalServer::writeAll(s, "-ERR unknown command 'HELLO'\r\n");
      else if (request.find("PING") != std::string::npos)
        LocalServer::writeAll(s, "+PONG\r\n");
      else
        LocalServer::writeAll(s, "+OK\r\n");
    }
  });
  RedisClientOptions options;
  options.port = old.port();
  options.user = "app";
  options.password = "pw";
  options.database = 3;
  auto pong = run(*makeClient(options), {"PING"});
  ASSERT_TRUE(pong) << errorOf(pong);
  EXPECT_EQ(pong->text, "PONG");
  std::lock_guard lock(mu);
  // The refused HELLO carried the credentials, so they have to be sent again in AUTH. That comes
  // before SELECT, which a server that demands a login would otherwise refuse. The user's PING
  // goes last.
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0], encodeCommand({"HELLO", "3", "AUTH", "app", "pw"}));
  EXPECT_EQ(received[1], encodeCommand({"AUTH", "app", "pw"}));
  EXPECT_EQ(received[2], encodeCommand({"SELECT", "3"}));
  EXPECT_EQ(received[3], encodeCommand({"PING"}));
}

// An idle connection the server closed is noticed before it is used: the command goes out on a
// new one instead of failing.
TEST(RedisClient, IdleConnectionsClosedByTheServerAreReplaced) {
  std::atomic<int> connections{0};
  LocalServer oneShot([&](int s, const std::atomic<bool>&) {
    ++connections;
    LocalServer::readSome(s);
    // An empty map is enough of an answer to HELLO for the client to go on.
    LocalServer::writeAll(s, "%0\r\n");  // HELLO
    LocalServer::readSome(s);
    LocalServer::writeAll(s, "+PONG\r\n");
    ::shutdown(s, SHUT_RDWR);
  });
  RedisClientOptions options;
  options.port = oneShot.port();
  auto client = makeClient(options);
  ASSERT_TRUE(run(*client, {"PING"}));
  std::this_thread::sleep_for(50ms);  // the close reaches us
  auto again = run(*client, {"PING"});
  ASSERT_TRUE(again) << errorOf(again);
  // One connection for each PING: the first served its single command and was closed, so the
  // second had to dial again.
  EXPECT_EQ(connections, 2);
}

}  // namespace
}  // namespace quenra::redis
