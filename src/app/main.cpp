#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/run.h"
#include "exec/enrich_path.h"
#include "platform/memory.h"
#include "platform/signals.h"
#include "platform/stdio.h"

namespace {

// Ends the process without running static destructors: a reader blocked on standard input may
// still be alive after a signal, and detached worker threads must not see globals torn down.
[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quenra;
  platform::prepareStdio();
  platform::returnLargeBlocksToTheSystem();
  exec::enrichPath();  // before any thread starts: tools such as uv live in user directories
  Context shutdown = platform::installShutdownSignal();

  auto cli = app::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!cli) {
    std::fprintf(stderr, "Error: %s\n", cli.error().text().c_str());
    finish(1);
  }
  if (cli->help) {
    std::fputs(app::usageText().c_str(), stdout);
    finish(0);
  }
  if (cli->version) {
    std::fputs(app::versionLine().c_str(), stdout);
    finish(0);
  }
  auto status = app::run(shutdown, cli->agent);
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().text().c_str());
    finish(1);
  }
  finish(0);
}
