// The HTTP client against a local server that records what it saw and misbehaves on demand.

#include "net/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/fake_http_server.h"

namespace quenra::net {
namespace {

using fakes::FakeHttpServer;
using fakes::RecordedRequest;
using fakes::Reply;
using namespace std::chrono_literals;

// Generous: only a client that never lets go would miss it.
constexpr auto kCloseWait = 5s;

// Ignores the status and allows 64 << 20 = 67108864 bytes with no draining beyond that. No body in
// this file comes near it, so tests that use it see overLimit false.
BodyLimits unlimited(int) { return BodyLimits{64 << 20, 0}; }

Reply okText(std::string body) { return Reply::text(200, std::move(body)); }

// Writes each callback down as one string, in order of arrival, so that a test can compare the
// whole course of a stream with a single list.
class RecordingSink final : public BodySink {
 public:
  bool onHead(const ResponseHead& head) override {
    events.push_back("head " + std::to_string(head.status));
    return true;
  }
  bool onData(std::string_view piece) override {
    // Copied into a string of its own, since a string_view does not keep its bytes alive after the
    // call.
    events.push_back("data " + std::string(piece));
    // The piece is recorded before the decision, so the one that ends the stream is in the list
    // too. With stopAfter 1 the first piece brings it to 0 and returns false; with 2 the first
    // returns true and the second false.
    return stopAfter == 0 || --stopAfter > 0;
  }
  std::vector<std::string> events;
  int stopAfter = 0;  // 0: read everything
};

// A CA file in a fresh directory, and SSL_CERT_FILE pointing at it while the object lives.
class TrustedCA {
 public:
  explicit TrustedCA(const std::string& pem) {
    // The process id keeps test programs that run side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("quenra-net-ca-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    file_ = (dir_ / "ca.pem").string();
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before a client can read it.
    std::ofstream(file_) << pem;
    ::setenv("SSL_CERT_FILE", file_.c_str(), 1);
  }
  // Removes the variable rather than restoring an earlier value, so later tests run without it.
  ~TrustedCA() {
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(dir_);
  }

 private:
  std::filesystem::path dir_;
  std::string file_;
};

TEST(HttpClientTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  FakeHttpServer server([](const RecordedRequest& r) {
    // Sends the request body back inside the answer, which lets the client's side of the exchange
    // show that the body arrived.
    Reply reply = Reply::json(201, {{"seen", r.body}});
    reply.headers.emplace_back("X-Answer", "yes");
    return reply;
  });
  HttpClient client;
  HttpRequest req{"POST", server.baseUrl() + "/search", {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}},
                  std::string(R"({"query":"q"})"), std::nullopt, std::nullopt};
  auto r = client.fetch(Context::background(), req, unlimited);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->head.status, 201);
  // Asked for in lower case although the server sent "X-Answer": header names match regardless of
  // case.
  EXPECT_EQ(r->head.header("x-answer"), "yes");
  // The request body comes back as a JSON string, hence the escaped quotes.
  EXPECT_EQ(r->body, R"({"seen":"{\"query\":\"q\"}"})");
  EXPECT_FALSE(r->overLimit);
  EXPECT_FALSE(r->bodyError);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/search");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer k");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // An Expect header would ask the server to agree before the body is sent, costing a round trip.
  EXPECT_FALSE(seen[0].hasHeader("Expect"));
  EXPECT_EQ(seen[0].body, R"({"query":"q"})");
}

TEST(HttpClientTest, KeepsItsConnectionBetweenSequentialCalls) {
  FakeHttpServer server([](const RecordedRequest&) { return okText("fine"); });
  HttpClient client;
  for (int i = 0; i < 5; ++i) {
    auto r = client.fetch(Context::background(), HttpRequest{"GET", server.baseUrl() + "/x", {}, {}, {}, {}}, unlimited);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "fine");
  }
  // Five calls one after another, one connection: each left it in a state the next could use.
  EXPECT_EQ(server.connectionsAccepted(), 1);
}

