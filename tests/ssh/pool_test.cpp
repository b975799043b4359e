/*
 * Drives an SSH connection pool end to end against real sshd processes and silent listeners,
 * checking logins, host key verification, error texts, deadlines, sharing, retirement and cleanup.
 * A typical test installs a private HOME with its known_hosts text, builds a config, asks the pool
 * for a client by name, runs commands through it and releases it. HOME is process-wide state, so
 * it has to be in place before the pool connects. What a test holds unreleased matters too: a held
 * client counts as in use, and several tests turn on exactly when that use ends.
 */
#include "ssh/pool.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "ssh/auth.h"
#include "ssh_test_support.h"

namespace quenra::ssh {
namespace {

using namespace std::chrono_literals;
using test::PrivateHome;
using test::Service;
using test::ThrowawaySshd;

// The outcome of one command on a pooled connection.
struct CommandRun {
  // Every data event is appended here whatever its flag says, so the streams a channel delivers
  // are merged in arrival order.
  std::string out;
  // Stays empty when no exit status arrived, which also covers each early return in runCommand.
  std::optional<int> status;
  // Set when the session, the exec request or the channel fails, and when a wait runs out. A
  // non-zero exit status alone leaves it empty.
  std::optional<Error> error;
};

// Runs one command in a session of its own and waits for the channel to end.
CommandRun runCommand(PooledClient& client, const std::string& command, std::chrono::milliseconds limit = 10s) {
  // The result and the completion are shared with the event callbacks because this function can
  // return on a timeout while the channel is still alive; a late event then still has somewhere to
  // write.
  auto result = std::make_shared<CommandRun>();
  auto ended = std::make_shared<Completion<void>>();
  ChannelEvents events;
  events.onData = [result](std::string_view data, bool) { result->out.append(data); };
  events.onExitStatus = [result](int status) { result->status = status; };
  events.onEnd = [ended](const std::optional<Error>& broken) {
    if (broken) return ended->set(fail(*broken));
    ended->set({});
  };
  auto session = client.newSession(events);
  if (!session) return CommandRun{"", std::nullopt, session.error()};
  // Two failures are folded together here: an empty outer value means no answer came within the
  // limit, and a filled one can still carry the error of the exec request itself. The limit
  // applies to this wait and to the later one separately, so a call may take about twice the
  // limit.
  auto started = (*session)->exec(command)->waitFor(limit);
  if (!started || !*started) return CommandRun{"", std::nullopt, started ? started->error() : Error::plain("no answer")};
  auto done = ended->waitFor(limit);
  if (!done) return CommandRun{result->out, std::nullopt, Error::plain("command did not end")};
  // The copy is taken after the end was signalled, so output and status collected before a broken
  // end are kept next to the error.
  CommandRun out = *result;
  if (!*done) out.error = done->error();
  return out;
}

class SshPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { QUENRA_REQUIRE_SSH(); }
  Service service;
};

// Reduces a connection attempt to one comparable string. The client is released at once, so a
// successful attempt leaves no use behind in the pool.
std::string connectError(SSHPool& pool, const config::Config& cfg, const std::string& name) {
  auto client = pool.get(cfg, name);
  if (client) {
    (*client)->release();
    return "connected";
  }
  return client.error().text();
}

TEST_F(SshPoolTest, KeyAndPasswordLoginsRunCommands) {
  PrivateHome home(service.knownHosts);
  SSHPool pool;
  // The first server has only a key file and the second only a password, so neither login can
  // succeed by falling back to the other method.
  auto cfg = test::configWith({service.server("key"), service.server("password", false, true)});
  for (const std::string name : {"key", "password"}) {
    auto client = pool.get(cfg, name);
    ASSERT_TRUE(client) << client.error().text();
    // A status of 7 cannot be confused with success or with a missing status, and $USER is
    // expanded by the remote shell, which shows which account logged in.
    CommandRun run = runCommand(**client, "echo hello from $USER; exit 7");
    // The streamed message is evaluated only when the expectation fails, so the error is
    // dereferenced only when there is one.
    EXPECT_FALSE(run.error) << run.error->text();
    EXPECT_EQ(run.out, "hello from " + service.user + "\n");
    EXPECT_EQ(run.status, 7);
    (*client)->release();
  }
}

TEST_F(SshPoolTest, RefusalsNameTheCauseInsideTheConnectMessage) {
  const std::string where = service.user + "@" + service.host + ":" + std::to_string(service.port);
  auto prefix = [&](const std::string& name) { return "failed to connect to '" + name + "' (" + where + "): "; };
  const std::string suffix = " — check that the host is reachable and credentials are correct";
  std::string edLine;
  {
    std::istringstream in(service.knownHosts);
    for (std::string l; std::getline(in, l);) {
      if (l.find("ssh-ed25519") != std::string::npos) edLine = l;
    }
  }
  ASSERT_FALSE(edLine.empty());
  const std::string address = service.host + ":" + std::to_string(service.port);
  const std::string bracketed = "[" + service.host + "]:" + std::to_string(service.port);
  // Cuts the host field off the known_hosts line and leaves the key type and key, so the cases can
  // attach the real host key to other host patterns.
  std::string edKey = edLine.substr(edLine.find(' ') + 1);
  test::TempDir keys;
  test::run("ssh-keygen -q -t ed25519 -N '' -f " + keys.file("other") + " >/dev/null");
  std::string otherPub = test::readText(keys.file("other.pub"));
  // Drops the trailing comment of the public key file: "type key comment" becomes "type key", the
  // form a known_hosts entry needs after its host field.
  otherPub = otherPub.substr(0, otherPub.rfind(' '));

  struct Case {
    std::string name;
    std::string knownHosts;
    std::string expected;  // the cause after "SSH handshake failed: "
  };
  // The first two cases hold the right key under a host that does not match: another address, then
  // the bare host without its port. Both must be reported as unknown, not as changed. The third
  // has the matching host with a different key. The fourth keeps the valid entry and adds a
  // revocation for all hosts, which must win over it.
  const std::vector<Case> cases = {
      {"unknown", "10.9.9.9 " + edKey + "\n",
       unknownHostError("unknown", address, service.port, service.host).text()},
      {"plain-name", service.host + " " + edKey + "\n",
       unknownHostError("plain-name", address, service.port, service.host).text()},
      {"changed", bracketed + " " + otherPub + "\n", hostKeyMismatchError("changed", address, service.host).text()},
      {"revoked", edLine + "\n@revoked * " + edKey + "\n", revokedHostKeyError("revoked", address).text()},
  };
  for (const auto& c : cases) {
    PrivateHome home(c.knownHosts);
    SSHPool pool;
    auto cfg = test::configWith({service.server(c.name)});
    EXPECT_EQ(connectError(pool, cfg, c.name), prefix(c.name) + "SSH handshake failed: " + c.expected + suffix)
        << c.name;
  }
}

TEST_F(SshPoolTest, HashedAndPortEntriesFromKeyscanVerify) {
  // The same server is checked once with readable host fields and once with hashed ones, which can
  // only be matched by hashing the address being dialled.
  for (const auto& text : {service.knownHosts, service.knownHostsHashed}) {
    PrivateHome home(text);
    SSHPool pool;
    auto cfg = test::configWith({service.server("box")});
    EXPECT_EQ(connectError(pool, cfg, "box"), "connected") << text;
  }
}

TEST_F(SshPoolTest, WrongPasswordIsAnAuthenticationFailure) {
  PrivateHome home(service.knownHosts);
  SSHPool pool;
  // No key file is configured, which is why the expected message lists password as the only method
  // tried.
  auto server = service.server("box", false, true);
  server.password = "not-the-password";
  auto cfg = test::configWith({server});
  std::string err = connectError(pool, cfg, "box");
  EXPECT_NE(err.find("SSH handshake failed: unable to authenticate as \"" + service.user +
                     "\": the server accepted none of the methods tried (password)"),
            std::string::npos)
      << err;
}

TEST_F(SshPoolTest, EncryptedKeyOpensWithThePasswordAsPassphrase) {
  // Only keys are accepted here, so a connection proves the key was used.
  ThrowawaySshd sshd({"ed25519"}, "PasswordAuthentication no\nKbdInteractiveAuthentication no\n");
  ASSERT_TRUE(sshd.running()) << sshd.log();
  test::TempDir keys;
  const std::string key = keys.file("encrypted");
  // The key is copied first because ssh-keygen -p rewrites the file in place, and the shared key
  // must stay usable without a passphrase for the other tests.
  test::run("cp " + service.key + " " + key + " && ssh-keygen -q -p -N '" + service.password + "' -f " + key +
            " >/dev/null");
  PrivateHome home(sshd.scan("ed25519"));
  auto server = service.server("box");
  server.port = sshd.port();
  server.keyFile = key;
  server.password = service.password;
  {
    // This pool has a scope of its own, and the second attempt uses a new one, so the wrong
    // password cannot be hidden by a connection that is already open.
    SSHPool pool;
    EXPECT_EQ(connectError(pool, test::configWith({server}), "box"), "connected");
  }
  // A wrong password opens neither the key nor the server; the log says why the key was left out.
  server.password = "wrong";
  testing::internal::CaptureStderr();
  SSHPool pool;
  std::string err = connectError(pool, test::configWith({server}), "box");
  // Reading the captured text also ends the capture, so this comes before the expectations.
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("unable to authenticate"), std::string::npos) << err;
  EXPECT_NE(log.find("quenra: SSH key file " + key + " parse failed: "), std::string::npos) << log;
}

