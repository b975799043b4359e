#include "platform/signals.h"

#include <gtest/gtest.h>

#include <string>

#include "windows_test_support.h"

namespace quenra::platform {
namespace {

using namespace windows_test;

// The exit status of a process that the system ended because of a console event.
constexpr int64_t kControlCExit = 0xC000013A;

struct EventRun {
  int64_t exitCode = -1;
  std::string out;
};

// The helper installs the shutdown signal, has the system's dispatch routine deliver the events,
// and runs a clean shutdown that takes a moment.
EventRun deliver(std::vector<std::string> events) {
  events.insert(events.begin(), "console-event");
  ProcessOptions options;
  options.argv = childArgv(events);
  Collected collected;
  collected.attach(options);
  auto process = Process::start(std::move(options));
  EXPECT_TRUE(process) << process.error().text();
  if (!process) return {};
  ProcessExit exit = (*process)->wait();
  return {exit.exitCode, collected.stdoutText()};
}

TEST(WindowsShutdownSignal, EveryShutdownEventGetsTheCleanShutdown) {
  // The close, log-off and shut-down events end the process as soon as the handler returns: the
  // handler must hold on until the clean shutdown has ended the process itself.
  struct Case {
    const char* name;
    DWORD event;
  };
  const Case cases[] = {
      {"Ctrl-C", CTRL_C_EVENT},         {"Ctrl-Break", CTRL_BREAK_EVENT},       {"close", CTRL_CLOSE_EVENT},
      {"log-off", CTRL_LOGOFF_EVENT}, {"shut-down", CTRL_SHUTDOWN_EVENT},
  };
  for (const auto& c : cases) {
    EventRun run = deliver({std::to_string(c.event)});
    EXPECT_EQ(run.out, "shutdown requested\nclean shutdown done\n") << c.name;
    EXPECT_EQ(run.exitCode, 0) << c.name;
  }
}

TEST(WindowsShutdownSignal, ASecondCtrlCEndsTheProcessAtOnce) {
  EventRun run = deliver({std::to_string(CTRL_C_EVENT), std::to_string(CTRL_C_EVENT)});
  EXPECT_EQ(run.out, "shutdown requested\n") << "the clean shutdown must not get to its end";
  // wine's default handler ends the process with status 0.
  if (!underWine()) {
    EXPECT_EQ(run.exitCode, kControlCExit);
  }
}

// The same through the console itself: the helper has a console of its own (no window) and sends
// Ctrl-Break to every process attached to it.
TEST(WindowsShutdownSignal, CtrlBreakThroughTheConsole) {
  QUENRA_SKIP_UNDER_WINE("cannot send console events (GenerateConsoleCtrlEvent fails)");
  EventRun run = deliver({"console"});
  EXPECT_EQ(run.out, "shutdown requested\nclean shutdown done\n");
  EXPECT_EQ(run.exitCode, 0);
}

}  // namespace
}  // namespace quenra::platform
