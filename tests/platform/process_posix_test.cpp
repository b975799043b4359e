/*
 * Runs real shell commands through Process and checks exit codes, output streams, environment,
 * start failures, killing and waiting, then the helpers for process tables, command lines, program
 * lookup and output files. A test fills ProcessOptions, starts the process, and calls wait before
 * it reads what the sinks collected; sinks are called on another thread, so Collected guards its
 * text with a mutex. A started process leads its own session and group, which lets the tests find
 * what is left of its tree through /proc and check that nothing survives.
 */
#include "platform/process.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "exec/test_support.h"
#include "platform/env.h"
#include "platform/process_output_file.h"
#include "platform/process_tree_posix.h"
#include "support/pids_limit.h"

namespace quenra::platform {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using quenra::testing::processGroupGone;

// Processes that are still alive (zombies do not count) and are the given one or belong to its
// process group or session.
std::vector<pid_t> survivorsOf(pid_t pid) {
  std::vector<pid_t> alive;
  for (const auto& e : listProcesses()) {
    // The process leads its group and session, so its pid matches those fields in its descendants.
    // A descendant that started its own session no longer matches and has to be asked for by its
    // own pid.
    if (e.state != 'Z' && (e.pid == pid || e.pgid == pid || e.sid == pid)) alive.push_back(e.pid);
  }
  return alive;
}

// True when survivorsOf(pid) becomes empty within a few seconds (killed processes take a moment).
bool allGone(pid_t pid) {
  // 150 rounds of 20 ms give up after about three seconds.
  for (int i = 0; i < 150; ++i) {
    if (survivorsOf(pid).empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A zombie keeps its /proc entry until its parent collects it. So this turns false only after
// collection, whereas survivorsOf already ignores the zombie.
bool exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// The pids a script printed, one per line, before its line "ready".
std::vector<pid_t> pidsBeforeReady(const std::string& text) {
  std::vector<pid_t> pids;
  std::istringstream lines(text);
  // A line that does not start with a number makes stoi throw, so scripts must print nothing but
  // pids before "ready".
  for (std::string line; std::getline(lines, line) && line != "ready";) pids.push_back(std::stoi(line));
  return pids;
}

// Collects one stream; written by a reader thread, read by the test after wait().
struct Collected {
  std::mutex mu;
  std::string text;
  OutputSink sink() {
    // The sink keeps a pointer to this object, so a Collected must outlive the process that writes
    // to it.
    return [this](std::string_view bytes) {
      std::lock_guard lock(mu);
      text.append(bytes);
    };
  }
  std::string get() {
    std::lock_guard lock(mu);
    return text;
  }
};

struct ShellRun {
  ProcessExit exit;
  std::string out;
  std::string err;
};

// Sets argv and both sinks itself, replacing what the caller put there; the other options are
// kept.
ShellRun runShell(const std::string& script, ProcessOptions options = {}) {
  Collected out, err;
  options.argv = {"/bin/sh", "-c", script};
  options.stdoutSink = out.sink();
  options.stderrSink = err.sink();
  auto process = Process::start(std::move(options));
  EXPECT_TRUE(process.has_value()) << (process ? "" : process.error().text());
  // ASSERT cannot be used in a function that returns a value, so a failed start is recorded above
  // and an empty result is returned.
  if (!process) return {};
  ShellRun run;
  run.exit = (*process)->wait();
  run.out = out.get();
  run.err = err.get();
  return run;
}

class ProcessTest : public ::testing::Test {
 protected:
  // A subreaper becomes the parent of orphaned descendants. Without it they would go to another
  // process, and the tests that look for collected orphans could not hold.
  void SetUp() override { ASSERT_TRUE(quenra::testing::becomeSubreaper()); }
};

TEST_F(ProcessTest, ExitCodes) {
  struct Case {
    const char* script;
    int64_t exitCode;
  };
  // Death by a signal is reported as -1, not as the shell's habit of 128 plus the signal number,
  // and still counts as a known state without an error.
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", -1}, {"kill -TERM $$", -1}};
  for (const auto& c : cases) {
    ShellRun run = runShell(c.script);
    EXPECT_TRUE(run.exit.hasState) << c.script;
    EXPECT_EQ(run.exit.exitCode, c.exitCode) << c.script;
    EXPECT_FALSE(run.exit.error.has_value()) << c.script;
    EXPECT_FALSE(run.exit.outputCutOff) << c.script;
  }
}

TEST_F(ProcessTest, StreamsStaySeparate) {
  // Only the order within each stream is checked; the two are separate, so nothing is promised
  // about how their lines interleave.
  ShellRun run = runShell("echo out1; echo err1 >&2; echo out2; echo err2 >&2");
  EXPECT_EQ(run.out, "out1\nout2\n");
  EXPECT_EQ(run.err, "err1\nerr2\n");
}

TEST_F(ProcessTest, LargeOutputArrivesWhole) {
  // 3000000 characters and the three of "end" make 3000003. That is far more than a pipe holds, so
  // the output must be read while the command is still running.
  ShellRun run = runShell("head -c 3000000 /dev/zero | tr '\\0' x; printf end");
  ASSERT_EQ(run.out.size(), 3000003u);
  EXPECT_EQ(run.out.substr(run.out.size() - 4), "xend");
}

TEST_F(ProcessTest, StandardInputIsTheNullDevice) {
  // On the null device cat sees the end of input at once; with an inherited terminal it would wait
  // for typing.
  ShellRun run = runShell("readlink /proc/self/fd/0; cat; echo rc=$?");
  EXPECT_EQ(run.out, "/dev/null\nrc=0\n");
}

TEST_F(ProcessTest, WorkingDirectoryAndExtraEnvironment) {
  quenra::testing::TempDir dir;
  ProcessOptions options;
  options.workingDir = dir.path();
  options.extraEnv = {{"QUENRA_PROCESS_TEST", "value with spaces"}, {"HOME", "/replaced"}};
  // The grep counts the HOME entries: 1 means that the extra variable replaced the inherited one
  // instead of being added as a duplicate.
  ShellRun run = runShell("pwd; echo \"$QUENRA_PROCESS_TEST\"; echo \"$HOME\"; env | grep -c '^HOME='", options);
  EXPECT_EQ(run.out, dir.path() + "\nvalue with spaces\n/replaced\n1\n");
}

TEST_F(ProcessTest, ArgumentsArePassedUntouched) {
  Collected out;
  ProcessOptions options;
  // The "sh" after the script becomes $0, so "$@" begins with "a  b". The last argument is empty
  // and shows up as the second bar at the end of the output.
  options.argv = {"/bin/sh", "-c", "printf '%s|' \"$@\"", "sh", "a  b", "\"quoted\"", "$HOME", "*", ""};
  options.stdoutSink = out.sink();
  auto process = Process::start(std::move(options));
  ASSERT_TRUE(process);
  (*process)->wait();
  EXPECT_EQ(out.get(), "a  b|\"quoted\"|$HOME|*||");
}

TEST_F(ProcessTest, ProgramIsLookedUpOnThePath) {
  Collected out;
  ProcessOptions options;
  options.argv = {"echo", "found"};
  options.stdoutSink = out.sink();
  auto process = Process::start(std::move(options));
  ASSERT_TRUE(process);
  EXPECT_EQ((*process)->wait().exitCode, 0);
  EXPECT_EQ(out.get(), "found\n");
}

TEST_F(ProcessTest, StartFailures) {
  ProcessOptions missing;
  missing.argv = {"quenra-no-such-program"};
  auto a = Process::start(missing);
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().text().find("executable file not found"), std::string::npos) << a.error().text();

  ProcessOptions badPath;
  badPath.argv = {"/nonexistent/program"};
  auto b = Process::start(badPath);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().text().find("/nonexistent/program"), std::string::npos);

  ProcessOptions badDir;
  badDir.argv = {"/bin/sh", "-c", "true"};
  badDir.workingDir = "/nonexistent/quenra-dir";
  auto c = Process::start(badDir);
  ASSERT_FALSE(c);
  // The directory change fails only after the new process exists, yet it must come back as an
  // error of start with the system's text.
  EXPECT_EQ(c.error().text(), "chdir /nonexistent/quenra-dir: No such file or directory");

  // Empty options have no program to run, which is refused.
  EXPECT_FALSE(Process::start(ProcessOptions{}));
}

TEST_F(ProcessTest, KillTreeEndsEveryProcessOfTheGroup) {
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", "sleep 1000 & sleep 1000 & wait"};
  auto process = Process::start(std::move(options));
  ASSERT_TRUE(process);
  pid_t pgid = static_cast<pid_t>((*process)->pid());
  EXPECT_EQ(::getpgid(pgid), pgid);  // the child leads its own group
  EXPECT_NE(::getsid(pgid), ::getsid(0));

  // Killing too early would find only the shell, and the test would not show that its children are
  // reached.
  std::this_thread::sleep_for(100ms);  // let the shell start its children
  EXPECT_EQ((*process)->killTree().outcome, KillOutcome::Killed);
  ProcessExit exit = (*process)->wait();
  EXPECT_EQ(exit.exitCode, -1);
  EXPECT_TRUE(processGroupGone(pgid));
  // Collected now: a second kill finds nothing.
  EXPECT_EQ((*process)->killTree().outcome, KillOutcome::AlreadyFinished);
}

// A kill reaches members of the tree that left the process group or lost their parent, and the
// streams they held close with them instead of running into the grace period.
TEST_F(ProcessTest, KillTreeEndsMembersOutsideTheGroup) {
  struct Case {
    const char* name;
    const char* script;  // prints the pids to check, then "ready"
  };
  // Each script moves a process out of reach of a plain group kill: setsid opens a new session,
  // and timeout puts itself into its own group. In the last two the parent in between exits, so
  // the link to the root is lost as well.
  const Case cases[] = {
      {"setsid", "setsid sleep 1000 & echo $!; echo ready; wait"},
      {"GNU timeout", "timeout 40 sleep 41 & echo $!; echo ready; wait"},
      {"double fork, detached from the output",
       "(setsid sleep 1000 </dev/null >/dev/null 2>&1 & echo $!); echo ready; sleep 1000"},
      {"daemonising child that leaves the session and exits",
       "setsid sh -c 'sleep 1000 & echo $!'; echo ready; sleep 1000"},
  };
  for (const auto& c : cases) {
    Collected out;
    ProcessOptions options;
    options.argv = {"/bin/sh", "-c", c.script};
    options.stdoutSink = out.sink();
    options.outputGrace = 20s;  // a holder that survived would keep the streams open this long
    auto process = Process::start(std::move(options));
    ASSERT_TRUE(process) << c.name;
    // Waits up to five seconds (500 times 10 ms) for the script to say that its processes are
    // started.
    for (int i = 0; i < 500 && out.get().find("ready\n") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
    std::vector<pid_t> escaped = pidsBeforeReady(out.get());
    ASSERT_FALSE(escaped.empty()) << c.name << ": " << out.get();
    // Confirms that the processes run before the kill; otherwise their absence afterwards would
    // prove nothing.
    for (pid_t pid : escaped) ASSERT_FALSE(survivorsOf(pid).empty()) << c.name << ": " << pid << " is not running";
    auto begin = std::chrono::steady_clock::now();

    EXPECT_EQ((*process)->killTree().outcome, KillOutcome::Killed) << c.name;
    ProcessExit exit = (*process)->wait();
    EXPECT_EQ(exit.exitCode, -1) << c.name;
    EXPECT_FALSE(exit.outputCutOff) << c.name;
    // Ten seconds is half the grace period, so a wait that ran into a surviving holder of the
    // output would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s) << c.name;
    for (pid_t pid : escaped) EXPECT_TRUE(allGone(pid)) << c.name << ": " << pid << " survived";
    EXPECT_TRUE(allGone(static_cast<pid_t>((*process)->pid()))) << c.name;
  }
}

// A tree that ended by itself leaves a background process behind; when that one ends later it is
// collected, not left as a zombie.
TEST_F(ProcessTest, OrphansOfAFinishedTreeAreCollected) {
  // The background process gives up the output streams, so the shell's run ends at once instead of
  // waiting for them.
  ShellRun run = runShell("(setsid sleep 0.3 </dev/null >/dev/null 2>&1 & echo $!)");
  ASSERT_EQ(run.exit.exitCode, 0);
  pid_t orphan = std::stoi(run.out);
  bool collected = false;
  // Allows up to five seconds for a process that sleeps only 0.3 seconds.
  for (int i = 0; i < 250 && !collected; ++i) {
    std::this_thread::sleep_for(20ms);
    collected = !exists(orphan);
  }
  EXPECT_TRUE(collected) << "process " << orphan << " was not collected";
}

TEST(ProcessTable, ParsesStatLines) {
  // The program name stands in parentheses and may itself contain spaces and parentheses, so the
  // fields are counted from the last closing one: state S, parent 17, group 4242, session 4000.
  auto e = parseProcStat("4242 (a (b) c) S 17 4242 4000 34816 4242 4194560 191 0 0 0");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->pid, 4242);
  EXPECT_EQ(e->state, 'S');
  EXPECT_EQ(e->ppid, 17);
  EXPECT_EQ(e->pgid, 4242);
  EXPECT_EQ(e->sid, 4000);
  // A line that ends before the session field, or whose pid is no number, gives no entry instead
  // of one with made-up values.
  for (const char* bad : {"", "4242", "4242 (sh)", "4242 (sh) S", "x (sh) S 1 2 3", "4242 (sh) S 1 2"}) {
    EXPECT_FALSE(parseProcStat(bad)) << bad;
  }
  // This process is in the table it sees.
  bool self = false;
  for (const auto& p : listProcesses()) self = self || (p.pid == ::getpid() && p.ppid == ::getppid());
  EXPECT_TRUE(self);
}

TEST(ProcessTable, TreeMembersFollowParentsAndTheSession) {
  // From root 100, the parent links lead to 101, then 102, then 105. 103 has lost its parent but
  // shares session 100, and 104 follows as its child. The root itself is not in the result, and an
  // ended process is.
  const std::vector<ProcessEntry> table = {
      {100, 1, 100, 100, 'S'},  // the root, leading its session
      {101, 100, 100, 100, 'S'},  // child
      {102, 101, 102, 102, 'S'},  // grandchild that left group and session
      {103, 7, 103, 100, 'S'},    // member of the session whose parent has gone
      {104, 103, 104, 104, 'Z'},  // its child, ended
      {105, 102, 105, 105, 'R'},  // below the one that left
      {200, 1, 200, 200, 'S'},    // unrelated
      {201, 200, 100, 200, 'S'},  // unrelated: a group id is not enough
  };
  std::vector<pid_t> pids;
  for (const auto& m : treeMembers(table, 100)) pids.push_back(m.pid);
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<pid_t>{101, 102, 103, 104, 105}));
  // A root that is not in the table has no members.
  EXPECT_TRUE(treeMembers(table, 999).empty());
}