TEST_F(SshPoolTest, EachHostKeyTypeIsAskedForAndVerified) {
  ThrowawaySshd sshd({"ed25519", "rsa", "ecdsa"});
  ASSERT_TRUE(sshd.running()) << sshd.log();
  for (const std::string type : {"ed25519", "rsa", "ecdsa"}) {
    // The server offers three host keys but known_hosts lists only one type, so the connection
    // succeeds only if the client negotiates that type. The rsa round also covers a hashed entry.
    PrivateHome home(sshd.scan(type, type == "rsa"));
    SSHPool pool;
    auto server = service.server("box");
    server.port = sshd.port();
    EXPECT_EQ(connectError(pool, test::configWith({server}), "box"), "connected") << type;
  }
}

TEST_F(SshPoolTest, BlackHoleFailsAtTheHandshakeDeadline) {
  test::BlackHole hole;
  // Borrows the shared service's key text to give the listener's address a known_hosts entry. The
  // key is never compared, because the peer sends nothing.
  PrivateHome home("[127.0.0.1]:" + std::to_string(hole.port()) + " " +
                   service.knownHosts.substr(service.knownHosts.find(' ') + 1));
  SSHPoolTimings timings;
  timings.dialTimeout = 1s;
  SSHPool pool(timings);
  auto server = service.server("hole");
  server.port = hole.port();
  const auto started = std::chrono::steady_clock::now();
  std::string err = connectError(pool, test::configWith({server}), "hole");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_NE(err.find("SSH handshake failed: timed out after 1s waiting for the server"), std::string::npos) << err;
  // The lower bound shows that the client really waited for the deadline; 900ms leaves some slack
  // below the configured 1s. The upper bound is loose to tolerate a busy machine.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
}

