/*
 * Runs real shell commands through shellExecute and checks the outcome: output and error, exit
 * code, message, truncation records and the processes left behind. The fixture points HOME at a
 * temporary directory and SHELL at a plain shell, and makes the test process adopt orphans so that
 * killed groups can be checked. Rejected input yields only an error, while a timeout or
 * cancellation yields an error together with partial output. The last tests start no process and
 * cover the description, schemas, ranges, status text and a null command.
 */
#include "exec/shell_execute.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.h"
#include "exec/command_run.h"
#include "exec/test_support.h"

namespace quenra::exec {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using quenra::testing::processGroupGone;
using quenra::testing::ScopedEnv;
using quenra::testing::TempDir;


// The first line of the command's output, where the tests print the shell's pid ($$), which is also
// its process group id.
pid_t firstLinePid(const std::string& text) { return static_cast<pid_t>(std::stol(text.substr(0, text.find('\n')))); }

// "%.2fs": digits, a point, two digits and "s".
bool looksLikeSeconds(const std::string& text) {
  auto point = text.find('.');
  // For "0.01s" the point is at 1 and the size is 5, which is 1 + 4. A point at position 0 is
  // refused because at least one digit must precede it.
  if (point == std::string::npos || point == 0 || text.size() != point + 4 || text.back() != 's') return false;
  for (size_t i = 0; i < text.size() - 1; ++i) {
    // A second point fails here too, since only the first one found is exempt from the digit
    // check.
    if (i != point && (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

class ShellExecuteTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test checks for vanished
  // groups without being the subreaper.
  void SetUp() override { ASSERT_TRUE(quenra::testing::becomeSubreaper()); }

  // Runs a command in the default working directory without login mode, which keeps profile files
  // from adding to the output. Tests that need another directory, login mode or context call
  // shellExecute directly.
  ToolOutcome<ShellExecuteOutput> run(const std::string& command, std::optional<int64_t> timeout = std::nullopt) {
    ShellExecuteInput in;
    in.command = command;
    in.timeoutSecs = timeout;
    in.login = false;
    return shellExecute(Context::background(), in);
  }

  // Declared before homeEnv, which reads its path. Destruction runs in reverse, so HOME is
  // restored before the directory is removed.
  TempDir home;
  ScopedEnv homeEnv{"HOME", home.path().c_str()};
  // A known shell for every test; login shells are tested on their own.
  ScopedEnv shellEnv{"SHELL", "/bin/sh"};
};

TEST_F(ShellExecuteTest, EchoCompletes) {
  auto r = run("echo hello");
  ASSERT_TRUE(r.output);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output->stdoutText, "hello\n");
  EXPECT_EQ(r.output->stderrText, "");
  EXPECT_EQ(r.output->exitCode, 0);
  EXPECT_TRUE(looksLikeSeconds(r.output->elapsed)) << r.output->elapsed;
  // The elapsed time differs from run to run, so the expected message is built from the value the
  // call itself returned.
  EXPECT_EQ(r.output->message, "Command completed with exit code 0, took " + r.output->elapsed);
  EXPECT_FALSE(r.output->stdoutTruncation);
  EXPECT_FALSE(r.output->stderrTruncation);
}

TEST_F(ShellExecuteTest, ExitCodesAndStreams) {
  struct Case {
    const char* command;
    int64_t exitCode;
    const char* out;
    const char* err;
  };
  // A nonzero exit is a normal completion, not an error. The shell that kills itself with signal 9
  // has no exit status of its own and is reported as -1, also without an error. The printf case
  // shows that quoting reaches the shell intact: two spaces survive and the single-quoted $HOME is
  // not expanded.
  const Case cases[] = {
      {"exit 3", 3, "", ""},
      {"echo out; echo err >&2; exit 1", 1, "out\n", "err\n"},
      {"  echo trimmed  ", 0, "trimmed\n", ""},
      {"printf '%s\\n' \"a  b\" '$HOME' | cat", 0, "a  b\n$HOME\n", ""},
      {"kill -9 $$", -1, "", ""},
  };
  for (const auto& c : cases) {
    auto r = run(c.command);
    ASSERT_TRUE(r.output) << c.command;
    EXPECT_FALSE(r.error) << c.command << ": " << r.error->text();
    EXPECT_EQ(r.output->exitCode, c.exitCode) << c.command;
    EXPECT_EQ(r.output->stdoutText, c.out) << c.command;
    EXPECT_EQ(r.output->stderrText, c.err) << c.command;
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // varying elapsed time out.
    EXPECT_EQ(r.output->message.rfind("Command completed with exit code " + std::to_string(c.exitCode) + ", took ", 0),
              0u)
        << r.output->message;
  }
}

TEST_F(ShellExecuteTest, InvalidInputFailsBeforeAnythingStarts) {
  TempDir work;
  std::string file = work.path() + "/file.txt";
  std::ofstream(file) << "x";
  struct Case {
    const char* name;
    // The initializers below fill it by position: command, working directory, timeout, login.
    ShellExecuteInput in;
    std::string error;
  };
  // Each command would leave a marker file if it ran.
  const std::string marker = "touch " + work.path() + "/ran";
  const Case cases[] = {
      {"blank command", {"   ", std::nullopt, std::nullopt, false}, "Validation error: the 'command' parameter is required"},
      {"missing dir", {marker, "/nonexistent/quenra", std::nullopt, false},
       "Not found: working directory not found: /nonexistent/quenra"},
      {"file as dir", {marker, file, std::nullopt, false},
       "Validation error: working directory is not a directory: " + file},
      {"timeout too long", {marker, std::nullopt, 5000, false},
       "Validation error: 'timeout_secs' must be between 1 and 3600, got 5000"},
      // The shell would see only the text before the NUL and run that.
      {"NUL in the command", {marker + "\0; rm -rf /nonexistent/quenra"s, std::nullopt, std::nullopt, false},
       "Validation error: the 'command' parameter contains a NUL character"},
      {"NUL in the working dir", {marker, work.path() + "\0/elsewhere"s, std::nullopt, false},
       "Validation error: the 'working_dir' parameter contains a NUL character"},
  };
  for (const auto& c : cases) {
    auto r = shellExecute(Context::background(), c.in);
    // Rejected input has no output at all, unlike a timeout or cancellation, where the output
    // accompanies the error.
    EXPECT_FALSE(r.output) << c.name;
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.error->text(), c.error) << c.name;
  }
  // Checked once after the loop, because every case that carries the marker command shares this
  // one file.
  EXPECT_FALSE(std::filesystem::exists(work.path() + "/ran"));
}

TEST_F(ShellExecuteTest, WorkingDirectory) {
  TempDir work;
  ShellExecuteInput in{"pwd", work.path(), std::nullopt, false};
  auto r = shellExecute(Context::background(), in);
  ASSERT_TRUE(r.output);
  EXPECT_EQ(r.output->stdoutText, work.path() + "\n");

  // An empty working directory means the server's own.
  in.workingDir = "";
  r = shellExecute(Context::background(), in);
  ASSERT_TRUE(r.output);
  EXPECT_EQ(r.output->stdoutText, std::filesystem::current_path().string() + "\n");
}

// Values below 1 are accepted although the published range starts at 1, whereas 5000, above the
// maximum, is rejected in the test of invalid input.
TEST_F(ShellExecuteTest, ZeroOrNegativeTimeoutMeansTheDefault) {
  for (int64_t t : {0, -5}) {
    auto r = run("echo ok", t);
    ASSERT_TRUE(r.output);
    EXPECT_FALSE(r.error);
  }
}

TEST_F(ShellExecuteTest, LoginShellOnAndOff) {
  if (!std::filesystem::exists("/bin/bash")) GTEST_SKIP() << "bash is not installed";
  // The probe uses shopt, which is a bash builtin, so the fixture's /bin/sh is overridden until
  // this object goes out of scope.
  ScopedEnv bash("SHELL", "/bin/bash");
  const std::string probe = "shopt -q login_shell && echo login || echo plain";
  struct Case {
    std::optional<bool> login;
    const char* want;
  };
  // An unset login must behave like true, so the first two cases expect the same answer.
  for (const Case& c : {Case{std::nullopt, "login\n"}, Case{true, "login\n"}, Case{false, "plain\n"}}) {
    ShellExecuteInput in{probe, std::nullopt, std::nullopt, c.login};
    auto r = shellExecute(Context::background(), in);
    ASSERT_TRUE(r.output);
    EXPECT_EQ(r.output->stdoutText, c.want);
  }
}

TEST_F(ShellExecuteTest, WithoutShellVariableUsesBinSh) {
  // A null value unsets the variable, which is different from setting it to an empty string.
  ScopedEnv noShell("SHELL", nullptr);
  // With no extra arguments after the command, $0 is the name the shell was started under, so the
  // output reveals which shell was chosen.
  auto r = run("echo $0");
  ASSERT_TRUE(r.output);
  EXPECT_EQ(r.output->stdoutText, "/bin/sh\n");
}

TEST_F(ShellExecuteTest, LargeOutputKeepsTheTailAndSpillsAll) {
  std::string expected;
  for (int i = 1; i <= 20000; ++i) expected += std::to_string(i) + "\n";
  // The numbers take 88894 digits and 20000 newlines, 108894 bytes in all, far above the 32768
  // that are kept.
  ASSERT_GT(expected.size(), 100000u);
  auto r = run("seq 1 20000");
  ASSERT_TRUE(r.output);
  EXPECT_FALSE(r.error);
  // The tail is cut by bytes, not lines. The last lines are 6 bytes each, and 32768 is 5461 * 6 +
  // 2, so the kept text starts with the final "9" and newline of 14539.
  EXPECT_EQ(r.output->stdoutText, "[truncated]...\n" + expected.substr(expected.size() - 32768));
  ASSERT_TRUE(r.output->stdoutTruncation);
  EXPECT_TRUE(r.output->stdoutTruncation->truncated);
  ASSERT_TRUE(r.output->stdoutTruncation->savedPath);
  const std::string& path = *r.output->stdoutTruncation->savedPath;
  EXPECT_EQ(testing::readFile(path), expected);
  // The location follows HOME, so the spilled file lands in the fixture's temporary directory and
  // is removed with it.
  EXPECT_EQ(std::filesystem::path(path).parent_path().string(), home.path() + "/.quenra/output");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file, since it holds whatever the command printed.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(r.output->stderrTruncation);
  EXPECT_EQ(r.output->message,
            "Command completed with exit code 0, took " + r.output->elapsed +
                " (output truncated, full output saved to file)");
}

TEST_F(ShellExecuteTest, InvalidUtf8BecomesReplacementCharacters) {
  auto r = run("printf 'a\\377\\376b'; printf 'c\\300' >&2");
  ASSERT_TRUE(r.output);
  // The two adjacent invalid bytes become a single replacement character. The literal is split
  // because a "b" directly after \xBD would be read as another hex digit.
  EXPECT_EQ(r.output->stdoutText, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(r.output->stderrText, "c\xEF\xBF\xBD");
}

TEST_F(ShellExecuteTest, TimeoutKillsTheWholeTreeAndKeepsPartialOutput) {
  auto begin = std::chrono::steady_clock::now();
  // One sleep runs in the background and one in the foreground, so killing only the shell would
  // leave processes in the group.
  auto r = run("echo $$; echo partial; sleep 1000 & sleep 1000", 1);
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(r.output);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "Timeout: timed out after 1s");
  EXPECT_TRUE(r.error->hasKind(ErrorKind::Timeout));
  EXPECT_EQ(r.output->exitCode, -1);
  // The leading newline ties the match to a line of its own after the pid.
  EXPECT_NE(r.output->stdoutText.find("\npartial\n"), std::string::npos);
  EXPECT_EQ(r.output->message, "Command timed out with exit code -1, took " + r.output->elapsed);
  EXPECT_GE(took, 900ms);
  // Stays below the timeout plus the output grace period, so a call that waited for a surviving
  // sleep to release the pipes would fail here.
  EXPECT_LT(took, 4s);
  EXPECT_TRUE(processGroupGone(firstLinePid(r.output->stdoutText)));
}

// Descendants that left the process group (setsid, GNU timeout) go with the timeout too, so the
// pipes they held close and the call does not wait out the grace period for them.
TEST_F(ShellExecuteTest, TimeoutEndsDescendantsOutsideTheGroup) {
  auto begin = std::chrono::steady_clock::now();
  // Both background commands lead their own process groups, so each $! printed is also a group id.
  // Their sleeps last far longer than the 1s timeout, so they cannot have ended by themselves.
  auto r = run("setsid sleep 1000 & echo $!; timeout 40 sleep 41 & echo $!; sleep 1000", 1);
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(r.output);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "Timeout: timed out after 1s");
  EXPECT_LT(took, 1s + 5s);  // the timeout plus the output grace period
  std::istringstream pids(r.output->stdoutText);
  int checked = 0;
  for (std::string line; std::getline(pids, line); ++checked) {
    pid_t pid = static_cast<pid_t>(std::stol(line));
    EXPECT_TRUE(processGroupGone(pid)) << line;  // each leads a group of its own
  }
  // Without this count, empty output would skip the loop and pass with nothing checked.
  EXPECT_EQ(checked, 2) << r.output->stdoutText;
}

TEST_F(ShellExecuteTest, CancellationKillsTheWholeTree) {
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    // Leaves the shell time to print its pid, which the group check at the end needs.
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  ShellExecuteInput in{"echo $$; sleep 1000 & sleep 1000", std::nullopt, std::nullopt, false};
  auto r = shellExecute(ctx, in);
  // Joined before the first ASSERT, because an early return with a joinable thread would terminate
  // the whole test program.
  canceller.join();
  ASSERT_TRUE(r.output);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->is(Sentinel::Canceled));
  EXPECT_EQ(r.error->text(), "context canceled");
  EXPECT_EQ(r.output->exitCode, -1);
  EXPECT_EQ(r.output->message.rfind("Command was cancelled with exit code -1, took ", 0), 0u) << r.output->message;
  EXPECT_TRUE(processGroupGone(firstLinePid(r.output->stdoutText)));
}