// Under a real task limit a process or its reader thread that cannot start is an error of start,
// and nothing of it is left behind.
TEST_F(ProcessTest, StartFailsCleanlyUnderATaskLimit) {
  quenra::testing::PidsLimit limit;
  if (!limit.available()) GTEST_SKIP() << limit.why();
  // Without this first run that thread would be missing from the settled count and would take the
  // place meant for the child in the second case.
  runShell("true");  // the collecting thread of the process is started before the limit

  ASSERT_TRUE(limit.setMax(limit.settled()));
  ProcessOptions noProcess;
  noProcess.argv = {"/bin/sleep", "1000"};
  auto a = Process::start(noProcess);
  // The limit equals the tasks already there, so not even the fork fits.
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "fork/exec /bin/sleep: Resource temporarily unavailable");

  // Room for the child but not for the thread that would read its output.
  ASSERT_TRUE(limit.setMax(limit.settled() + 1));
  auto b = Process::start(noProcess);
  // The child did start this time, so start has to end and collect it before it returns the error.
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "start thread: Resource temporarily unavailable");
  ASSERT_TRUE(limit.lift());
  // The table lists zombies too, so a child that was killed but not collected is also found.
  for (const auto& e : listProcesses()) EXPECT_NE(e.ppid, ::getpid()) << "child " << e.pid << " left behind";

  ShellRun again = runShell("echo fine");
  EXPECT_EQ(again.out, "fine\n");
}