TEST_F(SshPoolTest, UnansweredConnectFailsAtTheDialDeadline) {
  test::FullBacklog silent;
  PrivateHome home(service.knownHosts);
  SSHPoolTimings timings;
  timings.dialTimeout = 300ms;
  SSHPool pool(timings);
  auto server = service.server("silent");
  server.port = silent.port();
  const auto started = std::chrono::steady_clock::now();
  std::string err = connectError(pool, test::configWith({server}), "silent");
  // Here the TCP connection itself never completes, so the timeout is reported by the dial stage
  // and not by the handshake as with the silent listener that does accept.
  EXPECT_NE(err.find("TCP dial failed: dial tcp 127.0.0.1:" + std::to_string(silent.port()) + ": i/o timeout"),
            std::string::npos)
      << err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(SshPoolTest, TcpFailuresAndOddHosts) {
  PrivateHome home(service.knownHosts);
  SSHPool pool;
  auto refused = service.server("refused");
  // The port was bound and closed again a moment ago, so normally nothing listens on it.
  refused.port = test::freePort();
  auto odd = service.server("odd");
  // The brackets are part of the host text, so it is looked up literally as a name. Because it
  // contains colons, the dial address gets a second pair: "[[::1]]:port".
  odd.host = "[::1]";
  auto badPort = service.server("bad-port");
  badPort.port = 70000;
  auto cfg = test::configWith({refused, odd, badPort});
  EXPECT_EQ(connectError(pool, cfg, "bad-port"),
            "failed to connect to 'bad-port' (" + service.user + "@" + service.host + ":70000): TCP dial failed: dial tcp " +
                service.host + ":70000: port out of range (1-65535) — check that the host is reachable and credentials "
                "are correct");
  std::string err = connectError(pool, cfg, "refused");
  EXPECT_NE(err.find("TCP dial failed: dial tcp 127.0.0.1:" + std::to_string(refused.port) + ": connect: "),
            std::string::npos)
      << err;
  err = connectError(pool, cfg, "odd");
  EXPECT_NE(err.find("(" + service.user + "@[::1]:" + std::to_string(service.port) + "): TCP dial failed: dial tcp "
                     "[[::1]]:" + std::to_string(service.port) + ": lookup [::1]: "),
            std::string::npos)
      << err;
  // An unknown name fails without the connect wrapper, and the names offered are sorted although
  // the config was filled in another order.
  EXPECT_EQ(pool.get(cfg, "missing").error().text(),
            "Not found: connection 'missing' not found (available: bad-port, odd, refused)");
}

TEST_F(SshPoolTest, SixteenConcurrentSessionsShareOneConnection) {
  PrivateHome home(service.knownHosts);
  SSHPool pool;
  auto cfg = test::configWith({service.server("box")});
  std::vector<std::future<std::pair<PooledClient*, CommandRun>>> runs;
  for (int i = 0; i < 16; ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      auto client = pool.get(cfg, "box");
      if (!client) return std::pair<PooledClient*, CommandRun>{nullptr, CommandRun{"", {}, client.error()}};
      // The sleep keeps the sessions overlapping, and the 200000 bytes span many packets. The
      // trailing number differs per session, so output delivered to the wrong channel would fail
      // the comparison.
      CommandRun run = runCommand(**client, "sleep 0.3; head -c 200000 /dev/zero | tr '\\0' x; echo " + std::to_string(i));
      (*client)->release();
      // The raw pointer only serves as an identity to compare later; nothing is called through it
      // after the release.
      return std::pair<PooledClient*, CommandRun>{client->get(), run};
    }));
  }
  std::set<PooledClient*> clients;
  for (int i = 0; i < 16; ++i) {
    auto [client, run] = runs[i].get();
    EXPECT_FALSE(run.error) << run.error->text();
    EXPECT_EQ(run.out, std::string(200000, 'x') + std::to_string(i) + "\n");
    clients.insert(client);
  }
  // Concurrent first calls may both dial; one connection is kept.
  auto client = pool.get(cfg, "box");
  ASSERT_TRUE(client);
  // Checks that the connection the pool kept is one the sessions used, without demanding that all
  // sixteen got the same one.
  EXPECT_TRUE(clients.count(client->get()) == 1);
  (*client)->release();
}

