#include "exec/python_execute.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.h"
#include "exec/test_support.h"

namespace quenra::exec {
namespace {

using namespace std::chrono_literals;
using quenra::testing::processGroupGone;
using quenra::testing::ScopedEnv;
using quenra::testing::TempDir;

// One search-path directory holding the uv stand-in for the whole test process: the server
// remembers where it found uv, so the place must not change between tests.
const std::string& standInBinDir() {
  // The static initialiser runs once, and the TempDir is deliberately not deleted, so the link
  // stays in place until the process ends.
  static TempDir* dir = [] {
    auto* d = new TempDir;
    std::filesystem::create_symlink(QUENRA_UV_STANDIN, d->path() + "/uv");
    return d;
  }();
  return dir->path();
}

// The pid the script printed on its first line; it leads the process group of the run.
pid_t leaderPid(const std::string& text) { return static_cast<pid_t>(std::stol(text.substr(0, text.find('\n')))); }

class PythonExecuteTest : public ::testing::Test {
 protected:
  // A subreaper adopts orphaned descendants in place of init, for example a sleep whose Python
  // parent was killed.
  void SetUp() override { ASSERT_TRUE(quenra::testing::becomeSubreaper()); }

  // An absent timeout is passed on as absent, so the tool's own default applies. The working
  // directory is not set here; tests that need one build the input themselves.
  ToolOutcome<PythonExecuteOutput> run(const std::string& code, std::vector<std::string> deps = {},
                                       std::optional<int64_t> timeout = std::nullopt) {
    PythonExecuteInput in;
    in.code = code;
    in.dependencies = std::move(deps);
    in.timeoutSecs = timeout;
    return pythonExecute(Context::background(), in);
  }