TEST(HttpClientTest, ServesConcurrentCallsFromManyThreads) {
  // Answers with the request's own target. Targets differ by thread and call, such as /t3/7, so an
  // answer handed to the wrong caller is not counted as good.
  FakeHttpServer server([](const RecordedRequest& r) { return okText(r.target); });
  constexpr int kThreads = 8;
  HttpClient client(HttpClientOptions{std::nullopt, 10, "quenra-mcp", kThreads});
  constexpr int kCalls = 20;
  // The threads just count; the checks run after the join, on the test's own thread.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto r = client.fetch(Context::background(), HttpRequest{"GET", server.baseUrl() + target, {}, {}, {}, {}},
                              unlimited);
        if (r && r->body == target) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 20 calls each make 160 good answers; a single failed or mixed-up call shows.
  EXPECT_EQ(good.load(), kThreads * kCalls);
  // At most one handle per thread in flight, each keeping its one connection.
  EXPECT_LE(server.connectionsAccepted(), kThreads);
}

// One body size with what is expected of it: whether the limit was passed, and whether the
// connection survived for a second call.
struct LimitCase {
  const char* name;
  size_t bodySize;
  bool overLimit;
  bool connectionKept;
};

TEST(HttpClientTest, BoundsTheBodyAndDrainsOnlyWithinTheDrainLimit) {
  // The limit is 1000 bytes and the drain 500. Bodies of 1001 and 1400 exceed the limit by 1 and
  // 400, so the rest is read off and the connection kept. At 50000 some 49000 bytes remain, far
  // more than the drain allows, so the connection is given up.
  const LimitCase cases[] = {
      {"exactly the limit", 1000, false, true},
      {"one byte more, drained", 1001, true, true},
      {"over the limit, drained to its end", 1400, true, true},
      {"over the limit and the drain", 50000, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server([&](const RecordedRequest&) {
      Reply r = okText("");
      r.padTo = c.bodySize;
      return r;
    });
    HttpClient client;
    auto limits = [](int) { return BodyLimits{1000, 500}; };
    auto r = client.fetch(Context::background(), HttpRequest{"GET", server.baseUrl() + "/big", {}, {}, {}, {}}, limits);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->overLimit, c.overLimit);
    // The body keeps up to one byte more than the limit, the byte that proves there was more: 1000
    // stays 1000, while 1400 and 50000 both give 1001.
    EXPECT_EQ(r->body.size(), std::min<size_t>(c.bodySize, 1001));
    EXPECT_FALSE(r->bodyError);
    // A second call tells whether the first connection could be used again.
    auto again = client.fetch(Context::background(), HttpRequest{"GET", server.baseUrl() + "/big", {}, {}, {}, {}}, limits);
    ASSERT_TRUE(again);
    // One accepted connection means the second call reused the first; two mean it had to open
    // another.
    EXPECT_EQ(server.connectionsAccepted(), c.connectionKept ? 1 : 2);
  }
}

TEST(HttpClientTest, LimitsAreChosenByStatus) {
  FakeHttpServer server([](const RecordedRequest&) {
    Reply r = Reply::text(503, "");
    r.padTo = 300;
    return r;
  });
  HttpClient client;
  auto r = client.fetch(Context::background(), HttpRequest{"GET", server.baseUrl() + "/", {}, {}, {}, {}},
                        [](int status) { return status == 200 ? BodyLimits{1000, 0} : BodyLimits{100, 1000}; });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head.status, 503);
  EXPECT_TRUE(r->overLimit);
  EXPECT_EQ(r->body.size(), 101u);
}

TEST(HttpClientTest, AConnectionDroppedMidBodyIsABodyError) {
  FakeHttpServer server([](const RecordedRequest&) {
    Reply r = okText(std::string(4000, 'a'));
    // The server promises 4000 bytes and hangs up after 1000.
    r.dropAfter = 1000;
    return r;
  });
  HttpClient client;
  auto r = client.fetch(Context::background(), HttpRequest{"GET", server.baseUrl() + "/", {}, {}, {}, {}}, unlimited);
  // The fetch itself succeeds because the head arrived. The break is reported in bodyError, next
  // to the 1000 bytes received so far, so a caller has to look at both.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->head.status, 200);
  ASSERT_TRUE(r->bodyError);
  EXPECT_FALSE(r->overLimit);
  EXPECT_EQ(r->body.size(), 1000u);
}