TEST_F(SshPoolTest, SequentialSessionsFreeTheirServerSide) {
  // With two sessions allowed per connection, six commands in a row on one client pass only if
  // each finished channel is closed on the server too; otherwise the third would be refused.
  ThrowawaySshd sshd({"ed25519"}, "MaxSessions 2\n");
  ASSERT_TRUE(sshd.running()) << sshd.log();
  PrivateHome home(sshd.scan("ed25519"));
  SSHPool pool;
  auto server = service.server("box");
  server.port = sshd.port();
  auto cfg = test::configWith({server});
  auto client = pool.get(cfg, "box");
  ASSERT_TRUE(client) << client.error().text();
  for (int i = 0; i < 6; ++i) {
    CommandRun run = runCommand(**client, "echo " + std::to_string(i));
    EXPECT_FALSE(run.error) << i << ": " << run.error->text();
    EXPECT_EQ(run.out, std::to_string(i) + "\n");
  }
  (*client)->release();
}

TEST_F(SshPoolTest, ClosingTheConnectionEndsOpenChannelsPromptly) {
  PrivateHome home(service.knownHosts);
  SSHPool pool;
  auto cfg = test::configWith({service.server("box")});
  auto client = pool.get(cfg, "box");
  ASSERT_TRUE(client);
  std::vector<std::future<CommandRun>> runs;
  for (int i = 0; i < 3; ++i) {
    // The tasks borrow the client by reference, so it is released only after all of them have been
    // collected.
    runs.push_back(std::async(std::launch::async, [&] { return runCommand(**client, "sleep 30", 20s); }));
  }
  std::this_thread::sleep_for(500ms);
  const auto started = std::chrono::steady_clock::now();
  pool.close();
  for (auto& r : runs) {
    CommandRun run = r.get();
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->text(), "SSH connection closed");
  }
  // Five seconds is far below both the 30s sleep and the 20s wait limit, so the commands can only
  // have ended through the close.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  (*client)->release();
  EXPECT_EQ(pool.get(cfg, "box").error().text(), "SSH pool is closed; restart the server to reconnect");
  pool.close();  // a second close is harmless
}