TEST_F(ProcessTest, NulCharactersAreRefused) {
  struct Case {
    const char* name;
    ProcessOptions options;
  };
  Case cases[] = {{"argument", {}}, {"working directory", {}}, {"variable", {}}};
  // The s suffix makes a std::string with its full length; a plain literal would end at the NUL.
  // The system takes arguments, paths and variables as NUL-terminated strings, so accepting such a
  // value would silently cut it short.
  cases[0].options.argv = {"/bin/echo", "a\0b"s};
  cases[1].options.argv = {"/bin/true"};
  cases[1].options.workingDir = "/tmp\0/x"s;
  cases[2].options.argv = {"/bin/true"};
  cases[2].options.extraEnv = {{"QUENRA_X", "1\0"s}};
  for (auto& c : cases) {
    auto r = Process::start(std::move(c.options));
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text().find("NUL"), std::string::npos) << c.name << ": " << r.error().text();
  }
}

TEST_F(ProcessTest, GracePeriodCutsOffStreamsHeldByABackgroundChild) {
  Collected out;
  ProcessOptions options;
  // The shell exits at once, but the background sleep inherited its output and keeps it open for
  // 30 seconds.
  options.argv = {"/bin/sh", "-c", "sleep 30 & echo started"};
  options.stdoutSink = out.sink();
  options.outputGrace = 300ms;
  auto begin = std::chrono::steady_clock::now();
  auto process = Process::start(std::move(options));
  ASSERT_TRUE(process);
  pid_t pgid = static_cast<pid_t>((*process)->pid());
  ProcessExit exit = (*process)->wait();
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(exit.exitCode, 0);
  // The shell's own exit code stays 0; the flag alone tells that the streams were closed before
  // their end.
  EXPECT_TRUE(exit.outputCutOff);
  EXPECT_EQ(out.get(), "started\n");
  EXPECT_LT(took, 10s);
  // The background child was not part of the kill (nothing asked for one): it still runs.
  EXPECT_FALSE(processGroupGone(pgid, 0ms));
  // The test must end the sleep itself, since the process has already finished and no kill was
  // asked for.
  quenra::testing::killGroup(pgid);
  EXPECT_TRUE(processGroupGone(pgid));
}

