/*
 * Runs commands through sshExecute on a live SSH server and checks exit status, output,
 * truncation, timeout, cancellation and recovery from a dead connection. The fixture supplies a
 * config with the one connection "box" and a pool that the calls of a test share; run() is the
 * short way to use them. Elapsed times vary, so messages pass through withoutTime() before they
 * are compared. The tests at the end cover the message builder, the wait for a session's exit and
 * the list of connections without a server.
 */
#include "ssh/ssh_execute.h"

#include <gtest/gtest.h>

#include <thread>

#include "ssh/ssh_list_connections.h"
#include "ssh_test_support.h"

namespace quenra::ssh {
namespace {

using namespace std::chrono_literals;
using test::PrivateHome;
using test::Service;

// As members are destroyed in reverse order, the pool goes before the config and the private home;
// keep it declared last.
class SshExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUENRA_REQUIRE_SSH();
    home_.emplace(service.knownHosts);
    cfg = test::configWith({service.server("box")});
  }
  ToolOutcome<SSHExecuteOutput> run(const std::string& command, std::optional<int64_t> timeout = std::nullopt,
                                    const Context& ctx = Context::background()) {
    return sshExecute(ctx, cfg, pool, SSHExecuteInput{"box", command, timeout});
  }
  // Whether a process whose command line matches the pattern runs on the server.
  bool remoteProcessRuns(const std::string& pattern) {
    // pgrep -f searches whole command lines, including that of the shell running this very query.
    // Callers therefore write the pattern as "31[.]7": it matches "sleep 31.7" but not its own
    // text.
    auto out = run("pgrep -f '" + pattern + "' >/dev/null && echo yes || echo no");
    return out.output && out.output->stdoutText == "yes\n";
  }

  Service service;
  std::optional<PrivateHome> home_;
  config::Config cfg;
  SSHPool pool;
};

