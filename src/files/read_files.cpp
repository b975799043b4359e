#include "files/read_files.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <system_error>
#include <thread>

#include "core/base64.h"
#include "core/format.h"
#include "core/path_rules.h"
#include "core/utf8.h"
#include "files/paths.h"
#include "platform/fs.h"

namespace quenra::files {

const std::string_view kReadFilesDescription =
    "Read one or more text and source code files with line-numbered output. Supports full-file, line-range, and "
    "offset/limit modes. Binary files are detected and skipped; supported images up to 5MB are returned as base64. "
    "Returns per-file results in `results`, each with `content` (text) or `image` on success, or a per-file "
    "`error` (code + message) on failure, so inspect each result rather than assuming every read succeeded. Text "
    "shortened by the line limit reports overflow in that file's `content.truncation`. For rich documents (PDF, "
    "Office, HTML, etc.), use `read_document` instead.";

const RangeMap& readFilesRanges() {
  static const RangeMap ranges = {
      {"max_lines", RangeSpec{1, static_cast<double>(kLineLimitCeiling), std::nullopt, std::nullopt}},
      {"files", RangeSpec{std::nullopt, std::nullopt, 1, std::nullopt}},
  };
  return ranges;
}

namespace {

constexpr size_t kReadBufferBytes = 64 * 1024;

FileResult failed(std::string path, std::string code, std::string message) {
  FileResult result;
  result.path = std::move(path);
  result.error = ItemError{std::move(code), std::move(message)};
  return result;
}

// Lines of a file through one 64 KiB buffer. A line ends at "\n", a "\r" right before it is dropped,
// and only the first kStoredLineBytes bytes of a line are kept; the rest is read and discarded.
class LineReader {
 public:
  enum class Next { Line, End, Error };

  explicit LineReader(platform::ReadOnlyFile& file) : file_(file), buffer_(kReadBufferBytes) {}

  Next next(std::string_view& line) {
    long_.clear();
    bool started = false;
    bool usingBuffer = true;  // the line so far lies inside buffer_ at [lineStart, pos_)
    size_t lineStart = pos_;
    size_t total = 0;
    char last = 0;
    bool endedWithNewline = false;
    for (;;) {
      if (pos_ == length_) {
        if (usingBuffer && started) {
          // The line continues past the buffer: keep what we have before refilling.
          long_.assign(buffer_.data() + lineStart, std::min(total, kStoredLineBytes + 1));
          usingBuffer = false;
        }
        auto got = file_.read(buffer_.data(), buffer_.size());
        if (!got) {
          error_ = got.error();
          return Next::Error;
        }
        pos_ = 0;
        length_ = *got;
        lineStart = 0;
        if (length_ == 0) {
          if (!started) return Next::End;
          break;  // a last line without a newline
        }
      }
      started = true;
      const char* begin = buffer_.data() + pos_;
      const void* found = std::memchr(begin, '\n', length_ - pos_);
      size_t chunk = found ? static_cast<size_t>(static_cast<const char*>(found) - begin) : length_ - pos_;
      if (chunk > 0) last = begin[chunk - 1];
      if (!usingBuffer && long_.size() <= kStoredLineBytes) {
        long_.append(begin, std::min(chunk, kStoredLineBytes + 1 - long_.size()));
      }
      total += chunk;
      if (found) {
        pos_ += chunk + 1;
        endedWithNewline = true;
        break;
      }
      pos_ = length_;
    }
    size_t logical = total;
    if (endedWithNewline && total > 0 && last == '\r') --logical;
    size_t kept = std::min(logical, kStoredLineBytes);
    line = usingBuffer ? std::string_view(buffer_.data() + lineStart, kept) : std::string_view(long_.data(), kept);
    return Next::Line;
  }

  const platform::FsError& error() const { return error_; }