  TempDir home;
  ScopedEnv homeEnv{"HOME", home.path().c_str()};
  std::string searchPath = standInBinDir() + ":/usr/bin:/bin";
  ScopedEnv pathEnv{"PATH", searchPath.c_str()};
};

TEST_F(PythonExecuteTest, ExitCodesAndStreams) {
  struct Case {
    const char* code;
    int64_t exitCode;
    const char* out;
    const char* errContains;
  };
  // Leading blanks are kept, so the second row is an indentation error, not a printed line. Death
  // by a signal is reported as -1. In the last row the two adjacent invalid bytes become a single
  // U+FFFD; the expected literal is split before b because a hex escape would otherwise take that
  // letter as another digit.
  const Case cases[] = {
      {"print(1+1)", 0, "2\n", ""},
      {"  print('kept as given')\n", 1, "", "IndentationError"},
      {"import sys\nprint('out')\nprint('err', file=sys.stderr)\nsys.exit(3)", 3, "out\n", "err\n"},
      {"raise ValueError('boom')", 1, "", "ValueError: boom"},
      {"import os\nos.kill(os.getpid(), 9)", -1, "", ""},
      {"import sys\nsys.stdout.buffer.write(b'a\\xff\\xfeb')", 0, "a\xEF\xBF\xBD" "b", ""},
  };
  for (const auto& c : cases) {
    auto r = run(c.code);
    ASSERT_TRUE(r.output) << c.code << ": " << r.error->text();
    // The message after the check is evaluated only when the check fails, which is when error
    // holds a value to read.
    EXPECT_FALSE(r.error) << c.code << ": " << r.error->text();
    EXPECT_EQ(r.output->exitCode, c.exitCode) << c.code;
    EXPECT_EQ(r.output->stdoutText, c.out) << c.code;
    EXPECT_NE(r.output->stderrText.find(c.errContains), std::string::npos) << c.code << ": " << r.output->stderrText;
    // The time in the message must be the same string as the elapsed field, so the expected text
    // is built from that field and not measured here.
    EXPECT_EQ(r.output->message, "Executed Python script (exit code " + std::to_string(c.exitCode) + ") in " +
                                     r.output->elapsed);
    EXPECT_FALSE(r.output->stdoutTruncation);
    EXPECT_FALSE(r.output->stderrTruncation);
  }
}

TEST_F(PythonExecuteTest, DependenciesBecomeImportableOneArgumentEach) {
  TempDir logDir;
  const std::string log = logDir.path() + "/uv.log";
  ScopedEnv logEnv("UV_STANDIN_LOG", log.c_str());
  auto r = run("import probe_greeting, markitdown\nprint(probe_greeting.greet('py'))",
               {"probe-greeting >= 1.0", "markitdown[all]"});
  ASSERT_TRUE(r.output);
  EXPECT_EQ(r.output->stderrText, "");
  EXPECT_EQ(r.output->stdoutText, "hello, py\n");
  auto logged = parseJson(quenra::testing::readFile(log));
  ASSERT_TRUE(logged);
  // Each requirement stays one argument even with spaces or brackets in it, as no shell splits or
  // expands the command. The code is passed whole after -c.
  EXPECT_EQ(*logged, Json::array({"run", "--isolated", "--no-project", "--with", "probe-greeting >= 1.0", "--with",
                                  "markitdown[all]", "python", "-c",
                                  "import probe_greeting, markitdown\nprint(probe_greeting.greet('py'))"}));

  // A requirement uv cannot satisfy is uv's own failure, reported like any other exit code.
  r = run("print('never')", {"probe-greeting<1"});
  ASSERT_TRUE(r.output);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output->exitCode, 1);
  EXPECT_EQ(r.output->stdoutText, "");
  EXPECT_NE(r.output->stderrText.find("No solution found"), std::string::npos) << r.output->stderrText;
}

TEST_F(PythonExecuteTest, InvalidInputFailsBeforeAnythingRuns) {
  TempDir work;
  const std::string file = work.path() + "/file.txt";
  std::ofstream(file) << "x";
  // The code would leave a marker file if it ran.
  const std::string marker = "open('" + work.path() + "/ran', 'w').close()";
  struct Case {
    const char* name;
    PythonExecuteInput in;
    std::string error;
  };
  // NUL bytes are added through std::string with an explicit length, since a plain literal
  // converted to a string would end at the first NUL. The timeout of 3601 is one above the
  // accepted range of 1 to 3600.
  const Case cases[] = {
      {"blank code", {" \n\t", {}, std::nullopt, std::nullopt}, "Validation error: the 'code' parameter is required"},
      {"NUL in code", {marker + std::string(1, '\0') + "x", {}, std::nullopt, std::nullopt},
       "Validation error: the 'code' parameter must not contain NUL bytes"},
      {"NUL in a dependency", {marker, {"ok", std::string("a\0b", 3)}, std::nullopt, std::nullopt},
       "Validation error: the 'dependencies' parameter must not contain NUL bytes"},
      {"NUL in the directory", {marker, {}, work.path() + std::string(1, '\0'), std::nullopt},
       "Validation error: the 'working_dir' parameter must not contain NUL bytes"},
      {"missing directory", {marker, {}, "/nonexistent/quenra", std::nullopt},
       "Not found: working directory not found: /nonexistent/quenra"},
      {"missing relative directory", {marker, {}, "no/such/dir", std::nullopt},
       "Not found: working directory not found: no/such/dir"},
      {"file as directory", {marker, {}, file, std::nullopt},
       "Validation error: working directory is not a directory: " + file},
      {"timeout too long", {marker, {}, std::nullopt, 3601},
       "Validation error: 'timeout_secs' must be between 1 and 3600, got 3601"},
  };
  for (const auto& c : cases) {
    auto r = pythonExecute(Context::background(), c.in);
    EXPECT_FALSE(r.output) << c.name;
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.error->text(), c.error) << c.name;
  }
  // One check after the loop is enough, because the marker would remain whichever row had run its
  // code.
  EXPECT_FALSE(std::filesystem::exists(work.path() + "/ran"));
}

TEST_F(PythonExecuteTest, RunsInTheWorkingDirectoryWhereFilesPersist) {
  TempDir work;
  PythonExecuteInput in{"import os\nopen('made.txt', 'w').write('kept')\nprint(os.getcwd())", {}, work.path(),
                        std::nullopt};
  auto r = pythonExecute(Context::background(), in);
  ASSERT_TRUE(r.output);
  // os.getcwd reports the resolved path, so this equality needs a temporary directory whose path
  // contains no symbolic link.
  EXPECT_EQ(r.output->stdoutText, work.path() + "\n");
  EXPECT_EQ(quenra::testing::readFile(work.path() + "/made.txt"), "kept");
}

TEST_F(PythonExecuteTest, GracePeriodOverrunKeepsTheRealExitStatus) {
  // A background child keeps standard output open past the script's end.
  auto begin = std::chrono::steady_clock::now();
  // The sleep inherits standard output and holds the pipe open after the script has exited with 3,
  // so end of file does not arrive with the exit.
  auto r = run("import os, subprocess, sys\nprint(os.getpid(), flush=True)\nsubprocess.Popen(['sleep', '60'])\n"
               "sys.exit(3)");
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(r.output);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output->exitCode, 3);
  EXPECT_EQ(r.output->message, "Executed Python script (exit code 3) in " + r.output->elapsed);
  // The lower bound shows that the call waited a while for the open stream, the upper one that it
  // gave up long before the 60-second sleep ended. Giving up is not an error and must not replace
  // the exit code 3.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 30s);
  pid_t pgid = leaderPid(r.output->stdoutText);
  // The background sleep may still be running, so the test ends the group itself before checking
  // that it is gone.
  quenra::testing::killGroup(pgid);
  EXPECT_TRUE(processGroupGone(pgid));
}