TEST_F(SshPoolTest, InvalidateLetsTheRunningCommandFinish) {
  PrivateHome home(service.knownHosts);
  SSHPool pool;
  auto cfg = test::configWith({service.server("box")});
  auto first = pool.get(cfg, "box");
  ASSERT_TRUE(first);
  auto running = std::async(std::launch::async, [&] { return runCommand(**first, "sleep 0.5; echo done"); });
  // At 200ms the half-second command is still running, so the invalidation meets a connection in
  // use.
  std::this_thread::sleep_for(200ms);
  pool.invalidate("box");
  EXPECT_TRUE((*first)->isRetired());
  CommandRun run = running.get();
  EXPECT_FALSE(run.error);
  EXPECT_EQ(run.out, "done\n");
  // The command is over but its client is not yet released, and that use alone must keep a retired
  // connection open.
  EXPECT_FALSE((*first)->connection().isClosed());
  (*first)->release();
  auto second = pool.get(cfg, "box");
  ASSERT_TRUE(second);
  EXPECT_NE(first->get(), second->get());
  EXPECT_TRUE((*first)->connection().isClosed());
  (*second)->release();
}

TEST_F(SshPoolTest, IdleSweepClosesOnlyUnusedConnections) {
  PrivateHome home(service.knownHosts);
  SSHPoolTimings timings;
  timings.cleanupInterval = 100ms;
  // A connection unused for 300ms is due at the next 100ms sweep; the polling below allows about
  // 2s for it.
  timings.idleThreshold = 300ms;
  SSHPool pool(timings);
  auto cfg = test::configWith({service.server("idle"), service.server("busy")});
  auto idle = pool.get(cfg, "idle");
  auto busy = pool.get(cfg, "busy");
  ASSERT_TRUE(idle && busy);
  (*idle)->release();
  // "busy" keeps its use through many sweeps.
  for (int i = 0; i < 40 && !(*idle)->connection().isClosed(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE((*idle)->isRetired());
  EXPECT_TRUE((*idle)->connection().isClosed());
  EXPECT_FALSE((*busy)->isRetired());
  CommandRun run = runCommand(**busy, "echo still here");
  EXPECT_EQ(run.out, "still here\n");
  (*busy)->release();
  auto again = pool.get(cfg, "idle");
  ASSERT_TRUE(again);
  EXPECT_NE(again->get(), idle->get());
  (*again)->release();
}

TEST_F(SshPoolTest, HangingChannelOpenRetiresTheConnection) {
  // Stopping session processes would freeze every user of a server, so this needs an sshd of its
  // own.
  ThrowawaySshd sshd({"ed25519"});
  ASSERT_TRUE(sshd.running()) << sshd.log();
  PrivateHome home(sshd.scan("ed25519"));
  SSHPoolTimings timings;
  timings.channelOpenTimeout = 500ms;
  SSHPool pool(timings);
  auto server = service.server("box");
  server.port = sshd.port();
  auto cfg = test::configWith({server});
  auto client = pool.get(cfg, "box");
  ASSERT_TRUE(client) << client.error().text();
  // Once a command has run, every process serving the connection exists.
  ASSERT_EQ(runCommand(**client, "echo ready").out, "ready\n");
  sshd.signalSessions(SIGSTOP);  // the server side of the connection stops answering
  auto session = (*client)->newSession({});
  // Resumed before the assertions, since a failing ASSERT returns at once and would leave the
  // processes stopped.
  sshd.signalSessions(SIGCONT);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().text(),
            "timed out opening an SSH session after 500ms; the connection was retired so a retry dials afresh");
  EXPECT_TRUE((*client)->isRetired());
  (*client)->release();
  auto fresh = pool.get(cfg, "box");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), client->get());
  EXPECT_EQ(runCommand(**fresh, "echo ok").out, "ok\n");
  (*fresh)->release();
}

