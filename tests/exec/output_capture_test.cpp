/*
 * Drives OutputCapture through write, result, discard and destruction, and compares the returned
 * text with the spill file under HOME. Up to the threshold the text stays in memory; one byte more
 * puts the whole stream in a file and leaves a marked tail as the text. The first call of result
 * or discard ends the capture: later writes are dropped but still report their full length. A file
 * handed out by result outlives the capture, while a discarded or unfinished capture removes its
 * file.
 */
#include "exec/output_capture.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "exec/test_support.h"

namespace quenra::exec {
namespace {

namespace fs = std::filesystem;
using quenra::testing::ScopedEnv;
using quenra::testing::TempDir;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The error_code overload yields an empty range when the directory is missing, so this also works
// before anything has spilled.
std::vector<std::string> spillFiles(const std::string& home) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home + "/.quenra/output", ec)) out.push_back(e.path().string());
  return out;
}

// Repeats the alphabet, so a tail cut at a slightly wrong offset gives different text; only a
// shift by a multiple of 26 would look the same.
std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// Members are built in declaration order: home must stay above homeEnv, whose initialiser reads
// its path.
class OutputCaptureTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv homeEnv{"HOME", home.path().c_str()};
};

TEST_F(OutputCaptureTest, ExactlyAtTheThresholdStaysInMemory) {
  OutputCapture capture("stdout", 32768);
  std::string data = pattern(32768);
  // Makes 33 writes, 32 of 1000 bytes and one of 768, which add up to exactly 32768. The limit is
  // therefore reached by accumulation, not by one large write.
  for (size_t i = 0; i < data.size(); i += 1000) EXPECT_EQ(capture.write(data.substr(i, 1000)), data.substr(i, 1000).size());
  CaptureResult r = capture.result();
  EXPECT_EQ(r.text, data);
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.savedPath, "");
  EXPECT_TRUE(spillFiles(home.path()).empty());
  EXPECT_FALSE(truncationInfoFor(r).has_value());
}

