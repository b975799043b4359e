// Times shell_execute the way a client uses it: start-up cost of a short command (with and without
// a login shell) and the throughput of a command that floods its output, with the peak memory of
// the whole process (the capture keeps at most about twice its threshold per stream).
//
//   exec_bench [repeat] [megabytes]    (HOME should point to a scratch directory: spill files land there)

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "exec/shell_execute.h"

namespace {

double runSeconds(const std::string& command, bool login) {
  quenra::exec::ShellExecuteInput in;
  in.command = command;
  in.login = login;
  auto begin = std::chrono::steady_clock::now();
  auto r = quenra::exec::shellExecute(quenra::Context::background(), in);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (!r.output || r.error) std::fprintf(stderr, "command failed: %s\n", command.c_str());
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = argc > 1 ? std::atoi(argv[1]) : 50;
  int megabytes = argc > 2 ? std::atoi(argv[2]) : 500;
  for (bool login : {false, true}) {
    std::vector<double> times;
    for (int i = 0; i < repeat; ++i) times.push_back(runSeconds("true", login));
    std::printf("true (login=%s): median %.2f ms over %d runs\n", login ? "true" : "false", median(times) * 1e3,
                repeat);
  }
  std::string flood = "head -c " + std::to_string(megabytes) + "M /dev/zero";
  double s = runSeconds(flood, false);
  std::printf("%d MB of stdout: %.2f s, %.0f MB/s\n", megabytes, s, megabytes / s);
  double plain = 0;
  {
    auto begin = std::chrono::steady_clock::now();
    int rc = std::system((flood + " > /dev/null").c_str());
    plain = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (rc != 0) std::fprintf(stderr, "plain run failed\n");
  }
  std::printf("same command to /dev/null: %.2f s\n", plain);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory: %ld KiB\n", usage.ru_maxrss);
  return 0;
}