// An ended context stops only the waiting: the call returns false and the process runs on until it
// is killed.
TEST_F(ProcessTest, WaitUntilReturnsWhenTheContextEnds) {
  ProcessOptions options;
  options.argv = {"sleep", "1000"};
  auto process = Process::start(std::move(options));
  ASSERT_TRUE(process);
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  EXPECT_FALSE((*process)->waitUntil(ctx));
  // The thread uses ctx by reference, so it is joined before the test can leave the scope.
  canceller.join();
  EXPECT_FALSE((*process)->finished());
  EXPECT_EQ((*process)->killTree().outcome, KillOutcome::Killed);
  EXPECT_EQ((*process)->wait().exitCode, -1);
}

TEST_F(ProcessTest, WaitUntilPrefersAFinishedProcess) {
  ProcessOptions options;
  options.argv = {"true"};
  auto process = Process::start(std::move(options));
  ASSERT_TRUE(process);
  (*process)->wait();
  Context ended = Context::background().withCancel();
  ended.cancel();
  // Both conditions hold here, and the finished process wins over the ended context, so the result
  // is true.
  EXPECT_TRUE((*process)->waitUntil(ended));
}

TEST_F(ProcessTest, DestroyingARunningProcessKillsItsTree) {
  // Kept outside the block because the process object is gone when the group is checked.
  pid_t pgid = 0;
  {
    ProcessOptions options;
    options.argv = {"/bin/sh", "-c", "sleep 1000 & sleep 1000"};
    auto process = Process::start(std::move(options));
    ASSERT_TRUE(process);
    pgid = static_cast<pid_t>((*process)->pid());
  }
  EXPECT_TRUE(processGroupGone(pgid));
}

