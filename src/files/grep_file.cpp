#include "files/grep_file.h"

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>

#include "core/format.h"
#include "platform/fs.h"

namespace quenra::files {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// True when some flag group such as "(?-m)" or "(?i-m:" turns multi-line mode off again. Read
// loosely (escapes are not parsed), so it may say yes for a pattern that does not do it; that only
// costs speed.
bool clearsMultiLine(std::string_view pattern) {
  for (size_t at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 2)) {
    bool negating = false;
    for (size_t i = at + 2; i < pattern.size() && pattern[i] != ')' && pattern[i] != ':'; ++i) {
      if (pattern[i] == '-') negating = true;
      if (pattern[i] == 'm' && negating) return true;
    }
  }
  return false;
}

// True when some flag group such as "(?i)" or "(?si:" may switch case folding on. Read loosely, like
// clearsMultiLine.
bool mayIgnoreCase(std::string_view pattern) {
  for (size_t at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 2)) {
    for (size_t i = at + 2; i < pattern.size() && pattern[i] != ')' && pattern[i] != ':'; ++i) {
      if (pattern[i] == 'i') return true;
    }
  }
  return false;
}

// A pattern without any character that means something to RE2 matches exactly its own text.
bool isPlainLiteral(std::string_view pattern) {
  return !pattern.empty() && pattern.find_first_of("\\.+*?()|[]{}^$") == std::string_view::npos;
}

// Atoms shorter than this are left out of the prefilter (the expression then counts as one without
// required literals where it needed them): short literals are found too often to save anything.
constexpr int kMinLiteralBytes = 3;