TEST(HttpClientTest, CancellingAbortsARunningTransferAndClosesItsConnection) {
  FakeHttpServer server([](const RecordedRequest&) {
    Reply r;
    // With no head ever sent, cancelling is what has to end this call.
    r.stallBeforeHead = true;
    return r;
  });
  HttpClient client;
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    // Waits until the request has reached the server, so that the cancel hits a transfer under way
    // and not one yet to begin. After 5 seconds it cancels regardless, so the main thread is not
    // left hanging.
    server.waitForRequests(1, kCloseWait);
    ctx.cancel();
  });
  RecordingSink sink;
  StreamResult r = client.stream(ctx, HttpRequest{"GET", server.baseUrl() + "/slow", {}, {}, {}, {}}, sink);
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // not yet joined would end the whole program.
  canceller.join();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "context canceled");
  EXPECT_FALSE(r.headReceived);
  // The server has to see the connection close: one with an unanswered request on it is of no use
  // to a later call.
  EXPECT_TRUE(server.waitForClosedConnections(1, kCloseWait));
}

TEST(HttpClientTest, TheDeadlineCoversAStalledBody) {
  FakeHttpServer server([](const RecordedRequest&) {
    Reply r = okText(std::string(100, 'a'));
    // The head and 10 of 100 bytes arrive, then nothing, so the time runs out while the body is
    // being read.
    r.stallAfter = 10;
    return r;
  });
  HttpClient client;
  auto r = client.fetch(Context::background().withTimeout(300ms),
                        HttpRequest{"GET", server.baseUrl() + "/", {}, {}, {}, {}}, unlimited);
  // As the head was received, the deadline shows up in bodyError and not as a failed fetch. In the
  // next test no head comes, and the fetch itself fails.
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->bodyError);
  EXPECT_EQ(r->bodyError->text(), "context deadline exceeded");
  EXPECT_TRUE(server.waitForClosedConnections(1, kCloseWait));
}

TEST(HttpClientTest, TheClientsAndTheRequestsOwnLimitsApplyWithoutACallerDeadline) {
  FakeHttpServer server([](const RecordedRequest&) {
    Reply r;
    r.stallBeforeHead = true;
    return r;
  });
  HttpClient limitedClient(HttpClientOptions{200ms, 10, "quenra-mcp", 4});
  HttpClient plainClient;
  HttpRequest plain{"GET", server.baseUrl() + "/", {}, {}, {}, {}};
  HttpRequest limited{"GET", server.baseUrl() + "/", {}, {}, {}, 200ms};
  // Each pair sets 200 ms in one place: first on the client with a plain request, then on the
  // request with a plain client. The background context has no deadline, so the error can come
  // from nowhere else.
  for (auto [client, request] : {std::pair{&limitedClient, &plain}, std::pair{&plainClient, &limited}}) {
    auto r = client->fetch(Context::background(), *request, unlimited);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "context deadline exceeded");
  }
}