TEST_F(OutputCaptureTest, OneByteOverSpillsEverything) {
  OutputCapture capture("stdout", 32768);
  std::string data = pattern(32769);
  capture.write(data.substr(0, 20000));
  capture.write(data.substr(20000));
  CaptureResult r = capture.result();
  EXPECT_TRUE(r.truncated);
  // The tail holds the last 32768 of 32769 bytes, so just the first byte is missing from the text,
  // while the file has them all.
  EXPECT_EQ(r.text, "[truncated]...\n" + data.substr(1));
  ASSERT_FALSE(r.savedPath.empty());
  EXPECT_EQ(readFile(r.savedPath), data);

  const std::string dir = home.path() + "/.quenra/output/";
  EXPECT_EQ(r.savedPath.rfind(dir, 0), 0u) << r.savedPath;
  std::string name = r.savedPath.substr(dir.size());
  EXPECT_EQ(name.rfind("stdout_", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".txt");
  // The prefix stdout_ takes 7 characters and .txt takes 4, so the part between them is the name's
  // length minus 11.
  std::string number = name.substr(7, name.size() - 11);
  EXPECT_FALSE(number.empty());
  EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << name;

  struct stat st {};
  ASSERT_EQ(::stat(r.savedPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto info = truncationInfoFor(r);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->truncated);
  EXPECT_EQ(info->savedPath, std::optional<std::string>(r.savedPath));
  EXPECT_FALSE(info->totalCount);
}

TEST_F(OutputCaptureTest, TailStartsOnACharacterBoundary) {
  struct Case {
    std::vector<std::string> writes;
    size_t threshold;
    std::string want;
  };
  const std::string euro = "\xE2\x82\xAC";
  const Case cases[] = {
      // the last 4 bytes begin with the last two bytes of the euro sign
      {{"ab" + euro + "cd"}, 4, "cd"},
      // a tail that begins exactly on the character keeps it
      {{"ab" + euro + "c"}, 4, euro + "c"},
      // the lead byte was written long before; trimming must not lose sight of it
      {{std::string(100, 'a'), euro, "xyz"}, 4, "xyz"},
      {{std::string(100, 'a'), euro.substr(0, 1), euro.substr(1), "xyz"}, 4, "xyz"},
  };
  for (const auto& c : cases) {
    OutputCapture capture("stdout", c.threshold);
    for (const auto& w : c.writes) capture.write(w);
    // In the third row the last four bytes are the final byte of the euro sign and xyz. The stray
    // byte is dropped, so the tail may be shorter than the threshold but does not begin inside a
    // character.
    EXPECT_EQ(capture.result().text, "[truncated]...\n" + c.want);
  }
}

TEST_F(OutputCaptureTest, UnwritableSpillDirectoryStillCuts) {
  // .quenra is a file, so the spill directory cannot be made (even for root).
  std::ofstream(home.path() + "/.quenra") << "not a directory";
  OutputCapture capture("stderr", 10);
  capture.write(pattern(25));
  CaptureResult r = capture.result();
  EXPECT_TRUE(r.truncated);
  // Of 25 bytes the last 10 are kept, so the tail starts at offset 15 even though no file could be
  // written.
  EXPECT_EQ(r.text, "[truncated]...\n" + pattern(25).substr(15));
  EXPECT_EQ(r.savedPath, "");
  auto info = truncationInfoFor(r);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->truncated);
  EXPECT_FALSE(info->savedPath);
}

TEST_F(OutputCaptureTest, UnknownHomeStillCuts) {
  ScopedEnv noHome("HOME", nullptr);
  OutputCapture capture("stdout", 4);
  capture.write("abcdefgh");
  CaptureResult r = capture.result();
  EXPECT_EQ(r.text, "[truncated]...\nefgh");
  EXPECT_EQ(r.savedPath, "");
}

TEST_F(OutputCaptureTest, DiscardDeletesAStartedSpillFile) {
  OutputCapture capture("stdout", 8);
  capture.write(pattern(20));
  // The file is already there before result is called, because the write that crosses the
  // threshold starts the spill.
  ASSERT_EQ(spillFiles(home.path()).size(), 1u);
  capture.discard();
  EXPECT_TRUE(spillFiles(home.path()).empty());
  // Finalised by the discard: the result is empty and writes are dropped.
  EXPECT_EQ(capture.write("more"), 4u);
  EXPECT_TRUE(spillFiles(home.path()).empty());
}

TEST_F(OutputCaptureTest, DestructionDiscardsAnUnfinishedCapture) {
  {
    // The inner scope ends without a call of result, so the destructor alone has to remove the
    // file.
    OutputCapture capture("stdout", 8);
    capture.write(pattern(20));
    ASSERT_EQ(spillFiles(home.path()).size(), 1u);
  }
  EXPECT_TRUE(spillFiles(home.path()).empty());
}

TEST_F(OutputCaptureTest, ResultIsFinalAndSurvivesDiscard) {
  std::string path;
  {
    OutputCapture capture("stdout", 8);
    capture.write(pattern(20));
    CaptureResult first = capture.result();
    path = first.savedPath;
    // The full length is returned although the bytes are dropped, so a caller that checks for
    // short writes sees no error.
    EXPECT_EQ(capture.write("ignored"), 7u);
    capture.discard();
    CaptureResult second = capture.result();
    EXPECT_EQ(second.text, first.text);
    EXPECT_EQ(second.truncated, first.truncated);
    EXPECT_EQ(second.savedPath, first.savedPath);
  }
  ASSERT_FALSE(path.empty());
  // Read after the capture is destroyed: once result has returned the path, neither discard nor
  // the destructor may delete the file.
  EXPECT_EQ(readFile(path), pattern(20));
}

TEST_F(OutputCaptureTest, MemoryStaysBounded) {
  const size_t threshold = 32768;
  OutputCapture capture("stdout", threshold);
  std::string chunk = pattern(64 * 1024);
  size_t maxBuffered = 0;
  for (int i = 0; i < 200; ++i) {
    capture.write(chunk);
    maxBuffered = std::max(maxBuffered, capture.bufferedBytes());
  }
  // The limit is 2 * 32768 + 65536 + 4 = 131076 bytes, against about 13 million written, so
  // buffering the whole stream would fail here. The peak is sampled after each write.
  EXPECT_LT(maxBuffered, 2 * threshold + chunk.size() + 4);
  CaptureResult r = capture.result();
  EXPECT_EQ(fs::file_size(r.savedPath), 200 * chunk.size());
  // The pattern is plain ASCII, so no boundary trimming shortens the tail and its size is exact.
  EXPECT_EQ(r.text.size(), threshold + std::string_view("[truncated]...\n").size());
}

// Each thread writes 1000 lines of 100 bytes made of its own letter, so a torn or mixed write
// shows up as a line with two letters. Returns after all threads are joined.
void writeLines(OutputCapture& capture, int threads) {
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&capture, t] {
      std::string line(99, static_cast<char>('a' + t));
      line += '\n';
      for (int i = 0; i < 1000; ++i) capture.write(line);
    });
  }
  for (auto& w : writers) w.join();
}

TEST_F(OutputCaptureTest, ConcurrentWritersLoseNothing) {
  OutputCapture capture("stdout", 1000);
  writeLines(capture, 4);
  CaptureResult r = capture.result();
  ASSERT_FALSE(r.savedPath.empty());
  std::string saved = readFile(r.savedPath);
  ASSERT_EQ(saved.size(), 400000u);
  // Every write arrives whole.
  for (size_t i = 0; i < saved.size(); i += 100) {
    ASSERT_EQ(saved.substr(i, 100), std::string(99, saved[i]) + "\n") << i;
  }
  // The marker with its newline is 15 bytes long; what follows it must equal the last 1000 bytes
  // of the file, so both saw the writes in the same order.
  EXPECT_EQ(saved.substr(saved.size() - 1000), r.text.substr(15));
}

TEST_F(OutputCaptureTest, ResultWhileWritersRunIsFinal) {
  OutputCapture capture("stdout", 1000);
  std::thread writer([&] { writeLines(capture, 2); });
  // Gives the writers a chance to start, but the timing is not guaranteed: result may come before,
  // during or after the writes, and the checks accept each case.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  CaptureResult early = capture.result();
  writer.join();
  CaptureResult late = capture.result();
  EXPECT_EQ(late.text, early.text);
  EXPECT_EQ(late.savedPath, early.savedPath);
  // If result came before the threshold was crossed there is no file to compare.
  if (!early.savedPath.empty()) {
    std::string saved = readFile(early.savedPath);
    // The file must end where the early result ended; a write accepted after result would move its
    // tail.
    EXPECT_EQ(saved.substr(saved.size() - 1000), early.text.substr(15));
  }
}

}  // namespace
}  // namespace quenra::exec