TEST_F(ProcessTest, ShellProcessUsesTheUsersShell) {
  {
    quenra::testing::ScopedEnv shell("SHELL", "/bin/bash");
    // The first form asks for a login shell, which adds "-l" before "-c"; the command stays one
    // argument, spaces included.
    EXPECT_EQ(shellProcess("echo 'a b'", true).argv, (std::vector<std::string>{"/bin/bash", "-l", "-c", "echo 'a b'"}));
    EXPECT_EQ(shellProcess("x", false).argv, (std::vector<std::string>{"/bin/bash", "-c", "x"}));
  }
  // An unset and an empty SHELL both fall back to /bin/sh.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    quenra::testing::ScopedEnv shell("SHELL", value);
    EXPECT_EQ(shellProcess("x", false).argv, (std::vector<std::string>{"/bin/sh", "-c", "x"}));
  }
}

TEST(WindowsCommandLine, InterpreterIsQuotedOnlyWhenNeeded) {
  struct Case {
    const char* interpreter;
    const char* want;
  };
  // Only a space or tab in the interpreter's path brings quotes. The command after the switch is
  // appended as it is, because cmd.exe reads its own quotes and operators there.
  const Case cases[] = {
      {"cmd.exe", "cmd.exe /c dir \"C:\\a b\" & echo %PATH%"},
      {"C:\\Windows\\system32\\cmd.exe", "C:\\Windows\\system32\\cmd.exe /c dir \"C:\\a b\" & echo %PATH%"},
      {"C:\\Program Files\\cmd.exe", "\"C:\\Program Files\\cmd.exe\" /c dir \"C:\\a b\" & echo %PATH%"},
      {"C:\\tab\there\\cmd.exe", "\"C:\\tab\there\\cmd.exe\" /c dir \"C:\\a b\" & echo %PATH%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildWindowsShellCmdLine(c.interpreter, "/c", "dir \"C:\\a b\" & echo %PATH%"), c.want);
  }
}

