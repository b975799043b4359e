// The in-process cost of one Redis round trip: the client's command(), and the whole redis_execute
// handler (parsing, pool, command, conversion, the reply-budget check), each N times in a row.
//   redis_client_bench REDIS_URL [N]     e.g. redis://default:pw@127.0.0.1:56379/0
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/dsn.h"
#include "redis/pool.h"
#include "redis/redis_execute.h"

using namespace quenra;

// Runs fn n/10 times untimed, so that first-call costs stay out of the figure, then divides the
// wall time of n further calls by n. With n = 10000 that is 1000 warm-up calls, and a timed part
// of 0.5 s gives 500000 / 10000 = 50 µs. Below 10 the integer division leaves no warm-up.
template <class Fn>
double meanMicros(int n, Fn fn) {
  for (int i = 0; i < n / 10; ++i) fn();  // warm-up
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) fn();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: redis_client_bench REDIS_URL [N]\n");
    return 2;
  }
  const int n = argc > 2 ? std::atoi(argv[2]) : 10000;
  // The name added here must match the "bench" that keys the map entry below and that the pool and
  // the handler are asked for.
  auto entry = config::parseRedisDSN(std::string(argv[1]) + "?name=bench");
  if (!entry) {
    std::fprintf(stderr, "%s\n", entry.error().c_str());
    return 2;
  }
  config::Config cfg;
  cfg.redisInstances["bench"] = *entry;
  redis::RedisPool pool;
  auto client = pool.get(Context::background(), cfg, "bench");
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().text().c_str());
    return 1;
  }
  // The process id keeps simultaneous runs on one machine from sharing a key, which each run
  // deletes at its end.
  const std::string key = "app:bench:client:" + std::to_string(::getpid());
  (void)(*client)->command(Context::background(), {"SET", key, "vvv"});

  // One failed call in either loop, warm-up included, sets this for good and makes the exit status
  // 1, but the timing carries on.
  bool failed = false;
  const double get = meanMicros(n, [&] {
    failed |= !(*client)->command(Context::background().withTimeout(std::chrono::seconds(30)), {"GET", key});
  });
  const double tool = meanMicros(n, [&] {
    failed |=
        redis::redisExecute(Context::background(), cfg, pool, {"bench", "GET " + key, std::nullopt}).error.has_value();
  });
  (void)(*client)->command(Context::background(), {"DEL", key});
  std::printf("client GET %.1f us, redis_execute GET handler %.1f us (mean of %d)\n", get, tool, n);
  return failed ? 1 : 0;
}