TEST_F(ShellExecuteTest, AlreadyCancelledContextStillReportsCancellation) {
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  // Cancelling beforehand still produces an output record with exit code -1, not the bare error
  // that invalid input gets.
  auto r = shellExecute(ctx, ShellExecuteInput{"sleep 1000", std::nullopt, std::nullopt, false});
  ASSERT_TRUE(r.output);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.output->exitCode, -1);
}

TEST_F(ShellExecuteTest, BackgroundChildHoldingTheOutputIsCutOffAfterTheGracePeriod) {
  auto begin = std::chrono::steady_clock::now();
  // The shell exits at once, but the background sleep inherits its stdout and keeps the pipe open,
  // so the call returns only when the grace period ends.
  auto r = run("echo $$; sleep 1000 & echo done");
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(r.output);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output->exitCode, 0);
  EXPECT_NE(r.output->stdoutText.find("\ndone\n"), std::string::npos);
  // The grace period is 5s; the bounds leave slack for timing on either side.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 10s);
  pid_t pgid = firstLinePid(r.output->stdoutText);
  // The sleep outlives a successful call, so the test has to end it. The group keeps the shell's
  // pid as its id even though the shell is gone.
  quenra::testing::killGroup(pgid);
  EXPECT_TRUE(processGroupGone(pgid));
}