TEST_F(SshPoolTest, SftpOpenOnAStaleConnectionRetriesOnAFreshOne) {
  ThrowawaySshd sshd({"ed25519"});
  ASSERT_TRUE(sshd.running()) << sshd.log();
  PrivateHome home(sshd.scan("ed25519"));
  SSHPoolTimings timings;
  timings.channelOpenTimeout = 500ms;
  SSHPool pool(timings);
  auto server = service.server("box");
  server.port = sshd.port();
  auto cfg = test::configWith({server});
  auto client = pool.get(cfg, "box");
  ASSERT_TRUE(client);
  ASSERT_EQ(runCommand(**client, "echo ready").out, "ready\n");
  (*client)->release();
  sshd.signalSessions(SIGSTOP);
  // Collected before the SFTP call, because the retry makes the server start new processes that
  // must survive. Only the frozen ones are killed afterwards, which works on stopped processes
  // too.
  auto pids = test::descendantsOf(sshd.pid());
  auto lease = pool.openSFTP(cfg, "box");
  for (pid_t p : pids) ::kill(p, SIGKILL);
  ASSERT_TRUE(lease) << lease.error().text();
  auto st = lease->client->stat(Context::background(), ".");
  EXPECT_TRUE(st && st->isDirectory());
  lease->client->close();
  lease->release();
}

// The directory iterator's own descriptor is counted as well, but equally in each call, so
// comparing two results is still exact.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : test::fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(SshPoolTest, ConnectionsLeaveNoDescriptorsBehind) {
  ThrowawaySshd sshd({"ed25519"});
  ASSERT_TRUE(sshd.running()) << sshd.log();
  PrivateHome home(sshd.scan("ed25519"));
  auto server = service.server("box");
  server.port = sshd.port();
  auto cfg = test::configWith({server});
  const size_t before = openDescriptors();
  for (int i = 0; i < 6; ++i) {
    // The pool lives for one round, so its destructor has run before the next round and before the
    // final count.
    SSHPool pool;
    auto client = pool.get(cfg, "box");
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_EQ(runCommand(**client, "echo hi").out, "hi\n");
    // Rounds 1, 3 and 5 lose the server side, while rounds 0, 2 and 4 end by destroying the pool,
    // so both ways of closing are counted.
    if (i % 2 == 1) {
      // The server side dies: the connection ends through a socket error.
      sshd.signalSessions(SIGKILL);
      // Waits up to about 2s for the client to notice the dead peer, so that the teardown does not
      // overtake the socket error.
      for (int w = 0; w < 100 && !(*client)->connection().isClosed(); ++w) std::this_thread::sleep_for(20ms);
    }
    (*client)->release();
  }
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace quenra::ssh
