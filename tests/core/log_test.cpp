/*
 * Captures standard error and checks what logLine and logf write there: a 20-character timestamp,
 * the message and a newline. linesOf splits the captured text and hasTimestampPrefix checks the
 * front of a line, after which the tests compare the rest from position 20 on. The second test
 * does this with four threads writing at once.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quenra {
namespace {

// "YYYY/MM/DD HH:MM:SS " in front of the message. Checked by hand: GoogleTest's regular expressions
// on Windows know neither classes nor counted repeats.
bool hasTimestampPrefix(std::string_view line) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  // Also keeps line[i] below within bounds.
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// The final newline adds no empty entry, so the result's size is the number of lines logged.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Log, OneTimestampedLineOnStandardError) {
  testing::internal::CaptureStderr();
  logLine("quenra: started");
  logf("quenra: %d tools, %s", 3, "ok");
  std::string out = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out.ends_with("\n")) << out;
  const std::vector<std::string> lines = linesOf(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_TRUE(hasTimestampPrefix(lines[0])) << lines[0];
  EXPECT_EQ(lines[0].substr(20), "quenra: started");
  EXPECT_TRUE(hasTimestampPrefix(lines[1])) << lines[1];
  EXPECT_EQ(lines[1].substr(20), "quenra: 3 tools, ok");
}

TEST(Log, ConcurrentLinesStayWhole) {
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  // A payload of 300 characters makes torn or interleaved writes show up as a wrong length or
  // content.
  const std::string payload(300, 'x');
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) logf("quenra: %d %s", t, payload.c_str());
    });
  }
  for (auto& th : threads) th.join();
  const std::vector<std::string> lines = linesOf(testing::internal::GetCapturedStderr());
  for (const auto& line : lines) {
    ASSERT_TRUE(hasTimestampPrefix(line)) << line;
    const std::string message = line.substr(20);
    // "quenra: " is 8 characters, then one digit and a space: 10 in front of the payload, 310 in
    // all.
    ASSERT_EQ(message.size(), 10 + payload.size()) << line;
    EXPECT_TRUE(message.starts_with("quenra: ") && message[8] >= '0' && message[8] <= '3' && message[9] == ' ')
        << line;
    EXPECT_EQ(message.substr(10), payload);
  }
  EXPECT_EQ(lines.size(), 200u);
}

}  // namespace
}  // namespace quenra
