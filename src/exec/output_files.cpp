/*
 * Shortens texts that are over a byte limit and keeps the whole text in a spill file, so a caller
 * gets a bounded text and a path. A text over its limit is cut, then passes through saveAndCut,
 * saveToOutputFile, createOutputFile and createNumberedFile; a shorter one touches no file. The
 * clean-up works on the same directory, found through outputDir, and goes only by modification
 * time.
 */
#include "exec/output_files.h"

#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/utf8.h"
#include "platform/path.h"

namespace quenra::exec {

namespace {

uint32_t randomNumber() {
  // Names only need to differ, exclusive creation guarantees it; the mutex keeps one generator.
  static std::mutex mu;
  // Seeded once, on the first call. Each draw changes the generator's state, so it has to happen
  // under the lock.
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return static_cast<uint32_t>(gen());
}

// Takes the whole text and its finished cut. When saving fails the result still says truncated,
// with an empty savedPath, so the caller learns that the rest is lost.
CaptureResult saveAndCut(std::string_view text, std::string_view prefix, std::string cut) {
  CaptureResult r;
  r.text = std::move(cut);
  r.truncated = true;
  r.savedPath = saveToOutputFile(text, prefix, "txt");
  return r;
}

}  // namespace

std::string outputDir() {
  std::string home = platform::homeDir();
  if (home.empty()) return "";
  return platform::joinPath(platform::joinPath(home, ".quenra"), "output");
}

Result<platform::OutputFile> createNumberedFile(const std::string& dir, std::string_view pattern) {
  const size_t star = pattern.find('*');
  constexpr int kAttempts = 10000;
  for (int i = 0;; ++i) {
    std::string name(pattern);
    if (star != std::string_view::npos) name.replace(star, 1, std::to_string(randomNumber()));
    bool exists = false;
    auto file = platform::OutputFile::createExclusive(platform::joinPath(dir, name), &exists);
    // Another round makes sense only when the name was taken and a new number can change it. A
    // pattern without "*" would give the same name again, and other errors would repeat, so both
    // return at once. After 10000 taken names the last failure is returned.
    if (file || !exists || star == std::string_view::npos || i + 1 >= kAttempts) return file;
  }
}

Result<platform::OutputFile> createOutputFile(std::string_view prefix, std::string_view extension) {
  std::string dir = outputDir();
  if (dir.empty()) return fail(Error::plain("home directory is unknown"));
  if (auto made = platform::createDirectories(dir); !made) return fail(made.error());
  // For "python_stdout" and "txt" the pattern is "python_stdout_*.txt". Only the first "*" is
  // replaced, so the prefix must not contain one.
  return createNumberedFile(dir, std::string(prefix) + "_*." + std::string(extension));
}

std::string saveToOutputFile(std::string_view content, std::string_view prefix, std::string_view extension) {
  auto file = createOutputFile(prefix, extension);
  if (!file) return "";
  std::string path = file->path();
  // The path is handed out only after write, sync and close have all succeeded; the first failure
  // skips the rest and leads to deletion.
  if (file->write(content) && file->sync() && file->close()) return path;
  file->close();
  platform::removeFile(path);
  return "";
}

std::pair<std::string, bool> truncateToTail(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return {std::string(text), false};
  // The marker comes on top of the kept bytes, so the result can be longer than maxBytes.
  std::string out(kTailMarker);
  out += text.substr(utf8::tailStart(text, maxBytes));
  return {std::move(out), true};
}

std::pair<std::string, bool> truncateToHead(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return {std::string(text), false};
  std::string out(text.substr(0, utf8::headCut(text, maxBytes)));
  out += kHeadMarker;
  return {std::move(out), true};
}

CaptureResult processLargeOutput(std::string_view text, std::string_view prefix, size_t maxBytes) {
  // The limit is inclusive: a text of exactly maxBytes comes back whole and unsaved.
  if (text.size() <= maxBytes) return {std::string(text), false, ""};
  return saveAndCut(text, prefix, truncateToTail(text, maxBytes).first);
}

CaptureResult processLargeOutputHead(std::string_view text, std::string_view prefix, size_t maxBytes) {
  if (text.size() <= maxBytes) return {std::string(text), false, ""};
  return saveAndCut(text, prefix, truncateToHead(text, maxBytes).first);
}

CaptureResult processLargeOutputHeadTail(std::string_view text, std::string_view prefix, size_t headBytes,
                                         size_t tailBytes) {
  // When head and tail together cover the text, cutting would repeat bytes or drop none. With 60
  // and 40, a text of 100 bytes stays whole and one of 101 is cut.
  if (headBytes + tailBytes >= text.size()) return {std::string(text), false, ""};
  std::string cut(text.substr(0, utf8::headCut(text, headBytes)));
  cut += kMiddleMarker;
  cut += text.substr(utf8::tailStart(text, tailBytes));
  return saveAndCut(text, prefix, std::move(cut));
}

Result<int> cleanupOutputDir(std::chrono::system_clock::duration maxAge) {
  namespace fs = std::filesystem;
  std::string dir = outputDir();
  if (dir.empty()) return fail(Error::plain("home directory is unknown"));
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return 0;
    return fail(Error::plain("open " + dir + ": " + ec.message()));
  }
  // Taken from the file clock, because last_write_time returns that clock's time points, which do
  // not compare with system_clock ones.
  const auto cutoff = fs::file_time_type::clock::now() - maxAge;
  int removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failed step ends the walk, but the files removed so far still count as a success.
    if (ec) break;
    const fs::directory_entry& entry = *it;
    // Kept apart from ec, so that one unreadable entry is skipped without ending the walk.
    std::error_code entryEc;
    if (entry.is_directory(entryEc) || entryEc) continue;
    auto modified = entry.last_write_time(entryEc);
    if (entryEc || !(modified < cutoff)) continue;
    // remove returns false for a file that is already gone, so one deleted meanwhile by another
    // process is not counted.
    if (fs::remove(entry.path(), entryEc) && !entryEc) ++removed;
  }
  return removed;
}

void startOutputCleanup() {
  try {
    std::thread([] {
      auto removed = cleanupOutputDir(std::chrono::hours(24 * 7));
      if (removed && *removed > 0) {
        logf("quenra: removed %d expired spill file(s) from ~/.quenra/output", *removed);
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread for it: the old files wait for the next start, like any other clean-up failure.
  }
}

// GCC 12 with the sanitizers wrongly reports the optional path inside the record as possibly
// uninitialised when the record is destroyed.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::optional<TruncationInfo> truncationInfoFor(const CaptureResult& result) {
  if (!result.truncated && result.savedPath.empty()) return std::nullopt;
  TruncationInfo info;
  info.truncated = result.truncated;
  // An empty path stays unset in the record, which tells a cut text that could not be saved from
  // one that was.
  if (!result.savedPath.empty()) info.savedPath = result.savedPath;
  return info;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace quenra::exec
