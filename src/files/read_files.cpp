#include "files/read_files.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include "core/base64.h"
#include "core/format.h"
#include "core/path_rules.h"
#include "core/reply_budget.h"
#include "core/utf8.h"
#include "files/file_workers.h"
#include "files/list_dir_common.h"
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
      pieces_.push_back(Piece{cur, end, count_});
      count_ += take;
      if (end >= range.last) break;
      cur = end + 1;
    }
    return count_ < budget;
  }

  bool empty() const { return intervals_.empty(); }
  int64_t highest() const { return intervals_.rbegin()->second; }

  // The selected lines in the order they are shown: each range's new lines, lowest first. A piece
  // starts at the given place of that order.
  struct Piece {
    int64_t first = 0;
    int64_t last = 0;
    int64_t position = 0;
  };
  const std::vector<Piece>& pieces() const { return pieces_; }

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
  std::vector<Piece> pieces_;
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

// What one shown line costs in the reply: once in the structured result, as an array element, and
// once in the file's text item, after a "\n".
size_t lineCost(std::string_view line) { return 2 * jsonStringSize(line).bytes + 1; }

// How far one file's reading goes. Its lines stop once they cost more than the whole reply may hold
// (the result is cut anyway), or once the files before it have used up the reply (none of its lines
// will be shown). Both only save work: the final cut decides what is shown.
struct ReadLimit {
  size_t costCap = std::numeric_limits<size_t>::max();
  const std::atomic<size_t>* firstOverBudget = nullptr;  // index of the first result that does not fit
  size_t index = 0;

  bool abandoned() const { return firstOverBudget != nullptr && index > firstOverBudget->load(); }

  // Set by the reading: what the lines it kept cost, so that they need not be measured again.
  mutable size_t linesCost = 0;
};

FileResult streamTextFile(const Context& ctx, const std::string& path, LineReader& reader, const FileEntry& entry,
                          int64_t lineLimit, const ReadLimit& readLimit) {
  const int64_t firstShown = entry.offset && *entry.offset >= 1 ? *entry.offset : 1;
  int64_t countLimit = entry.limit && *entry.limit >= 1 ? *entry.limit : lineLimit;
  countLimit = std::min(countLimit, kLineLimitCeiling);
  TextContent content;
  bool moreLines = false;
  size_t cost = 0;
  std::string_view line;
  for (int64_t number = 1;; ++number) {
    if (auto err = ctx.err()) return cancelledResult(path, *err);
    auto next = reader.next(line);
    if (next == LineReader::Next::Error) return readingFailed(path, reader);
    if (next == LineReader::Next::End) break;
    if (number < firstShown) continue;
    if (static_cast<int64_t>(content.lines.size()) >= countLimit || cost > readLimit.costCap ||
        (number % 1024 == 0 && readLimit.abandoned())) {
      moreLines = true;
      break;
    }
    content.lines.push_back(formatLine(number, line));
    cost += lineCost(content.lines.back());
  }
  content.lineCount = static_cast<int64_t>(content.lines.size());
  readLimit.linesCost = cost;
  if (firstShown > 1 || moreLines) content.truncation = TruncationInfo{true, std::nullopt, std::nullopt};
  FileResult result;
  result.path = path;
  result.content = std::move(content);
  return result;
}