TEST(ShellExecuteRecords, DescriptionAndSchema) {
  const std::string base = shellExecuteDescription(false);
  EXPECT_EQ(base.rfind("Execute a shell command on the local system. ", 0), 0u);
  EXPECT_TRUE(base.ends_with("(1 minute, max 3600). For Python code use `python_execute` (isolated uv run)."));
  EXPECT_NE(base.find("returned in `stdout_truncation.saved_path` (or `stderr_truncation.saved_path`). "),
            std::string::npos);
  // The flag only appends a sentence; the base text must stay identical.
  EXPECT_EQ(shellExecuteDescription(true), base + " For remote machines use `ssh_execute`.");

  Json in = record::schemaFor<ShellExecuteInput>();
  EXPECT_EQ(in["required"], Json::array({"command"}));
  EXPECT_EQ(in["properties"]["timeout_secs"]["type"], "integer");
  EXPECT_EQ(in["properties"]["login"]["description"], "Use login shell mode (default: true on POSIX systems)");
  EXPECT_EQ(in["properties"].size(), 4u);

  Json out = record::schemaFor<ShellExecuteOutput>();
  // The truncation records are absent from the required list because they appear only when a
  // stream was cut.
  EXPECT_EQ(out["required"], Json::array({"message", "stdout", "stderr", "exit_code", "elapsed"}));
  EXPECT_EQ(out["properties"]["stdout_truncation"]["properties"]["saved_path"]["type"], "string");

  RangeMap ranges = shellExecuteRanges();
  ASSERT_EQ(ranges.count("timeout_secs"), 1u);
  EXPECT_EQ(ranges["timeout_secs"].minimum, 1.0);
  EXPECT_EQ(ranges["timeout_secs"].maximum, 3600.0);

  ShellExecuteOutput o;
  o.message = "m";
  Json encoded = record::toJson(o);
  // Unset optional fields are left out, while an empty string and a zero exit code are still
  // written.
  EXPECT_FALSE(encoded.contains("stdout_truncation"));
  EXPECT_EQ(encoded["stdout"], "");
  EXPECT_EQ(encoded["exit_code"], 0);
}

TEST(ShellStatusMessage, Notes) {
  // The two flags are independent: the first adds the truncation note, the second the saved file
  // note. With both set they share one pair of parentheses, and with neither there are none.
  EXPECT_EQ(shellStatusMessage("completed", 0, "0.01s", false, false), "Command completed with exit code 0, took 0.01s");
  EXPECT_EQ(shellStatusMessage("timed out", -1, "2.00s", true, false),
            "Command timed out with exit code -1, took 2.00s (output truncated)");
  EXPECT_EQ(shellStatusMessage("completed", 0, "1.00s", false, true),
            "Command completed with exit code 0, took 1.00s (full output saved to file)");
  EXPECT_EQ(shellStatusMessage("completed", 2, "1.00s", true, true),
            "Command completed with exit code 2, took 1.00s (output truncated, full output saved to file)");
}

TEST(TerminateShellCommand, NeverStartedIsAlreadyFinished) {
  // A null command must be accepted and reported as finished, so callers need no check for one
  // that never started.
  EXPECT_EQ(terminateShellCommand(nullptr).outcome, platform::KillOutcome::AlreadyFinished);
}

}  // namespace
}  // namespace quenra::exec