// The required literals of the expression, or none when some match may hold none of them.
std::vector<std::string> requiredLiterals(std::string_view pattern, const re2::RE2::Options& options) {
  re2::FilteredRE2 filter(kMinLiteralBytes);
  int id = 0;
  if (filter.Add(re2::StringPiece(pattern.data(), pattern.size()), options, &id) != re2::RE2::NoError) return {};
  std::vector<std::string> atoms;
  filter.Compile(&atoms);
  std::vector<int> passing;
  filter.AllPotentials({}, &passing);
  if (atoms.empty() || !passing.empty()) return {};  // passes the filter without any literal
  for (const std::string& atom : atoms) {
    // Only ASCII folds here; RE2 folds the rest of Unicode too.
    if (std::any_of(atom.begin(), atom.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) return {};
  }
  return atoms;
}

// The prefilter gives its literals in lower case. They can be looked for exactly as they are when a
// match can only hold them so: the pattern ignores no case, holds no upper-case letter and no escape
// (which could stand for one), and has each literal in it as written, so no class or alternative
// built it.
bool literalsKeepTheirCase(std::string_view pattern, const std::vector<std::string>& literals) {
  if (mayIgnoreCase(pattern) || pattern.find('\\') != std::string_view::npos) return false;
  if (std::any_of(pattern.begin(), pattern.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return false;
  return std::all_of(literals.begin(), literals.end(),
                     [&](const std::string& l) { return pattern.find(l) != std::string_view::npos; });
}

// Whether the text holds U+212A (the Kelvin sign, E2 84 AA), which folds to "k", or U+017F (the long
// s, C5 BF), which folds to "s". Their first bytes are rare in source code, so memchr finds them fast.
bool containsKelvinOrLongS(std::string_view text) {
  auto holds = [&](std::string_view sequence) {
    const char* end = text.data() + text.size();
    for (const char* at = text.data(); at < end;) {
      at = static_cast<const char*>(std::memchr(at, sequence[0], static_cast<size_t>(end - at)));
      if (at == nullptr) return false;
      if (static_cast<size_t>(end - at) >= sequence.size() && std::memcmp(at, sequence.data(), sequence.size()) == 0) {
        return true;
      }
      ++at;
    }
    return false;
  };
  return holds("\xE2\x84\xAA") || holds("\xC5\xBF");
}

Error wrapFs(const char* what, const std::string& path, const platform::FsError& err) {
  return Error::wrap(strprintf("failed to %s file %s: %s", what, quote(path).c_str(), err.text.c_str()),
                     Error::plain(err.text));
}

std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// One file being searched. Data is read in large chunks; the complete lines of what has arrived are
// searched before more is read, so reading stops at the first matching line.
class FileSearch {
 public:
  FileSearch(const Context& ctx, const std::string& path, const GrepPattern& pattern, platform::ReadOnlyFile& file,
             std::string& buffer, int64_t knownSize)
      : ctx_(ctx), path_(path), pattern_(pattern), file_(file), buf_(buffer), knownSize_(knownSize) {
    if (buf_.size() < kGrepReadChunkBytes) buf_.resize(kGrepReadChunkBytes);
  }

  GrepFileResult run() {
    auto first = file_.read(buf_.data(), kGrepReadChunkBytes);
    if (!first) return failed(wrapFs("read", path_, first.error()), first.error());
    if (std::memchr(buf_.data(), 0, std::min(*first, kGrepBinaryProbeBytes)) != nullptr) {
      return {GrepOutcome::Binary, std::nullopt, false};
    }
    size_t start = 0;  // the first byte not yet searched, always a line start
    size_t length = *first;
    bool atEnd = length == 0 || (length < kGrepReadChunkBytes && static_cast<int64_t>(length) == knownSize_);
    for (;;) {
      const char* base = buf_.data();
      const size_t lastNewline = std::string_view(base + start, length - start).rfind('\n');
      if (lastNewline != std::string_view::npos) {
        size_t regionEnd = start + lastNewline + 1;
        if (auto decided = searchRegion(start, regionEnd, false)) return *decided;
        start = regionEnd;
      }
      const size_t pending = length - start;  // an unfinished line
      if (pending >= static_cast<size_t>(kGrepLineLimit)) {
        auto limit = lineLimit();
        if (!limit) return limit.error();
        if (static_cast<int64_t>(pending) >= *limit) return {GrepOutcome::Binary, std::nullopt, false};
      }
      if (atEnd) {
        if (pending > 0) {
          if (auto decided = searchRegion(start, length, true)) return *decided;
        }
        return {GrepOutcome::NoMatch, std::nullopt, false};
      }
      if (start > 0) {
        std::memmove(buf_.data(), buf_.data() + start, pending);
        start = 0;
        length = pending;
      }
      if (buf_.size() < length + kGrepReadChunkBytes) buf_.resize(length + kGrepReadChunkBytes);
      auto got = file_.read(buf_.data() + length, kGrepReadChunkBytes);
      if (!got) return failed(wrapFs("scan", path_, got.error()), got.error());
      if (*got == 0) atEnd = true;
      length += *got;
      ++chunks_;
    }
  }

 private:
  static GrepFileResult failed(Error err, const platform::FsError& cause) {
    return {GrepOutcome::NoMatch, std::move(err), cause.kind == platform::FsErrorKind::PermissionDenied};
  }

  // The accepted line length needs the file's size, which only matters once a line reaches 64 KiB.
  tl::expected<int64_t, GrepFileResult> lineLimit() {
    if (!limit_) {
      auto stat = platform::statPath(path_);
      if (!stat) return tl::unexpected(failed(wrapFs("stat", path_, stat.error()), stat.error()));
      limit_ = grepLineLimit(stat->size);
    }
    return *limit_;
  }

  // Searches the lines in [from, to): every line there ends in "\n", except the last when final.
  std::optional<GrepFileResult> searchRegion(size_t from, size_t to, bool final) {
    const size_t size = to - from;
    bool checkLengths = false;
    if (size > static_cast<size_t>(kGrepLineLimit)) {
      auto limit = lineLimit();
      if (!limit) return limit.error();
      checkLengths = static_cast<int64_t>(size) > *limit;
    }
    const std::string_view region(buf_.data() + from, size);
    const LiteralSet* literals = pattern_.literals();
    if (literals != nullptr && !checkLengths && !(pattern_.literalsMissUnicodeFolds() && containsKelvinOrLongS(region))) {
      if (chunks_ > 0) {
        if (auto err = ctx_.err()) return GrepFileResult{GrepOutcome::NoMatch, *err, false};
      }
      return searchLiterals(*literals, region);
    }
    const re2::RE2* whole = pattern_.bufferRegex();
    if (whole != nullptr && !checkLengths &&
        !(pattern_.bufferNeedsPlainLineEnds() && std::memchr(region.data(), '\r', region.size()) != nullptr)) {
      // Cancellation is looked at once per chunk here: counting lines would cost a pass of its own.
      if (chunks_ > 0) {
        if (auto err = ctx_.err()) return GrepFileResult{GrepOutcome::NoMatch, *err, false};
      }
      return searchWhole(*whole, region, final);
    }
    return searchLines(region, checkLengths);
  }

  // Candidate lines come from matches in the whole region; each candidate is confirmed on its own line.
  // Every match within a line is also a match of the region's expression at the same place, so the
  // leftmost region match never lies beyond the first matching line.
  std::optional<GrepFileResult> searchWhole(const re2::RE2& whole, std::string_view region, bool final) {
    size_t from = 0;
    while (from <= region.size()) {
      re2::StringPiece found;
      if (!whole.Match(region, from, region.size(), re2::RE2::UNANCHORED, &found, 1)) return std::nullopt;
      const size_t at = static_cast<size_t>(found.data() - region.data());
      if (at == region.size() && !final) return std::nullopt;  // the start of a line not in this region
      size_t lineStart = 0;
      if (at > 0) {
        const size_t nl = region.substr(0, at).rfind('\n');
        if (nl != std::string_view::npos) lineStart = nl + 1;
      }
      size_t lineEnd = region.size();
      if (const void* nl = std::memchr(region.data() + at, '\n', region.size() - at)) {
        lineEnd = static_cast<size_t>(static_cast<const char*>(nl) - region.data());
      }
      if (re2::RE2::PartialMatch(dropCR(region.substr(lineStart, lineEnd - lineStart)), pattern_.lineRegex())) {
        return GrepFileResult{GrepOutcome::Match, std::nullopt, false};
      }
      from = lineEnd + 1;
    }
    return std::nullopt;
  }

  // Only lines holding one of the literals can match; each such line is asked to the expression.
  std::optional<GrepFileResult> searchLiterals(const LiteralSet& literals, std::string_view region) {
    for (size_t from = 0; from < region.size();) {
      const size_t at = literals.find(region, from);
      if (at == std::string_view::npos) return std::nullopt;
      // The line starts after the last "\n" before the literal; `from` is always a line start.
      const size_t nl = region.substr(from, at - from).rfind('\n');
      const size_t lineStart = nl == std::string_view::npos ? from : from + nl + 1;
      size_t lineEnd = region.size();
      if (const void* nl = std::memchr(region.data() + at, '\n', region.size() - at)) {
        lineEnd = static_cast<size_t>(static_cast<const char*>(nl) - region.data());
      }
      if (++lines_ % kGrepCancelCheckLines == 0) {
        if (auto err = ctx_.err()) return GrepFileResult{GrepOutcome::NoMatch, *err, false};
      }
      if (re2::RE2::PartialMatch(dropCR(region.substr(lineStart, lineEnd - lineStart)), pattern_.lineRegex())) {
        return GrepFileResult{GrepOutcome::Match, std::nullopt, false};
      }
      from = lineEnd + 1;
    }
    return std::nullopt;
  }

  std::optional<GrepFileResult> searchLines(std::string_view region, bool checkLengths) {
    size_t lineStart = 0;
    while (lineStart < region.size()) {
      size_t lineEnd = region.size();
      if (const void* nl = std::memchr(region.data() + lineStart, '\n', region.size() - lineStart)) {
        lineEnd = static_cast<size_t>(static_cast<const char*>(nl) - region.data());
      }
      if (++lines_ % kGrepCancelCheckLines == 0) {
        if (auto err = ctx_.err()) return GrepFileResult{GrepOutcome::NoMatch, *err, false};
      }
      const std::string_view line = region.substr(lineStart, lineEnd - lineStart);
      if (checkLengths && static_cast<int64_t>(line.size()) >= *limit_) {
        return GrepFileResult{GrepOutcome::Binary, std::nullopt, false};
      }
      if (re2::RE2::PartialMatch(dropCR(line), pattern_.lineRegex())) {
        return GrepFileResult{GrepOutcome::Match, std::nullopt, false};
      }
      lineStart = lineEnd + 1;
    }
    return std::nullopt;
  }

  const Context& ctx_;
  const std::string& path_;
  const GrepPattern& pattern_;
  platform::ReadOnlyFile& file_;
  std::string& buf_;
  const int64_t knownSize_;
  std::optional<int64_t> limit_;
  int64_t lines_ = 0;
  int chunks_ = 0;
};

}  // namespace

Result<GrepPattern> GrepPattern::compile(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto line = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!line->ok()) return fail(Error::plain(line->error()));

  GrepPattern out;
  out.line_ = line;
  if (isPlainLiteral(pattern)) {
    // The commonest search of all: the text itself, case and all.
    out.literals_ = std::make_shared<const LiteralSet>(std::vector<std::string>{std::string(pattern)}, false);
  } else if (auto literals = requiredLiterals(pattern, options); !literals.empty()) {
    const bool exact = literalsKeepTheirCase(pattern, literals);
    out.literalsMissUnicodeFolds_ =
        !exact && mayIgnoreCase(pattern) && std::any_of(literals.begin(), literals.end(), [](const std::string& l) {
          return l.find_first_of("ks") != std::string::npos;
        });
    out.literals_ = std::make_shared<const LiteralSet>(std::move(literals), !exact);
  }
  const bool anchorsStart = contains(pattern, "^");
  const bool anchorsEnd = contains(pattern, "$");
  if (contains(pattern, "\\A") || contains(pattern, "\\z")) return out;  // text anchors mean line anchors here
  if (!anchorsStart && !anchorsEnd) {
    // Without anchors, whether a piece of text matches does not depend on what surrounds it (a word
    // boundary sees "\n" or "\r" just like the end of a line).
    out.buffer_ = line;
    return out;
  }
  if (contains(pattern, "\\Q") || clearsMultiLine(pattern)) return out;
  // Multi-line mode makes "^" and "$" match at line breaks, which are line ends only where no "\r"
  // precedes the "\n".
  auto whole = std::make_shared<const re2::RE2>("(?m:" + std::string(pattern) + ")", options);
  if (!whole->ok()) return out;
  out.buffer_ = whole;
  out.bufferNeedsPlainLineEnds_ = anchorsEnd;
  return out;
}

int64_t grepLineLimit(int64_t fileSize) {
  if (fileSize <= kGrepLineLimit) return kGrepLineLimit;
  return std::min(fileSize + 1, kGrepMaxLineLimit);
}

GrepFileResult grepFile(const Context& ctx, const std::string& path, const GrepPattern& pattern, GrepScratch& scratch,
                        int64_t knownSize) {
  auto file = platform::ReadOnlyFile::openNoWait(path);
  if (!file) {
    return {GrepOutcome::NoMatch, wrapFs("open", path, file.error()),
            file.error().kind == platform::FsErrorKind::PermissionDenied};
  }
  return FileSearch(ctx, path, pattern, *file, scratch.buffer, knownSize).run();
}

GrepFileResult grepFile(const Context& ctx, const std::string& path, const GrepPattern& pattern) {
  GrepScratch scratch;
  return grepFile(ctx, path, pattern, scratch);
}

}  // namespace quenra::files
