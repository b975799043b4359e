#include "core/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quenra {
namespace {

TEST(Log, OneTimestampedLineOnStandardError) {
  testing::internal::CaptureStderr();
  logLine("quenra: started");
  logf("quenra: %d tools, %s", 3, "ok");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} quenra: started\n"
                                         "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} quenra: 3 tools, ok\n"));
}

TEST(Log, ConcurrentLinesStayWhole) {
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  const std::string payload(300, 'x');
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) logf("quenra: %d %s", t, payload.c_str());
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(testing::internal::GetCapturedStderr());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_THAT(line, testing::MatchesRegex(".{19} quenra: [0-3] x{300}"));
  }
  EXPECT_EQ(count, 200);
}

}  // namespace
}  // namespace quenra