 private:
  platform::ReadOnlyFile& file_;
  std::vector<char> buffer_;
  size_t pos_ = 0;
  size_t length_ = 0;
  std::string long_;
  platform::FsError error_;
};

std::string formatLine(int64_t number, std::string_view text) {
  std::string out;
  out.reserve(24 + std::min(text.size(), kShownLineChars * 4));
  out += 'L';
  out += std::to_string(number);
  out += ": ";
  if (text.size() <= kShownLineChars || utf8::runeCount(text) <= kShownLineChars) {
    out += text;
    return out;
  }
  out += utf8::toValid(text.substr(0, utf8::prefixBytesForRunes(text, kShownLineChars - 3)));
  out += "...";
  return out;
}

// A decimal integer with an optional "+", in the signed 64-bit range.
std::optional<int64_t> parseDecimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

LineRange capRange(LineRange range) {
  if (range.last - range.first >= kMaxLinesPerRange) range.last = range.first + kMaxLinesPerRange - 1;
  return range;
}

// The distinct selected lines as disjoint, non-adjacent intervals (first line to last line).
class LineSelection {
 public:
  // Adds the range's lines that are not selected yet, lowest first, until `budget` lines are
  // selected in all; false once the budget is used up.
  bool add(LineRange range, int64_t budget) {
    int64_t cur = range.first;
    while (cur <= range.last && count_ < budget) {
      auto next = intervals_.upper_bound(cur);
      if (next != intervals_.begin()) {
        auto prev = std::prev(next);
        if (prev->second >= cur) {
          if (prev->second >= range.last) break;
          cur = prev->second + 1;
          continue;
        }
      }
      int64_t gapEnd = next == intervals_.end() ? range.last : std::min(range.last, next->first - 1);
      int64_t take = std::min(gapEnd - cur + 1, budget - count_);
      const int64_t end = cur + (take - 1);  // never past range.last, so it cannot overflow
      insert(cur, end);
      count_ += take;
      if (end >= range.last) break;
      cur = end + 1;
    }
    return count_ < budget;
  }

  bool empty() const { return intervals_.empty(); }
  int64_t highest() const { return intervals_.rbegin()->second; }
  const std::map<int64_t, int64_t>& intervals() const { return intervals_; }

 private:
  void insert(int64_t first, int64_t last) {
    auto it = intervals_.emplace(first, last).first;
    if (it != intervals_.begin()) {
      auto prev = std::prev(it);
      if (prev->second + 1 == first) {
        prev->second = last;
        intervals_.erase(it);
        it = prev;
      }
    }
    auto next = std::next(it);
    if (next != intervals_.end() && it->second + 1 == next->first) {
      it->second = next->second;
      intervals_.erase(next);
    }
  }

