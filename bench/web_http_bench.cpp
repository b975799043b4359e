// The HTTP side of web_search without the MCP round trip: the shared HTTP client posting the same
// request, and the whole web_search handler (request, answer decoding, rendering), each timed over
// many sequential calls on one kept connection to the local fake. With the fake's control URL it
// also times how long a cancelled transfer takes to end.
//
//   web_http_bench BASE_URL API_KEY [CALLS [CONTROL_URL]]
// The binary must come from a build with the tests, whose handler reads QUENRA_TEST_WEB_SEARCH_BASE_URL.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "web/web_search.h"

using namespace quenra;

namespace {

double medianMicros(int calls, const std::function<bool()>& once) {
  for (int i = 0; i < calls / 10; ++i) once();  // warm-up
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    auto begin = std::chrono::steady_clock::now();
    if (!once()) {
      std::fprintf(stderr, "web_http_bench: a call failed\n");
      std::exit(1);
    }
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// From cancel() to the return of a transfer that is waiting for an answer that never comes.
std::pair<double, double> cancelLatencyMicros(net::HttpClient& client, const net::HttpRequest& request,
                                              const std::string& control, int trials) {
  net::HttpRequest stall{"POST", control + "/script", {}, std::string(R"({"path":"/search","reply":{"stall_before_head":true}})"),
                         std::nullopt, std::nullopt};
  std::vector<double> samples;
  for (int i = 0; i < trials; ++i) {
    auto scripted = client.fetch(Context::background(), stall, [](int) { return net::BodyLimits{4096, 0}; });
    if (!scripted || scripted->head.status != 200) {
      std::fprintf(stderr, "web_http_bench: cannot script the fake\n");
      std::exit(1);
    }
    Context ctx = Context::background().withCancel();
    std::chrono::steady_clock::time_point cancelled;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      cancelled = std::chrono::steady_clock::now();
      ctx.cancel();
    });
    auto r = client.fetch(ctx, request, [](int) { return net::BodyLimits{4096, 0}; });
    auto ended = std::chrono::steady_clock::now();
    canceller.join();
    if (r) {
      std::fprintf(stderr, "web_http_bench: the stalled request was answered\n");
      std::exit(1);
    }
    samples.push_back(std::chrono::duration<double, std::micro>(ended - cancelled).count());
  }
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples.back()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: web_http_bench BASE_URL API_KEY [CALLS]\n");
    return 2;
  }
  const std::string base = argv[1];
  const std::string key = argv[2];
  const int calls = argc > 3 ? std::atoi(argv[3]) : 1000;
  ::setenv("QUENRA_TEST_WEB_SEARCH_BASE_URL", base.c_str(), 1);

  net::HttpClient client;
  net::HttpRequest request{"POST",
                           base + "/search",
                           {{"Content-Type", "application/json"}, {"Accept", "application/json"},
                            {"Authorization", "Bearer " + key}},
                           std::string(R"({"query":"bench","max_results":5})"),
                           std::nullopt,
                           std::nullopt};
  double fetch = medianMicros(calls, [&] {
    auto r = client.fetch(Context::background(), request, [](int) { return net::BodyLimits{64u << 20, 256u << 10}; });
    return r && r->head.status == 200;
  });

  web::WebSearchInput in;
  in.query = "bench";
  in.maxResults = 5;
  double handler = medianMicros(calls, [&] { return web::webSearch(Context::background(), in, key).output.has_value(); });

  std::printf("%-44s median %6.0f µs\n", "HttpClient::fetch (same request)", fetch);
  std::printf("%-44s median %6.0f µs\n", "web_search handler (request to record)", handler);
  if (argc > 4) {
    auto [median, worst] = cancelLatencyMicros(client, request, argv[4], 20);
    std::printf("%-44s median %6.0f µs, worst %6.0f µs (20 trials)\n", "cancel() to the end of a waiting transfer",
                median, worst);
  }
  return 0;
}