// Whether text is a time in seconds with two decimals ("0.12s").
bool isSeconds(std::string_view text) {
  size_t dot = text.find('.');
  // Requires a digit place before the dot and exactly three characters after it, two digits and
  // the 's'. In "0.12s" the dot is at 1 and the size is 5; "0.5s" has size 4 and is rejected.
  if (dot == std::string_view::npos || dot == 0 || text.size() != dot + 4 || text.back() != 's') return false;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (i != dot && (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

// "took 0.12s" becomes "took T".
std::string withoutTime(const std::string& message) {
  size_t at = message.find("took ");
  if (at == std::string::npos) return message;
  size_t end = message.find('s', at + 5);
  // The 5 is the length of "took ". A time in another format leaves the message unchanged, so the
  // comparison in the test fails instead of hiding the difference.
  if (end == std::string::npos || !isSeconds(message.substr(at + 5, end + 1 - at - 5))) return message;
  return message.substr(0, at + 5) + "T" + message.substr(end + 1);
}

TEST_F(SshExecuteTest, ExitStatusAndStreams) {
  auto out = run("echo out; echo err >&2; exit 3");
  ASSERT_TRUE(out.output);
  EXPECT_FALSE(out.error) << out.error->text();
  // A nonzero exit status is a result of the command and not an error of the call.
  EXPECT_EQ(out.output->exitCode, 3);
  EXPECT_EQ(out.output->stdoutText, "out\n");
  EXPECT_EQ(out.output->stderrText, "err\n");
  EXPECT_EQ(withoutTime(out.output->message), "Command completed with exit code 3, took T");
  EXPECT_TRUE(isSeconds(out.output->elapsed)) << out.output->elapsed;
  EXPECT_FALSE(out.output->stdoutTruncation);
  EXPECT_FALSE(out.output->stderrTruncation);
}

TEST_F(SshExecuteTest, TheCommandGetsNoInput) {
  // cat returns only when its input ends, so the echo is reached only if the command sees end of
  // file at once. The timeout limits the wait if it does not.
  auto out = run("cat; echo after-input", 20);
  ASSERT_TRUE(out.output);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.output->stdoutText, "after-input\n");
}

TEST_F(SshExecuteTest, TimeoutKillsTheRemoteCommand) {
  const auto started = std::chrono::steady_clock::now();
  // The unusual duration makes this command line easy to tell from other sleeps when the server is
  // searched for it.
  auto out = run("sleep 31.7", 1);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(out.output);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "Timeout: timed out after 1s");
  // No exit status arrived, which is reported as -1 next to the error.
  EXPECT_EQ(out.output->exitCode, -1);
  EXPECT_EQ(withoutTime(out.output->message), "Command timed out with exit code -1, took T");
  EXPECT_LT(took, 5s);
  bool gone = false;
  // The remote process may end slightly after the call returns, so the check is repeated up to 20
  // times, 100 ms apart.
  for (int i = 0; i < 20 && !gone; ++i) {
    gone = !remoteProcessRuns("sleep 31[.]7");
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone) << "the remote sleep survived its timeout";
}

TEST_F(SshExecuteTest, CancellationIsReportedAsSuch) {
  Context call = Context::background().withCancel();
  // run() blocks this thread, so the cancel has to come from another one.
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    call.cancel();
  });
  auto out = run("sleep 32.3", 60, call);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  canceller.join();
  ASSERT_TRUE(out.output && out.error);
  EXPECT_EQ(out.error->text(), "context canceled");
  EXPECT_EQ(withoutTime(out.output->message), "Command cancelled with exit code -1, took T");
  bool gone = false;
  for (int i = 0; i < 20 && !gone; ++i) {
    gone = !remoteProcessRuns("sleep 32[.]3");
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(SshExecuteTest, LargeOutputIsCutAndSpilled) {
  // Writes 100000 times 'y' and then END without a newline, 100003 bytes in all. The marker at the
  // end shows which part was kept.
  auto out = run("head -c 100000 /dev/zero | tr '\\0' y; echo -n END");
  ASSERT_TRUE(out.output);
  ASSERT_TRUE(out.output->stdoutTruncation);
  EXPECT_TRUE(out.output->stdoutTruncation->truncated);
  ASSERT_TRUE(out.output->stdoutTruncation->savedPath);
  const std::string saved = test::readText(*out.output->stdoutTruncation->savedPath);
  EXPECT_EQ(saved.size(), 100003u);
  EXPECT_EQ(saved.substr(saved.size() - 3), "END");
  // The returned text is the marker line plus the last 32768 bytes; the saved file holds
  // everything.
  EXPECT_EQ(out.output->stdoutText, "[truncated]...\n" + saved.substr(saved.size() - 32768));
  EXPECT_NE(out.output->stdoutTruncation->savedPath->find(home_->path() + "/.quenra/output/ssh_stdout_"),
            std::string::npos);
  EXPECT_EQ(withoutTime(out.output->message),
            "Command completed with exit code 0, took T (output truncated, full output saved to file)");
}

TEST_F(SshExecuteTest, InvalidUtf8BecomesReplacementCharacters) {
  auto out = run("printf 'a\\377\\376b\\303'");
  ASSERT_TRUE(out.output);
  // The two bad bytes in a row give one replacement character, and the lead byte cut off at the
  // end gives another. The literal is split before the b because b is a hex digit and would become
  // part of the escape.
  EXPECT_EQ(out.output->stdoutText, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST_F(SshExecuteTest, BadInputGetsClearMessages) {
  struct Case {
    SSHExecuteInput in;
    std::string error;
  };
  // Blank parameters count as missing. The command with a NUL is built with its length of 8, since
  // the literal alone would end at the NUL.
  const std::vector<Case> cases = {
      {{" ", "true", std::nullopt}, "Validation error: the 'connection' parameter is required"},
      {{"box", "\t", std::nullopt}, "Validation error: the 'command' parameter is required"},
      {{"box", std::string("echo a\0b", 8), std::nullopt},
       "Validation error: the 'command' parameter must not contain a NUL byte"},
      {{"box", "true", 3601}, "Validation error: 'timeout_secs' must be between 1 and 3600, got 3601"},
      {{"nope", "true", std::nullopt},
       "SSH error: on server 'nope': Not found: connection 'nope' not found (available: box)"},
  };
  for (const auto& c : cases) {
    auto out = sshExecute(Context::background(), cfg, pool, c.in);
    EXPECT_FALSE(out.output);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text(), c.error);
  }
  auto zero = run("echo ok", 0);  // zero means the default
  ASSERT_TRUE(zero.output);
  EXPECT_EQ(zero.output->stdoutText, "ok\n");
}

TEST_F(SshExecuteTest, AConnectionThatDiedWhileIdleIsReplaced) {
  // A server of its own, so that killing its sessions does not touch the shared one. Its host key
  // has to be in the known hosts before the first connection.
  test::ThrowawaySshd sshd({"ed25519"});
  ASSERT_TRUE(sshd.running()) << sshd.log();
  home_->setKnownHosts(sshd.scan("ed25519"));
  auto server = service.server("flaky");
  server.port = sshd.port();
  cfg = test::configWith({server});
  auto first = sshExecute(Context::background(), cfg, pool, SSHExecuteInput{"flaky", "echo one", std::nullopt});
  ASSERT_TRUE(first.output);
  EXPECT_EQ(first.output->stdoutText, "one\n");
  // SIGKILL leaves the server no chance to close the connection in an orderly way, so the pool
  // still holds it when the next command comes.
  sshd.signalSessions(SIGKILL);  // the server side of the pooled connection dies
  auto second = sshExecute(Context::background(), cfg, pool, SSHExecuteInput{"flaky", "echo two", std::nullopt});
  ASSERT_TRUE(second.output) << second.error->text();
  // The caller must not notice the replacement: the second command succeeds without an error.
  EXPECT_FALSE(second.error) << second.error->text();
  EXPECT_EQ(second.output->stdoutText, "two\n");
}

TEST(SshMessageTest, StatusTexts) {
  EXPECT_EQ(buildSSHMessage("completed", 0, "1.00s", false, false), "Command completed with exit code 0, took 1.00s");
  EXPECT_EQ(buildSSHMessage("timed out", -1, "1.00s", true, false),
            "Command timed out with exit code -1, took 1.00s (output truncated)");
  EXPECT_EQ(buildSSHMessage("cancelled", -1, "0.50s", false, true),
            "Command cancelled with exit code -1, took 0.50s (full output saved to file)");
  // A failed run has no exit status to show, so the wording changes instead of printing -1. The
  // two flags are independent, and their notes are joined by a comma.
  EXPECT_EQ(buildSSHMessage("failed", -1, "0.01s", true, true),
            "Command failed before reporting an exit status, took 0.01s (output truncated, full output saved to file)");
}

TEST(SshMessageTest, SessionExitWaitsForTheGrace) {
  Completion<void> finished;
  int kills = 0, retires = 0;
  // With nothing finished within the grace period, each callback runs exactly once and the result
  // is false. Once the completion is set, the result is true and nothing more is retired.
  EXPECT_FALSE(waitForSessionExit(finished, 50ms, [&] { ++kills; }, [&] { ++retires; }));
  EXPECT_EQ(kills, 1);
  EXPECT_EQ(retires, 1);
  finished.set({});
  EXPECT_TRUE(waitForSessionExit(finished, 50ms, [&] { ++kills; }, [&] { ++retires; }));
  EXPECT_EQ(retires, 1);
}

TEST(SshListConnectionsTest, SortedWithTheAuthMethod) {
  config::Config cfg;
  auto add = [&cfg](std::string name, std::string key, std::string password, std::string description) {
    config::SSHServerConfig s;
    s.name = name;
    s.host = name + ".example";
    s.port = 2222;
    s.user = "u";
    s.keyFile = key;
    s.password = password;
    s.description = description;
    cfg.sshServers[name] = s;
  };
  EXPECT_EQ(sshListConnections(cfg).output->message, "No SSH connections configured");
  // Added in reverse order to show the sorting. alpha has both a key and a password, and the key
  // decides its method.
  add("zeta", "", "pw", "");
  add("alpha", "~/.ssh/id", "pw", "build box");
  auto out = sshListConnections(cfg);
  ASSERT_TRUE(out.output);
  EXPECT_EQ(out.output->message, "Found 2 SSH connections");
  EXPECT_EQ(out.output->total, 2);
  // An empty description is left out of the JSON, and neither the password nor the key path
  // appears in it.
  EXPECT_EQ(record::toJson(out.output->connections).dump(),
            R"([{"auth_method":"key","description":"build box","host":"alpha.example","name":"alpha","port":2222,)"
            R"("user":"u"},{"auth_method":"password","host":"zeta.example","name":"zeta","port":2222,"user":"u"}])");
}

}  // namespace
}  // namespace quenra::ssh