  std::map<int64_t, int64_t> intervals_;
  int64_t count_ = 0;
};

std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += "]";
  return out;
}

FileResult readingFailed(const std::string& path, const LineReader& reader) {
  return failed(path, "io", "error reading file: " + path + ": " + reader.error().text);
}

FileResult cancelledResult(const std::string& path, const Error& err) { return failed(path, "io", err.text()); }

FileResult streamTextFile(const Context& ctx, const std::string& path, LineReader& reader, const FileEntry& entry,
                          int64_t lineLimit) {
  const int64_t firstShown = entry.offset && *entry.offset >= 1 ? *entry.offset : 1;
  int64_t countLimit = entry.limit && *entry.limit >= 1 ? *entry.limit : lineLimit;
  countLimit = std::min(countLimit, kLineLimitCeiling);
  TextContent content;
  bool moreLines = false;
  std::string_view line;
  for (int64_t number = 1;; ++number) {
    if (auto err = ctx.err()) return cancelledResult(path, *err);
    auto next = reader.next(line);
    if (next == LineReader::Next::Error) return readingFailed(path, reader);
    if (next == LineReader::Next::End) break;
    if (number < firstShown) continue;
    if (static_cast<int64_t>(content.lines.size()) >= countLimit) {
      moreLines = true;
      break;
    }
    content.lines.push_back(formatLine(number, line));
  }
  content.lineCount = static_cast<int64_t>(content.lines.size());
  if (firstShown > 1 || moreLines) content.truncation = TruncationInfo{true, std::nullopt, std::nullopt};
  FileResult result;
  result.path = path;
  result.content = std::move(content);
  return result;
}

FileResult readLineRanges(const Context& ctx, const std::string& path, LineReader& reader,
                          const std::vector<std::string>& rangeTexts) {
  std::vector<LineRange> ranges;
  for (const auto& text : rangeTexts) {
    if (auto range = parseLineRange(text)) ranges.push_back(capRange(*range));
  }
  LineSelection selection;
  for (const auto& range : ranges) {
    if (!selection.add(range, kMaxSelectedLines)) break;
  }
  if (selection.empty()) return failed(path, "validation", "no valid line ranges in " + listText(rangeTexts));

  // Read up to the highest selected line, keeping the selected ones in ascending order.
  std::vector<std::pair<int64_t, std::string>> kept;
  auto interval = selection.intervals().begin();
  const int64_t highest = selection.highest();
  std::string_view line;
  for (int64_t number = 1; number <= highest; ++number) {
    if (auto err = ctx.err()) return cancelledResult(path, *err);
    auto next = reader.next(line);
    if (next == LineReader::Next::Error) return readingFailed(path, reader);
    if (next == LineReader::Next::End) break;
    while (interval->second < number) ++interval;
    if (interval->first <= number) kept.emplace_back(number, formatLine(number, line));
  }

  // Output in the order of the ranges as given; each kept line once. `nextUnshown` skips lines
  // already shown so that overlapping ranges cost no more than their new lines.
  std::vector<size_t> nextUnshown(kept.size() + 1);
  for (size_t i = 0; i <= kept.size(); ++i) nextUnshown[i] = i;
  auto find = [&](size_t i) {
    size_t root = i;
    while (nextUnshown[root] != root) root = nextUnshown[root];
    while (nextUnshown[i] != root) {
      size_t up = nextUnshown[i];
      nextUnshown[i] = root;
      i = up;
    }
    return root;
  };
  TextContent content;
  for (const auto& range : ranges) {
    auto start = std::lower_bound(kept.begin(), kept.end(), range.first,
                                  [](const auto& k, int64_t number) { return k.first < number; });
    for (size_t i = find(static_cast<size_t>(start - kept.begin())); i < kept.size() && kept[i].first <= range.last;
         i = find(i + 1)) {
      content.lines.push_back(std::move(kept[i].second));
      nextUnshown[i] = i + 1;
      if (static_cast<int64_t>(content.lines.size()) >= kMaxSelectedLines) break;
    }
    if (static_cast<int64_t>(content.lines.size()) >= kMaxSelectedLines) break;
  }
  content.lineCount = static_cast<int64_t>(content.lines.size());
  FileResult result;
  result.path = path;
  result.content = std::move(content);
  return result;
}

FileResult readImageFile(const std::string& path, std::string_view mimeType, int64_t size) {
  if (size > kImageSizeCap) {
    return failed(path, "too_large",
                  strprintf("image file too large (%lld bytes, max %lld bytes): %s", static_cast<long long>(size),
                            static_cast<long long>(kImageSizeCap), path.c_str()));
  }
  auto file = platform::ReadOnlyFile::open(path);
  if (!file) return failed(path, "io", "cannot read image: " + path + ": " + file.error().text);
  std::string data;
  data.resize(static_cast<size_t>(kImageSizeCap) + 1);
  size_t filled = 0;
  while (filled < data.size()) {
    auto got = file->read(data.data() + filled, data.size() - filled);
    if (!got) return failed(path, "io", "cannot read image: " + path + ": " + got.error().text);
    if (*got == 0) break;
    filled += *got;
  }
  if (filled > static_cast<size_t>(kImageSizeCap)) {
    // It grew past the cap since the status query.
    return failed(path, "too_large",
                  strprintf("image file too large (%lld bytes, max %lld bytes): %s", static_cast<long long>(size),
                            static_cast<long long>(kImageSizeCap), path.c_str()));
  }
  data.resize(filled);
  FileResult result;
  result.path = path;
  result.image = ImageContent{std::string(mimeType), base64::encode(data), size};
  return result;
}

}  // namespace

std::optional<LineRange> parseLineRange(std::string_view text) {
  text = trimSpace(text);
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    auto line = parseDecimal(text);
    if (!line || *line < 1) return std::nullopt;
    return LineRange{*line, *line};
  }
  auto first = parseDecimal(trimSpace(text.substr(0, dash)));
  auto last = parseDecimal(trimSpace(text.substr(dash + 1)));
  if (!first || !last || *first < 1 || *last < *first) return std::nullopt;
  return LineRange{*first, *last};
}