TEST(HttpClientTest, StreamsPiecesAsTheyArriveAndStopsWhenTheSinkSaysSo) {
  FakeHttpServer server([](const RecordedRequest&) {
    Reply r = Reply::text(200, "", "text/event-stream");
    r.chunks = {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"};
    // The pause makes the chunks arrive one at a time, so that the sink should see three pieces
    // and not one joined together.
    r.chunkDelay = 20ms;
    return r;
  });
  HttpClient client;
  RecordingSink all;
  StreamResult r = client.stream(Context::background(), HttpRequest{"GET", server.baseUrl() + "/sse", {}, {}, {}, {}}, all);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(all.events, (std::vector<std::string>{"head 200", "data data: 1\n\n", "data data: 2\n\n", "data data: 3\n\n"}));

  RecordingSink first;
  // Ends the stream at the first piece, with two chunks still to come.
  first.stopAfter = 1;
  r = client.stream(Context::background(), HttpRequest{"GET", server.baseUrl() + "/sse", {}, {}, {}, {}}, first);
  EXPECT_FALSE(r.error);
  // Stopping is the sink's choice, so it is flagged separately and error stays empty.
  EXPECT_TRUE(r.stoppedBySink);
  EXPECT_EQ(first.events, (std::vector<std::string>{"head 200", "data data: 1\n\n"}));
  // The unread rest makes the connection useless for another call, so it must be closed.
  EXPECT_TRUE(server.waitForClosedConnections(1, kCloseWait));
}

TEST(HttpClientTest, AnIdleStreamEndsAfterItsIdleTimeout) {
  FakeHttpServer server([](const RecordedRequest&) {
    Reply r = Reply::text(200, "", "text/event-stream");
    r.chunks = {"data: 1\n\n", "data: 2\n\n"};
    // Far longer than the idle limit of one second, so the stream counts as idle between chunks.
    r.chunkDelay = 10s;
    return r;
  });
  HttpClient client;
  RecordingSink sink;
  HttpRequest req{"GET", server.baseUrl() + "/sse", {}, {}, std::chrono::seconds(1), {}};
  StreamResult r = client.stream(Context::background(), req, sink);
  ASSERT_TRUE(r.error);
  // The added "no data for 1s" must not hide the kind of error: callers can still test for the
  // deadline without comparing text.
  EXPECT_TRUE(r.error->is(Sentinel::DeadlineExceeded)) << r.error->text();
  EXPECT_EQ(r.error->text(), "no data for 1s: context deadline exceeded");
}

TEST(HttpClientTest, FollowsRedirectsWithoutCarryingCredentialsToAnotherHost) {
  FakeHttpServer target([](const RecordedRequest&) { return okText("landed"); });
  // The same machine under another host name and port, so to the client this is a different host.
  std::string location = "http://localhost:" + std::to_string(target.port()) + "/landing";
  FakeHttpServer origin([&](const RecordedRequest& r) {
    // /same leads to /other through a relative Location on the same server; any path besides these
    // two is sent to the other host.
    if (r.path() == "/same") {
      Reply reply = Reply::text(302, "");
      reply.headers.emplace_back("Location", "/other");
      return reply;
    }
    if (r.path() == "/other") return okText("same host");
    Reply reply = Reply::text(301, "");
    reply.headers.emplace_back("Location", location);
    return reply;
  });
  HttpClient client;
  HttpRequest same{"GET", origin.baseUrl() + "/same", {{"Authorization", "Bearer secret"}}, {}, {}, {}};
  auto r = client.fetch(Context::background(), same, unlimited);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "same host");
  // The last request the origin saw is the one to /other, made after the redirect; on the same
  // host the credentials stay.
  EXPECT_EQ(origin.requests().back().header("Authorization"), "Bearer secret");

  HttpRequest away{"GET", origin.baseUrl() + "/away", {{"Authorization", "Bearer secret"}}, {}, {}, {}};
  r = client.fetch(Context::background(), away, unlimited);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "landed");
  // Checked first, because the next line reads the first request and there must be one.
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_FALSE(target.requests()[0].hasHeader("Authorization"));
}

TEST(HttpClientTest, AnAnswerWithoutLocationIsNotFollowed) {
  FakeHttpServer server([](const RecordedRequest&) { return Reply::json(301, {{"redirectUrl", "/new/id"}}); });
  HttpClient client;
  auto r = client.fetch(Context::background(), HttpRequest{"GET", server.baseUrl() + "/", {}, {}, {}, {}}, unlimited);
  ASSERT_TRUE(r);
  // The redirect status and its body reach the caller unchanged; an address inside the JSON is not
  // taken for a Location.
  EXPECT_EQ(r->head.status, 301);
  EXPECT_EQ(r->body, R"({"redirectUrl":"/new/id"})");
}

