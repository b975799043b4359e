/*
 * Runs real child processes through Process and checks what comes back on Windows: command lines,
 * program lookup, environment, output, exit codes and the killing of process trees. Most tests
 * build ProcessOptions, either with shellProcess for cmd or with childArgv for a helper program,
 * and hand them to runToEnd, which starts the child, waits for it and returns a ChildRun. Tests
 * that must act while the child runs call Process::start themselves and poll the collected output
 * for the pids the helper prints. The environment and the current directory belong to the whole
 * test process, so tests that change them put them back before they end.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/format.h"
#include "platform/env.h"
#include "windows_test_support.h"

namespace quenra::platform {
namespace {

using namespace std::chrono_literals;
using namespace windows_test;

// If started is false, only startError has meaning and the other fields keep their defaults. If it
// is true, startError stays empty.
struct ChildRun {
  bool started = false;
  std::string startError;
  ProcessExit exit;
  std::string out;
  std::string err;
};

// Takes the options by value because attach changes them and start consumes them. A failed start
// is returned as data, not asserted, so the tests of start errors can use the same path.
ChildRun runToEnd(ProcessOptions options) {
  Collected collected;
  // Must come before the options are moved into start. The child's output lands in this local,
  // which is declared before the process and so is destroyed after it.
  collected.attach(options);
  auto process = Process::start(std::move(options));
  ChildRun run;
  if (!process) {
    run.startError = process.error().text();
    return run;
  }
  run.started = true;
  run.exit = (*process)->wait();
  // The members are read directly only now that wait() has returned. Tests that look at the output
  // of a running child go through stdoutText().
  run.out = collected.out;
  run.err = collected.err;
  return run;
}

ChildRun runShell(const std::string& command) { return runToEnd(shellProcess(command, true)); }

// Starts the helper without a shell in between. The first argument selects what the helper does,
// as in {"exit", "7"}, and the rest are that action's parameters.
ChildRun runChild(std::vector<std::string> args) {
  ProcessOptions options;
  options.argv = childArgv(std::move(args));
  return runToEnd(std::move(options));
}

TEST(WindowsProcess, ShellRunsCommandsThroughComspec) {
  ProcessOptions options = shellProcess("echo hello", true);
  const std::string comspec = getEnv("COMSPEC");
  ASSERT_FALSE(comspec.empty());
  // argv names just the interpreter. The command itself travels in rawCommandLine, so it is not
  // quoted like an ordinary argument.
  EXPECT_EQ(options.argv, std::vector<std::string>{comspec});
  EXPECT_EQ(options.rawCommandLine, buildWindowsShellCmdLine(comspec, "/c", "echo hello"));
  EXPECT_EQ(shellProcess("echo hello", false).rawCommandLine, options.rawCommandLine) << "login has no effect";

  ChildRun run = runShell("echo hello");
  ASSERT_TRUE(run.started) << run.startError;
  EXPECT_EQ(run.out, "hello\r\n");
  EXPECT_EQ(run.exit.exitCode, 0);
  EXPECT_TRUE(run.exit.hasState);
  EXPECT_FALSE(run.exit.outputCutOff);
}

// The expected text follows cmd's own reading. In "echo to-stderr 1>&2" the 1 is the handle number
// and the blank before it belongs to the echoed text, hence "to-stderr " with a trailing blank.
// "echo a& echo b" has no blank before the &, so its first line is a bare "a".
TEST(WindowsProcess, TheInterpreterAloneParsesTheCommand) {
  // Pipes, redirections, built-ins and quotes reach cmd exactly as written.
  struct Case {
    std::string command;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"echo a& echo b", "a\r\nb\r\n", ""},
      {"echo \"quoted  text\" plain", "\"quoted  text\" plain\r\n", ""},
      {"echo to-stderr 1>&2", "", "to-stderr \r\n"},
      {"if 1==1 (echo yes) else (echo no)", "yes\r\n", ""},
      {"echo piped| find \"piped\"", "piped\r\n", ""},
  };
  for (const auto& c : cases) {
    ChildRun run = runShell(c.command);
    ASSERT_TRUE(run.started) << run.startError;
    EXPECT_EQ(run.out, c.out) << c.command;
    EXPECT_EQ(run.err, c.err) << c.command;
  }
}

TEST(WindowsProcess, ComspecWithBlanksIsQuoted) {
  // A copy of the interpreter in a directory whose name has a blank still runs the command.
  TempDir dir;
  const std::string spaced = dir.path("command shell");
  ASSERT_TRUE(CreateDirectoryW(toUtf16(spaced).c_str(), nullptr));
  const std::string copy = spaced + "\\cmd.exe";
  ASSERT_TRUE(CopyFileW(toUtf16(getEnv("COMSPEC")).c_str(), toUtf16(copy).c_str(), TRUE));
  // Set only after the real COMSPEC was read for the copy above, and before shellProcess, which
  // takes the interpreter's path from it.
  ScopedEnv comspec("COMSPEC", copy.c_str());
  ProcessOptions options = shellProcess("echo via copy", true);
  EXPECT_EQ(options.rawCommandLine, "\"" + copy + "\" /c echo via copy");
  ChildRun run = runToEnd(std::move(options));
  ASSERT_TRUE(run.started) << run.startError;
  EXPECT_EQ(run.out, "via copy\r\n");
}

TEST(WindowsProcess, ExitCodesAreUnsigned32Bit) {
  struct Case {
    std::string command;
    // 64 bits wide, since the upper half of the unsigned 32-bit range does not fit a signed 32-bit
    // integer. A negative code comes back with 4294967296 added: -1 gives 4294967295, and
    // -1073741819 gives 3221225477.
    int64_t code;
  };
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"exit 256", 256},
      {"exit -1", 4294967295},
      {"exit -1073741819", 3221225477},  // an access violation's status
  };
  for (const auto& c : cases) {
    ChildRun run = runShell(c.command);
    ASSERT_TRUE(run.started) << run.startError;
    EXPECT_TRUE(run.exit.hasState) << c.command;
    EXPECT_EQ(run.exit.exitCode, c.code) << c.command;
    EXPECT_FALSE(run.exit.error.has_value()) << c.command;
  }
  // The same large status once more, without cmd in between to pass it on.
  ChildRun direct = runChild({"exit", "3221225477"});
  ASSERT_TRUE(direct.started) << direct.startError;
  EXPECT_EQ(direct.exit.exitCode, 3221225477);
}

TEST(WindowsProcess, ArgumentsArriveAsGiven) {
  // Each argument is quoted by the rules that the program's own parser reads back.
  const std::vector<std::string> args = {
      "plain",        "two words", "",          "tab\there",         "quote\"inside",  "\"", "trailing\\",
      "trail space\\", "a\\\\b",    "a\\\"b",    "C:\\Program Files\\x", "\\\\host\\share", "caf\xc3\xa9 \xe6\x97\xa5",
      "%PATH%",       "a&b|c<d>e^f",
  };
  // "args" tells the helper to print its remaining arguments, so it does not show up in the
  // expected output itself.
  std::vector<std::string> argv = {"args"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildRun run = runChild(argv);
  ASSERT_TRUE(run.started) << run.startError;
  std::string want;
  // The brackets make an empty argument visible as "[]" and show blanks or backslashes at the end
  // of an argument.
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(run.out, want);
  EXPECT_EQ(run.exit.exitCode, 0);
}

TEST(WindowsProcess, ExtraVariablesReplaceInheritedOnesWhateverTheirCase) {
  ScopedEnv inherited("QUENRA_CASE_TEST", "inherited");
  ScopedEnv other("QUENRA_CASE_KEPT", "kept");
  ProcessOptions options;
  options.argv = childArgv({"env", "QUENRA_CASE_TEST", "QUENRA_CASE_KEPT", "QUENRA_CASE_NEW"});
  // Two names differ from the requested ones only in case. The first must replace the inherited
  // entry and the second must be added as a new one.
  options.extraEnv = {{"quenra_case_test", "replaced"}, {"Quenra_Case_New", "new \xc3\xa9"}};
  ChildRun run = runToEnd(std::move(options));
  ASSERT_TRUE(run.started) << run.startError;
  // One entry per name: the extra one, under the spelling it was given.
  EXPECT_EQ(run.out, "quenra_case_test=replaced\nQUENRA_CASE_KEPT=kept\nQuenra_Case_New=new \xc3\xa9\n");
}

TEST(WindowsProcess, ProgramsAreFoundThroughPathAndPathext) {
  TempDir dir;
  const std::string program = dir.path("helper.exe");
  ASSERT_TRUE(CopyFileW(toUtf16(childProgram()).c_str(), toUtf16(program).c_str(), TRUE));
  writeFile(dir.path("helper.txt"), "not a program");
  writeFile(dir.path("script.cmd"), "@echo from script\r\n");
  writeFile(dir.path("plain"), "no extension");

  struct Case {
    std::string name;
    // nullopt means that the lookup must find nothing.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {dir.path("helper"), program},                  // a path without extension
      {dir.path("helper.exe"), program},              // a path with one
      {dir.path("HELPER.EXE"), dir.path("HELPER.EXE")},  // names compare without case
      {dir.path("script"), dir.path("script.cmd")},
      {dir.path("helper.txt"), std::nullopt},         // not an executable extension
      {dir.path("plain"), std::nullopt},
      {dir.path("missing"), std::nullopt},
      {"helper", program},                            // on the search path
      {"script", dir.path("script.cmd")},
      {"quenra-no-such-program", std::nullopt},
  };
  // Appended to the inherited search path, so the directory serves the two cases that give a bare
  // name. Names with a directory in them do not depend on it.
  ScopedEnv path("PATH", (getEnv("PATH") + ";" + dir.root()).c_str());
  for (const auto& c : cases) EXPECT_EQ(lookPath(c.name), c.want) << c.name;

}

// A relative search-path entry is never used: it would run programs of the current directory.
TEST(WindowsProcess, RelativeSearchPathEntriesAreSkipped) {
  TempDir dir;
  ASSERT_TRUE(CopyFileW(toUtf16(childProgram()).c_str(), toUtf16(dir.path("helper.exe")).c_str(), TRUE));
  ASSERT_TRUE(CreateDirectoryW(toUtf16(dir.path("bin")).c_str(), nullptr));
  ASSERT_TRUE(CopyFileW(toUtf16(childProgram()).c_str(), toUtf16(dir.path("bin\\tool.exe")).c_str(), TRUE));
  std::wstring previous(MAX_PATH, L'\0');
  // The call returns the length without the closing NUL, so the resize trims the buffer to the
  // path itself.
  previous.resize(GetCurrentDirectoryW(MAX_PATH, previous.data()));
  // With this directory current, "." really leads to helper.exe and "bin" to tool.exe. Without the
  // change the lookups would miss for lack of a file and prove nothing.
  ASSERT_TRUE(SetCurrentDirectoryW(toUtf16(dir.root()).c_str()));
  const std::string drive = dir.root().substr(0, 2);  // "C:"
  // "C:." and "C:bin" name a drive but still depend on that drive's current directory, so they
  // count as relative too. ";;" consists of empty entries only.
  for (const std::string& path : {std::string("."), std::string("bin"), drive + ".", drive + "bin", std::string(";;")}) {
    ScopedEnv env("PATH", path.c_str());
    EXPECT_EQ(lookPath("helper"), std::nullopt) << path;
    EXPECT_EQ(lookPath("tool"), std::nullopt) << path;
  }
  // The counter-check: the same tool.exe is found once its directory is given in full, so the
  // misses above come from the form of the entries.
  ScopedEnv absolute("PATH", (dir.path("bin")).c_str());
  EXPECT_EQ(lookPath("tool"), dir.path("bin\\tool.exe"));
  // Needed before dir is destroyed, because Windows does not remove a directory that is some
  // process's current one. The checks since the change are EXPECTs, so a failing one still gets
  // here.
  SetCurrentDirectoryW(previous.c_str());
}

TEST(WindowsProcess, AProgramGivenWithAPathIsCompletedThroughPathext) {
  TempDir dir;
  const std::string program = dir.path("helper.exe");
  ASSERT_TRUE(CopyFileW(toUtf16(childProgram()).c_str(), toUtf16(program).c_str(), TRUE));
  ProcessOptions options;
  options.argv = {dir.path("helper"), "args", "x y"};
  ChildRun run = runToEnd(std::move(options));
  ASSERT_TRUE(run.started) << run.startError;
  EXPECT_EQ(run.out, "[x y]\n");
}

TEST(WindowsProcess, StartFailuresCarryTheSystemMessage) {
  TempDir dir;
  {
    ProcessOptions options;
    options.argv = {"quenra-no-such-program"};
    ChildRun run = runToEnd(std::move(options));
    EXPECT_FALSE(run.started);
    EXPECT_EQ(run.startError, "exec: \"quenra-no-such-program\": executable file not found in %PATH%");
  }
  {
    ProcessOptions options;
    options.argv = {dir.path("missing.exe")};
    ChildRun run = runToEnd(std::move(options));
    EXPECT_FALSE(run.started);
    EXPECT_NE(run.startError.find(dir.path("missing.exe")), std::string::npos) << run.startError;
  }
  {
    ProcessOptions options = shellProcess("echo x", true);
    options.workingDir = dir.path("no-such-dir");
    ChildRun run = runToEnd(std::move(options));
    EXPECT_FALSE(run.started);
    // "exec: <program>: <the system's reason>", never an empty reason
    EXPECT_TRUE(run.startError.starts_with("exec: ")) << run.startError;
    // Longer than the prefix with nothing after it, which means that some reason follows. The
    // wording is left open, as it comes from the system.
    EXPECT_GT(run.startError.size(), std::string("exec: " + getEnv("COMSPEC") + ": ").size()) << run.startError;
  }
  {
    ProcessOptions options = shellProcess("echo x", true);
    // The explicit length of 10 keeps the text after the NUL. Built from the literal alone, the
    // string would end at the NUL and be empty.
    options.rawCommandLine += std::string("\0 & echo y", 10);
    ChildRun run = runToEnd(std::move(options));
    EXPECT_FALSE(run.started);
    EXPECT_EQ(run.startError, "exec: command line contains a NUL character");
  }
}

TEST(WindowsProcess, WorkingDirectoryApplies) {
  TempDir dir;
  ProcessOptions options = shellProcess("cd", true);
  options.workingDir = dir.root();
  ChildRun run = runToEnd(std::move(options));
  ASSERT_TRUE(run.started) << run.startError;
  // Compared in lower case, since cmd may spell the directory with other capitals than the test
  // does.
  EXPECT_EQ(toLower(run.out), toLower(dir.root() + "\r\n"));
}

// The helper repeats the digits 0 to 9. As 3000000 is a multiple of ten the last byte must be a 9,
// so the size and both ends together show lost or cut output.
TEST(WindowsProcess, LargeOutputArrivesWhole) {
  ChildRun run = runChild({"write", "3000000"});
  ASSERT_TRUE(run.started) << run.startError;
  ASSERT_EQ(run.out.size(), 3000000u);
  EXPECT_EQ(run.out.substr(0, 12), "012345678901");
  EXPECT_EQ(run.out.back(), '9');
}

// The helper starts a sleeper that inherits its output, prints the sleeper's pid and ends. The
// output then stays open although the command is over, and wait() gives up on it after
// outputGrace.
TEST(WindowsProcess, BackgroundChildHoldingTheOutputIsCutOffAfterTheGrace) {
  ProcessOptions options;
  options.argv = childArgv({"spawn-sleeper", "60000"});
  options.outputGrace = 300ms;
  Collected collected;
  collected.attach(options);
  auto process = Process::start(std::move(options));
  ASSERT_TRUE(process) << process.error().text();
  const auto started = std::chrono::steady_clock::now();
  ProcessExit exit = (*process)->wait();
  // Half of the sleeper's 60 seconds: a wait() that held on until the output closed would exceed
  // it, while a slow machine still has ample room beyond the 300 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(exit.outputCutOff);
  EXPECT_TRUE(exit.hasState);
  EXPECT_EQ(exit.exitCode, 0);
  EXPECT_EQ((*process)->killTree().outcome, KillOutcome::AlreadyFinished);
  // A program left running in the background by a command that ended is not the runner's to kill.
  const DWORD sleeper = pidFromOutput(collected.stdoutText());
  ASSERT_NE(sleeper, 0u) << collected.stdoutText();
  EXPECT_TRUE(processAlive(sleeper));
  // The sleeper was left alive on purpose, so the test ends it here instead of leaving it behind
  // for the rest of its minute.
  if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, sleeper)) {
    TerminateProcess(h, 1);
    CloseHandle(h);
  }
}

// Collects the number after each "pid ", so "pid 12\npid 34\n" gives {12, 34}. A pid printed twice
// counts once. The text must hold whole lines: a number caught half written would be taken as a
// shorter pid.
std::set<DWORD> pidsIn(const std::string& out) {
  std::set<DWORD> pids;
  for (size_t at = out.find("pid "); at != std::string::npos; at = out.find("pid ", at + 4)) {
    pids.insert(static_cast<DWORD>(std::stoul(out.substr(at + 4))));
  }
  return pids;
}

// The runner's kill ends the command and everything it started, also a grandchild whose parent has
// ended; the killed command reports the forced exit status 1.
TEST(WindowsProcess, KillTreeEndsTheWholeTree) {
  // The first program starts an orphan (which says its pid, as does its parent) and ends; the
  // second sleeps in the foreground.
  // cmd /c drops the first and the last quote of a line that holds more than two: the outer pair
  // is there for it.
  const std::string child = "\"" + childProgram() + "\"";
  ProcessOptions options = shellProcess("\"" + child + " spawn-sleeper 60000 & " + child + " sleep 60000\"", true);
  Collected collected;
  collected.attach(options);
  auto process = Process::start(std::move(options));
  ASSERT_TRUE(process) << process.error().text();
  std::string out;
  // Three lines are due: the orphan's pid from its parent and from itself, and the pid of the
  // foreground sleeper. Waiting for the line ends keeps pidsIn from reading a partial number. The
  // loop gives up after 1500 * 20 ms, 30 seconds.
  for (int i = 0; i < 1500 && std::count(out.begin(), out.end(), '\n') < 3; ++i) {
    std::this_thread::sleep_for(20ms);
    out = collected.stdoutText();
  }
  const std::set<DWORD> pids = pidsIn(out);
  // Three lines but two distinct pids, since the orphan's is reported twice.
  ASSERT_EQ(pids.size(), 2u) << out;
  for (DWORD pid : pids) ASSERT_TRUE(processAlive(pid)) << pid;

  EXPECT_FALSE((*process)->finished());
  KillResult killed = (*process)->killTree();
  EXPECT_EQ(killed.outcome, KillOutcome::Killed) << (killed.error ? killed.error->text() : "");
  ProcessExit exit = (*process)->wait();
  EXPECT_TRUE(exit.hasState);
  EXPECT_EQ(exit.exitCode, 1);
  for (DWORD pid : pids) {
    // A terminated process may take a moment to disappear, so each gets up to 250 * 20 ms, 5
    // seconds.
    for (int i = 0; i < 250 && processAlive(pid); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(processAlive(pid)) << "process " << pid << " of the tree survived";
  }
  EXPECT_EQ((*process)->killTree().outcome, KillOutcome::AlreadyFinished);
}

TEST(WindowsProcess, WaitUntilGivesUpAtTheDeadline) {
  ProcessOptions options;
  options.argv = childArgv({"sleep", "60000"});
  auto process = Process::start(std::move(options));
  ASSERT_TRUE(process) << process.error().text();
  Context ctx = Context::background().withTimeout(300ms);
  // Running out of time only returns false. The child keeps running, which is why the kill below
  // still finds something to end.
  EXPECT_FALSE((*process)->waitUntil(ctx));
  EXPECT_FALSE((*process)->finished());
  EXPECT_EQ((*process)->killTree().outcome, KillOutcome::Killed);
  EXPECT_EQ((*process)->wait().exitCode, 1);

  ProcessOptions quick;
  quick.argv = childArgv({"exit", "7"});
  auto done = Process::start(std::move(quick));
  ASSERT_TRUE(done) << done.error().text();
  // Here the child ends well before the deadline. The exit status can still be fetched with wait()
  // afterwards.
  EXPECT_TRUE((*done)->waitUntil(Context::background().withTimeout(60s)));
  EXPECT_EQ((*done)->wait().exitCode, 7);
}

TEST(WindowsProcess, DestroyingARunningProcessKillsIt) {
  // Kept outside the inner scope, whose end destroys the process object while its child still
  // sleeps.
  DWORD pid = 0;
  {
    ProcessOptions options;
    options.argv = childArgv({"sleep", "60000"});
    auto process = Process::start(std::move(options));
    ASSERT_TRUE(process) << process.error().text();
    pid = static_cast<DWORD>((*process)->pid());
    ASSERT_TRUE(processAlive(pid));
  }
  // Checked at once, without polling: the destructor may return only when the child is gone.
  EXPECT_FALSE(processAlive(pid));
}

// taskkill /T, the first means of killTree, follows parent links from the command down. wine's
// taskkill knows no /T, so there the job object alone ends the tree (the test above).
TEST(WindowsProcess, TaskkillEndsTheTreeByItself) {
  QUENRA_SKIP_UNDER_WINE("has no taskkill /T");
  Collected collected;
  ProcessOptions options = shellProcess("\"" + childProgram() + "\" sleep 60000", true);
  collected.attach(options);
  auto process = Process::start(std::move(options));
  ASSERT_TRUE(process) << process.error().text();
  DWORD sleeper = 0;
  // The sleeper's pid shows that the tree has its second level below cmd. A kill sent earlier
  // could end cmd before there was a child to follow.
  for (int i = 0; i < 1500 && sleeper == 0; ++i) {
    std::this_thread::sleep_for(20ms);
    sleeper = pidFromOutput(collected.stdoutText());
  }
  ASSERT_NE(sleeper, 0u);
  ProcessOptions kill;
  // /T includes the descendants and /F ends them by force. The pid is that of cmd, not of the
  // sleeper, so the sleeper can only be reached through its parent link.
  kill.argv = {"taskkill", "/T", "/F", "/PID", std::to_string((*process)->pid())};
  ChildRun run = runToEnd(std::move(kill));
  ASSERT_TRUE(run.started) << run.startError;
  EXPECT_EQ(run.exit.exitCode, 0) << run.out << run.err;
  // Killed from outside, the command reports the same status 1 as after killTree.
  EXPECT_EQ((*process)->wait().exitCode, 1);
  for (int i = 0; i < 250 && processAlive(sleeper); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(processAlive(sleeper));
}

}  // namespace
}  // namespace quenra::platform