TEST_F(PythonExecuteTest, TimeoutAndCancellationKillTheWholeTree) {
  // Output to a pipe is block-buffered, so without flush both lines would be lost when the script
  // is killed. The pid has to be on the first line for leaderPid, and the sleep child shows
  // whether the kill reaches more than the script.
  const std::string code =
      "import os, subprocess, time\nprint(os.getpid(), flush=True)\nsubprocess.Popen(['sleep', '300'])\n"
      "print('partial', flush=True)\ntime.sleep(300)";
  auto r = run(code, {}, 1);
  ASSERT_TRUE(r.output);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "Timeout: timed out after 1s");
  EXPECT_EQ(r.output->exitCode, -1);
  // The newline in front of the word shows that the pid line was kept as well, so output from
  // before the timeout survives in order.
  EXPECT_NE(r.output->stdoutText.find("\npartial\n"), std::string::npos) << r.output->stdoutText;
  EXPECT_EQ(r.output->message, "Executed Python script (exit code -1) in " + r.output->elapsed);
  EXPECT_TRUE(processGroupGone(leaderPid(r.output->stdoutText)));

  // Runs the same script without an explicit timeout, so the cancellation from the other thread
  // after half a second is what ends it.
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(500ms);
    ctx.cancel();
  });
  PythonExecuteInput in{code, {}, std::nullopt, std::nullopt};
  r = pythonExecute(ctx, in);
  // The join comes before the assertions: a failed ASSERT returns at once, and destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  ASSERT_TRUE(r.output);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "context canceled");
  EXPECT_EQ(r.output->exitCode, -1);
  EXPECT_TRUE(processGroupGone(leaderPid(r.output->stdoutText)));
}

TEST(PythonExecuteRecords, DescriptionSchemaAndArguments) {
  EXPECT_EQ(pythonExecuteDescription().rfind("Execute Python code with `uv run --isolated --no-project`, ", 0), 0u);
  EXPECT_TRUE(pythonExecuteDescription().ends_with("Default timeout: 600s (10 minutes, max 3600)."));

  Json in = record::schemaFor<PythonExecuteInput>();
  EXPECT_EQ(in["required"], Json::array({"code"}));
  EXPECT_EQ(in["properties"]["dependencies"]["type"], "array");
  EXPECT_EQ(in["properties"]["dependencies"]["items"]["type"], "string");
  Json out = record::schemaFor<PythonExecuteOutput>();
  EXPECT_EQ(out["required"], Json::array({"message", "stdout", "stderr", "exit_code", "elapsed"}));
  EXPECT_EQ(pythonExecuteRanges()["timeout_secs"].maximum, 3600.0);

  // A dependency spelled like an option is still passed as the value of its own --with, so three
  // dependencies give three pairs.
  EXPECT_EQ(uvRunArguments("print(1)", {"a b", "--with", "c>=1"}),
            (std::vector<std::string>{"run", "--isolated", "--no-project", "--with", "a b", "--with", "--with",
                                      "--with", "c>=1", "python", "-c", "print(1)"}));
}

TEST(UvInstallGuidance, WindowsTextAndItsPosixCounterpart) {
  // The flag selects the platform's text, so both variants can be compared on whichever host runs
  // the tests.
  EXPECT_EQ(uvInstallGuidance(true),
            "uv is not installed on this system.\n\n"
            "uv is a fast Python package manager required for Python code execution.\n\n"
            "## Installation Options (Windows)\n\n"
            "**Option 1: WinGet (Recommended)**\n```powershell\nwinget install --id=astral-sh.uv -e\n```\n\n"
            "**Option 2: PowerShell Installer**\n```powershell\n"
            "powershell -ExecutionPolicy ByPass -c \"irm https://astral.sh/uv/install.ps1 | iex\"\n```\n\n"
            "After installation, restart your terminal and try again.\n\n"
            "For more information, visit: https://docs.astral.sh/uv/");
  EXPECT_EQ(uvInstallGuidance(false),
            "uv is not installed on this system.\n\n"
            "uv is a fast Python package manager required for Python code execution.\n\n"
            "## Installation Options (macOS and Linux)\n\n"
            "**Option 1: Standalone Installer (Recommended)**\n```sh\n"
            "curl -LsSf https://astral.sh/uv/install.sh | sh\n```\n\n"
            "**Option 2: pipx or your system package manager**\n```sh\npipx install uv\n```\n\n"
            "After installation, restart your terminal and try again.\n\n"
            "For more information, visit: https://docs.astral.sh/uv/");
}

}  // namespace
}  // namespace quenra::exec