TEST(HttpClientTest, VerifiesTheServerCertificateAndName) {
  fakes::TestCertificates good = fakes::makeTestCertificates();
  // Issued for another name, so it does not match the address the client connects to.
  fakes::TestCertificates wrongName = fakes::makeTestCertificates("DNS:other.example");
  FakeHttpServer server([](const RecordedRequest&) { return okText("secret"); }, FakeHttpServer::Options{good.server});
  HttpRequest req{"GET", server.baseUrl() + "/", {}, {}, {}, {}};
  {
    // Built while SSL_CERT_FILE does not point to the test CA, so the server's issuer is unknown
    // to it.
    HttpClient untrusting;
    auto r = untrusting.fetch(Context::background(), req, unlimited);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("certificate"), std::string::npos) << r.error().text();
  }
  {
    // Set before the client is created, and kept until after the fetch.
    TrustedCA trust(good.caPem);
    HttpClient trusting;
    auto r = trusting.fetch(Context::background(), req, unlimited);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "secret");
  }
  FakeHttpServer misnamed([](const RecordedRequest&) { return okText("secret"); },
                          FakeHttpServer::Options{wrongName.server});
  {
    // This time the CA is trusted, which leaves the name as the one reason to refuse.
    TrustedCA trust(wrongName.caPem);
    HttpClient trusting;
    auto r = trusting.fetch(Context::background(), HttpRequest{"GET", misnamed.baseUrl() + "/", {}, {}, {}, {}}, unlimited);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("127.0.0.1"), std::string::npos) << r.error().text();
  }
}

TEST(HttpClientTest, UsesTheProxyNamedInTheEnvironment) {
  FakeHttpServer proxy([](const RecordedRequest& r) { return okText("via proxy " + r.target); });
  ::setenv("http_proxy", proxy.baseUrl().c_str(), 1);
  // Created and used while http_proxy is set; the variable is removed right after the call so that
  // later tests connect directly.
  HttpClient client;
  // The .invalid domain is reserved and does not resolve, so an answer can come through the proxy
  // alone.
  auto r = client.fetch(Context::background(), HttpRequest{"GET", "http://search.invalid/x", {}, {}, {}, {}}, unlimited);
  ::unsetenv("http_proxy");
  ASSERT_TRUE(r) << r.error().text();
  // A proxy gets the full URL as the request target, not just the path.
  EXPECT_EQ(r->body, "via proxy http://search.invalid/x");
}

TEST(HttpClientTest, RefusesHeadersThatWouldSmuggleOtherLines) {
  FakeHttpServer server([](const RecordedRequest&) { return okText("sent"); });
  HttpClient client;
  // Sent as it is, the line break would end this header and start a second one, X-Injected.
  HttpRequest req{"GET", server.baseUrl() + "/", {{"Authorization", "Bearer key\r\nX-Injected: 1"}}, {}, {}, {}};
  auto r = client.fetch(Context::background(), req, unlimited);
  ASSERT_FALSE(r);
  // The message names the header but leaves out its value, which can hold a key.
  EXPECT_EQ(r.error().text(), "invalid character in the header \"Authorization\"");
  // No connection at all shows that the check comes before anything is sent.
  EXPECT_EQ(server.connectionsAccepted(), 0);
}

TEST(HttpClientTest, AnUnreachableServerIsATransportError) {
  int port;
  {
    FakeHttpServer gone([](const RecordedRequest&) { return okText(""); });
    // The server is gone at the end of this block, which leaves a port number where nobody should
    // be listening.
    port = gone.port();
  }
  HttpClient client;
  auto r = client.fetch(Context::background(),
                        HttpRequest{"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, {}, {}, {}}, unlimited);
  ASSERT_FALSE(r);
  // Leaves out the first letter so that both "Connect" and "connect" match.
  EXPECT_NE(r.error().text().find("onnect"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace quenra::net