FileResult readFileEntry(const Context& ctx, const FileEntry& entry, int64_t lineLimit) {
  const std::string path = expandTilde(entry.path);
  if (auto err = ctx.err()) return cancelledResult(path, *err);
  if (!isAbsolutePath(path)) return failed(path, "validation", "path must be absolute: " + path);

  auto stat = platform::statPath(path);
  if (!stat) {
    switch (stat.error().kind) {
      case platform::FsErrorKind::PermissionDenied:
        return failed(path, "permission", "permission denied: " + path + ": " + stat.error().text);
      case platform::FsErrorKind::NotFound:
        return failed(path, "not_found", "file not found: " + path);
      case platform::FsErrorKind::Other:
        return failed(path, "io", "cannot access file: " + path + ": " + stat.error().text);
    }
  }
  if (stat->type == platform::EntryType::Directory) {
    return failed(path, "validation", "path is a directory, not a file: " + path);
  }
  if (std::string_view mime = imageMIMEType(path); !mime.empty()) return readImageFile(path, mime, stat->size);

  auto file = platform::ReadOnlyFile::open(path);
  if (!file) {
    if (file.error().kind == platform::FsErrorKind::PermissionDenied) {
      return failed(path, "permission", "permission denied: " + path + ": " + file.error().text);
    }
    return failed(path, "io", "cannot open file: " + path + ": " + file.error().text);
  }
  char probe[kBinaryProbeBytes];
  auto got = file->read(probe, sizeof probe);
  if (!got) return failed(path, "io", "cannot read file: " + path + ": " + got.error().text);
  if (std::memchr(probe, '\0', *got) != nullptr) {
    return failed(path, "binary", "file is binary and cannot be read as text: " + path);
  }
  if (auto rewound = file->rewind(); !rewound) {
    return failed(path, "io", "cannot seek file: " + path + ": " + rewound.error().text);
  }
  LineReader reader(*file);
  if (entry.lineRanges && !entry.lineRanges->empty()) return readLineRanges(ctx, path, reader, *entry.lineRanges);
  return streamTextFile(ctx, path, reader, entry, lineLimit);
}

ToolOutcome<ReadFilesOutput> readFiles(const Context& ctx, const ReadFilesInput& in) {
  using Outcome = ToolOutcome<ReadFilesOutput>;
  if (auto err = ctx.err()) return Outcome::failed(*err);
  if (in.files.empty())
    return Outcome::failed(Error::kinded(ErrorKind::Validation, "at least one file must be specified"));
  int64_t lineLimit = kDefaultLineLimit;
  if (in.maxLines) {
    if (*in.maxLines <= 0) return Outcome::failed(Error::kinded(ErrorKind::Validation, "max_lines must be at least 1"));
    lineLimit = std::min(*in.maxLines, kLineLimitCeiling);
  }

  // Up to kParallelReads workers take the entries in order; each writes only its own result slot.
  std::vector<FileResult> results(in.files.size());
  std::atomic<size_t> nextEntry{0};
  auto work = [&] {
    for (;;) {
      if (ctx.done()) return;
      size_t index = nextEntry.fetch_add(1);
      if (index >= in.files.size()) return;
      results[index] = readFileEntry(ctx, in.files[index], lineLimit);
    }
  };
  const size_t workerCount = std::min(kParallelReads, in.files.size());
  if (workerCount == 1) {
    work();
  } else {
    std::vector<std::thread> workers;
    workers.reserve(workerCount);
    try {
      for (size_t i = 0; i < workerCount; ++i) workers.emplace_back(work);
    } catch (const std::system_error&) {
      if (workers.empty()) work();  // out of threads: the entries are still read, one after another
    }
    for (auto& worker : workers) worker.join();
  }
  if (auto err = ctx.err()) return Outcome::failed(*err);

  ReadFilesOutput out;
  int64_t succeeded = 0;
  for (const auto& r : results) {
    if (!r.error) ++succeeded;
  }
  const auto total = static_cast<long long>(results.size());
  out.message = strprintf("Read %lld files: %lld succeeded, %lld failed", total, static_cast<long long>(succeeded),
                          total - static_cast<long long>(succeeded));
  out.results = std::move(results);
  return Outcome::ok(std::move(out));
}

Json buildReadFilesContent(const ReadFilesOutput& output) {
  Json items = Json::array();
  auto text = [&](std::string value) { items.push_back(Json{{"type", "text"}, {"text", std::move(value)}}); };
  for (const auto& r : output.results) {
    if (r.error) {
      text("[Error] " + r.path + ": " + r.error->message);
    } else if (r.image) {
      size_t badOffset = 0;
      if (!base64::decode(r.image->base64, &badOffset)) {
        text("[Error] " + r.path + ": failed to decode image: illegal base64 data at input byte " +
             std::to_string(badOffset));
        continue;
      }
      text("Image: " + r.path);
      items.push_back(Json{{"type", "image"}, {"data", r.image->base64}, {"mimeType", r.image->contentType}});
    } else if (r.content) {
      std::string body = "--- " + r.path + " ---\n";
      for (size_t i = 0; i < r.content->lines.size(); ++i) {
        if (i > 0) body += '\n';
        body += r.content->lines[i];
      }
      text(std::move(body));
    }
  }
  return items;
}

}  // namespace quenra::files