FileResult readLineRanges(const Context& ctx, const std::string& path, LineReader& reader,
                          const std::vector<std::string>& rangeTexts, const ReadLimit& readLimit) {
  std::vector<LineRange> ranges;
  for (const auto& text : rangeTexts) {
    if (auto range = parseLineRange(text)) ranges.push_back(capRange(*range));
  }
  LineSelection selection;
  for (const auto& range : ranges) {
    if (!selection.add(range, kMaxSelectedLines)) break;
  }
  if (selection.empty()) return failed(path, "validation", "no valid line ranges in " + listText(rangeTexts));

  // Read up to the highest selected line, keeping the selected ones with their place in the output.
  // Once they cost more than the reply may hold, the last of them in output order are dropped: the
  // output can only ever show a first part of its order.
  std::vector<LineSelection::Piece> byLine = selection.pieces();
  std::sort(byLine.begin(), byLine.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto piece = byLine.begin();
  std::vector<std::pair<int64_t, std::string>> kept;  // a heap, the last place in output order on top
  size_t cost = 0;
  int64_t dropFrom = std::numeric_limits<int64_t>::max();  // places from here on are not shown
  bool stopped = false;
  const int64_t highest = selection.highest();
  std::string_view line;
  for (int64_t number = 1; number <= highest; ++number) {
    if (auto err = ctx.err()) return cancelledResult(path, *err);
    if (number % 1024 == 0 && readLimit.abandoned()) {
      stopped = true;
      break;
    }
    auto next = reader.next(line);
    if (next == LineReader::Next::Error) return readingFailed(path, reader);
    if (next == LineReader::Next::End) break;
    while (piece->last < number) ++piece;
    if (piece->first > number) continue;
    const int64_t place = piece->position + (number - piece->first);
    if (place >= dropFrom) continue;
    kept.emplace_back(place, formatLine(number, line));
    std::push_heap(kept.begin(), kept.end());
    cost += lineCost(kept.back().second);
    while (cost > readLimit.costCap) {
      std::pop_heap(kept.begin(), kept.end());
      dropFrom = kept.back().first;
      cost -= lineCost(kept.back().second);
      kept.pop_back();
    }
  }
  std::sort(kept.begin(), kept.end());
  readLimit.linesCost = cost;

  TextContent content;
  content.lines.reserve(kept.size());
  for (auto& [place, text] : kept) content.lines.push_back(std::move(text));
  content.lineCount = static_cast<int64_t>(content.lines.size());
  if (stopped || dropFrom != std::numeric_limits<int64_t>::max()) {
    content.truncation = TruncationInfo{true, std::nullopt, std::nullopt};
  }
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

namespace {

FileResult readEntry(const Context& ctx, const FileEntry& entry, int64_t lineLimit, const ReadLimit& readLimit) {
  const std::string path = expandTilde(entry.path);
  if (auto err = ctx.err()) return cancelledResult(path, *err);
  if (auto err = requireNoNul(path)) return failed(path, "validation", err->message());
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
  if (entry.lineRanges && !entry.lineRanges->empty()) {
    return readLineRanges(ctx, path, reader, *entry.lineRanges, readLimit);
  }
  return streamTextFile(ctx, path, reader, entry, lineLimit, readLimit);
}

// What a result costs in the reply: its structured record and its content items. The keys and
// punctuation around them are covered by a fixed allowance per result.
constexpr size_t kResultOverhead = 160;

size_t textCost(std::string_view text) { return jsonStringSize(text).bytes; }

size_t imageCost(const FileResult& r) { return 2 * textCost(r.image->base64) + 2 * textCost(r.path); }

// linesCost: what the content's lines cost, when already known.
size_t resultCost(const FileResult& r, std::optional<size_t> linesCost = std::nullopt) {
  size_t cost = kResultOverhead + 2 * textCost(r.path);
  if (r.error) cost += 2 * textCost(r.error->message);
  if (r.image) cost += imageCost(r);
  if (r.content && linesCost) {
    cost += *linesCost;
  } else if (r.content) {
    for (const auto& line : r.content->lines) cost += lineCost(line);
  }
  return cost;
}

FileResult imageOverBudget(const FileResult& r, size_t budget) {
  return failed(r.path, "too_large",
                strprintf("image does not fit in one reply (%zu bytes of base64 data, shown twice; the reply "
                          "size limit is %zu bytes): %s",
                          r.image->base64.size(), budget, r.path.c_str()));
}

// Keeps the results' lines and images, in input order, while they fit in the budget; from the first
// that does not fit on, no line or image is shown. True when something was cut.
bool fitToBudget(std::vector<FileResult>& results, size_t budget) {
  size_t used = 0;
  bool full = false;
  for (FileResult& r : results) {
    if (r.image && (full || used + kResultOverhead + imageCost(r) > budget)) {
      r = imageOverBudget(r, replyBudgetBytes());
      full = true;
    }
    if (r.content) {
      auto& lines = r.content->lines;
      used += kResultOverhead + 2 * textCost(r.path);
      size_t keep = 0;
      while (!full && keep < lines.size()) {
        const size_t cost = lineCost(lines[keep]);
        if (used + cost > budget) {
          full = true;
          break;
        }
        used += cost;
        ++keep;
      }
      if (keep < lines.size()) {
        lines.resize(keep);
        r.content->lineCount = static_cast<int64_t>(keep);
        r.content->truncation = TruncationInfo{true, std::nullopt, std::nullopt};
      }
      continue;
    }
    used += resultCost(r);
  }
  return full;
}

// Tracks the results in input order as they come in, to find the first one that no longer fits,
// so that the reads of later files can stop early.
class BudgetWatch {
 public:
  BudgetWatch(size_t count, size_t budget) : costs_(count, kUnknown), budget_(budget) {}

  void finished(size_t index, size_t cost) {
    std::lock_guard<std::mutex> lock(mu_);
    costs_[index] = cost;
    while (next_ < costs_.size() && costs_[next_] != kUnknown) {
      used_ += costs_[next_];
      if (used_ > budget_) {
        firstOverBudget_.store(next_);
        next_ = costs_.size();
        return;
      }
      ++next_;
    }
  }

  const std::atomic<size_t>* firstOverBudget() const { return &firstOverBudget_; }
  // After every result came in: whether they all fit, so that nothing needs cutting.
  bool allFit() const { return firstOverBudget_.load() == std::numeric_limits<size_t>::max(); }

 private:
  static constexpr size_t kUnknown = std::numeric_limits<size_t>::max();
  std::mutex mu_;  // guards costs_, next_ and used_
  std::vector<size_t> costs_;
  size_t next_ = 0;
  size_t used_ = 0;
  const size_t budget_;
  std::atomic<size_t> firstOverBudget_{std::numeric_limits<size_t>::max()};
};

}  // namespace

FileResult readFileEntry(const Context& ctx, const FileEntry& entry, int64_t lineLimit) {
  return readEntry(ctx, entry, lineLimit, ReadLimit{});
}

ToolOutcome<ReadFilesOutput> readFiles(const Context& ctx, const ReadFilesInput& in) {
  return readFiles(ctx, in, structuredOutputBudget());
}

ToolOutcome<ReadFilesOutput> readFiles(const Context& ctx, const ReadFilesInput& in, size_t replyBudget) {
  using Outcome = ToolOutcome<ReadFilesOutput>;
  if (auto err = ctx.err()) return Outcome::failed(*err);
  if (in.files.empty())
    return Outcome::failed(Error::kinded(ErrorKind::Validation, "at least one file must be specified"));
  int64_t lineLimit = kDefaultLineLimit;
  if (in.maxLines) {
    if (*in.maxLines <= 0) return Outcome::failed(Error::kinded(ErrorKind::Validation, "max_lines must be at least 1"));
    lineLimit = std::min(*in.maxLines, kLineLimitCeiling);
  }

  // Up to kParallelReads runs take the entries in order; each writes only its own result slot.
  std::vector<FileResult> results(in.files.size());
  BudgetWatch watch(in.files.size(), replyBudget);
  std::atomic<size_t> nextEntry{0};
  auto work = [&] {
    for (;;) {
      if (ctx.done()) return;
      size_t index = nextEntry.fetch_add(1);
      if (index >= in.files.size()) return;
      ReadLimit limit{replyBudget, watch.firstOverBudget(), index};
      results[index] = readEntry(ctx, in.files[index], lineLimit, limit);
      watch.finished(index, resultCost(results[index], limit.linesCost));
    }
  };
  runWithHelpers(std::min(kParallelReads, in.files.size()) - 1, work);
  if (auto err = ctx.err()) return Outcome::failed(*err);

  const bool cut = !watch.allFit() && fitToBudget(results, replyBudget);
  ReadFilesOutput out;
  int64_t succeeded = 0;
  for (const auto& r : results) {
    if (!r.error) ++succeeded;
  }
  const auto total = static_cast<long long>(results.size());
  out.message = strprintf("Read %lld files: %lld succeeded, %lld failed", total, static_cast<long long>(succeeded),
                          total - static_cast<long long>(succeeded));
  if (cut) out.message += replyBudgetNote();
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