TEST(WindowsCommandLine, ArgumentQuoting) {
  struct Case {
    const char* arg;
    const char* want;
  };
  // Backslashes matter only before a quote. "C:\dir\" needs no quotes and stays; "C:\my dir\" is
  // quoted, so its last backslash is doubled to keep it from escaping the closing quote. In a\"b
  // the backslash is doubled and the quote gets one more, which makes three.
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteWindowsArg(c.arg), c.want) << c.arg;
}

TEST(LookPath, FindsExecutablesOnTheSearchPath) {
  auto sh = lookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->front(), '/');
  // A name with a slash is not searched for; it is checked where it is and returned unchanged.
  EXPECT_EQ(lookPath("/bin/sh"), std::optional<std::string>("/bin/sh"));
  EXPECT_FALSE(lookPath("quenra-no-such-program"));
  EXPECT_FALSE(lookPath("/etc/passwd"));  // not executable
  EXPECT_FALSE(lookPath(""));
}

TEST(LookPath, SkipsRelativeEntries) {
  quenra::testing::TempDir dir;
  std::string program = dir.path() + "/quenra-local-tool";
  std::ofstream(program) << "#!/bin/sh\n";
  ::chmod(program.c_str(), 0755);
  auto cwd = std::filesystem::current_path();
  // Makes the tool's directory the current one, so the empty entry and "." in the PATH below would
  // both find it if relative entries were used.
  std::filesystem::current_path(dir.path());
  {
    quenra::testing::ScopedEnv path("PATH", ":.:/usr/bin");
    EXPECT_FALSE(lookPath("quenra-local-tool"));
  }
  {
    // With the same directory given as an absolute entry the tool is found, so the miss above was
    // due to the form of the entry.
    quenra::testing::ScopedEnv path("PATH", ("/usr/bin:" + dir.path()).c_str());
    EXPECT_EQ(lookPath("quenra-local-tool"), std::optional<std::string>(program));
  }
  // The current directory belongs to the whole process, and the TempDir is about to be removed.
  std::filesystem::current_path(cwd);
}

TEST(OutputFile, CreatedExclusivelyAndPrivate) {
  quenra::testing::TempDir dir;
  std::string path = dir.path() + "/out.txt";
  bool exists = true;
  auto file = OutputFile::createExclusive(path, &exists);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_FALSE(exists);
  ASSERT_TRUE(file->write("hello"));
  ASSERT_TRUE(file->sync());
  ASSERT_TRUE(file->close());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Owner read and write only, so other users cannot read the captured output.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 5);

  auto again = OutputFile::createExclusive(path, &exists);
  EXPECT_FALSE(again);
  EXPECT_TRUE(exists);

  // A symbolic link in the way is not followed.
  std::string link = dir.path() + "/link.txt";
  ::symlink((dir.path() + "/target.txt").c_str(), link.c_str());
  // The link points to a file that does not exist. An open that followed it would create
  // target.txt, which the last check rules out.
  EXPECT_FALSE(OutputFile::createExclusive(link, &exists));
  EXPECT_TRUE(exists);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/target.txt"));
}

TEST(OutputFile, CreateDirectoriesAndRemove) {
  quenra::testing::TempDir dir;
  std::string nested = dir.path() + "/a/b/c";
  ASSERT_TRUE(createDirectories(nested));
  ASSERT_TRUE(createDirectories(nested));  // existing is fine
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/a").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  std::ofstream(dir.path() + "/file") << "x";
  // A regular file in the middle of the path cannot hold directories, so the call fails.
  EXPECT_FALSE(createDirectories(dir.path() + "/file/sub"));
  EXPECT_TRUE(removeFile(dir.path() + "/file"));
  EXPECT_FALSE(removeFile(dir.path() + "/file"));
}

TEST(PathList, SplitsOnColons) {
  EXPECT_EQ(splitPathList(""), std::vector<std::string>{});
  EXPECT_EQ(splitPathList("/a"), std::vector<std::string>{"/a"});
  // Empty pieces are kept, also the one after a trailing colon, so callers see four entries here.
  // An empty string gives none.
  EXPECT_EQ(splitPathList("/a::/b:"), (std::vector<std::string>{"/a", "", "/b", ""}));
  EXPECT_EQ(pathListSeparator(), ':');
}

}  // namespace
}  // namespace quenra::platform
