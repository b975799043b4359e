/*
 * Applies a list of exact replacements to one file, entirely in memory, and writes the result once
 * at the end. The path goes through validation, a type and size check and a bounded read; each
 * edit then works on the text the previous one left. Matching ignores the difference between
 * "\r\n" and "\n", while bytes outside the matches keep their own line endings. The diff is made
 * before the write, so an error up to that point leaves the file as it was.
 */
#include "files/edit_files.h"

#include <algorithm>

#include "core/format.h"
#include "core/validation.h"
#include "files/diff_unified.h"
#include "files/paths.h"
#include "platform/atomic_file.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace quenra::files {

// The 256KB here is plain text, independent of kDiffCapBytes, which capDiff applies; a change to
// one needs the other changed too.
const std::string_view kEditFilesDescription =
    "Apply exact string replacements to a single existing file (one file per call). Specify `old_string` and "
    "`new_string` for precise edits. Set `replace_all` to true to replace every occurrence instead of only the "
    "first. Returns a unified diff of changes, truncated with a marker (and flagged in `truncation`) when it "
    "exceeds 256KB; the file itself is always written in full. `applied` counts individual replacements (a "
    "replace_all edit counts each occurrence); edits that make no change (old_string not found, or old/new "
    "identical after newline normalization) are reported in the `failed` count rather than as errors; verify both "
    "`applied` and `failed` to detect unmatched edits. Use `write_files` for creating new files.";

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The minimum of one edit repeats in the schema what validateEditFilesInput enforces.
const RangeMap& editFilesRanges() {
  static const RangeMap ranges = [] {
    RangeSpec edits;
    edits.minItems = 1;
    return RangeMap{{"edits", edits}};
  }();
  return ranges;
}

namespace {

// Drops a "\r" only when a "\n" follows directly. A lone "\r" stays, and "\r\r\n" becomes "\r\n".
std::string crlfToLf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// Expects text that has been through crlfToLf: a "\r\n" already present would come out as
// "\r\r\n".
std::string lfToCrlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Reads at most one byte more than the cap, so that a file that grew since it was measured, or a
// device that never ends, cannot exhaust memory.
Result<std::string> readWholeFile(const std::string& path, int64_t sizeHint) {
  auto file = platform::ReadOnlyFile::open(path);
  if (!file) return fail(Error::plain(file.error().text));
  std::string content;
  // The hint only sizes the first allocation. The caller has already held it against the cap, so
  // it cannot ask for an excessive amount.
  content.reserve(static_cast<size_t>(sizeHint));
  char buffer[65536];
  // The extra byte is how the caller learns that the file is too large: content longer than
  // kMaxEditFileBytes can only come from reaching this limit.
  const size_t limit = static_cast<size_t>(kMaxEditFileBytes) + 1;
  while (content.size() < limit) {
    auto n = file->read(buffer, std::min(sizeof buffer, limit - content.size()));
    if (!n) return fail(Error::plain(n.error().text));
    if (*n == 0) break;
    content.append(buffer, *n);
  }
  return content;
}

Error tooLargeError(const std::string& path, int64_t size) {
  return Error::kinded(ErrorKind::Validation,
                       strprintf("file too large to edit: %s (%lld bytes, max %lld bytes)", path.c_str(),
                                 static_cast<long long>(size), static_cast<long long>(kMaxEditFileBytes)));
}

ToolOutcome<EditFilesOutput> failWith(Error err) { return ToolOutcome<EditFilesOutput>::failed(std::move(err)); }

}  // namespace

// Expects the path with its tilde already expanded, since only absolute paths pass. Edit numbers
// in the messages count from zero.
std::optional<Error> validateEditFilesInput(std::string_view path, const std::vector<EditOperation>& edits) {
  if (auto err = requireField("path", path)) return err;
  if (auto err = requireNoNul(path)) return err;
  if (auto err = requireAbsolutePath(path)) return err;
  if (edits.empty()) return Error::kinded(ErrorKind::Validation, "at least one edit must be provided");
  for (size_t i = 0; i < edits.size(); ++i) {
    if (edits[i].oldString.empty()) {
      return Error::kinded(ErrorKind::Validation, strprintf("edits[%zu].old_string must not be empty", i));
    }
    // This compares the raw bytes. A pair such as "a\r\n" and "a\n" passes here and is counted as
    // failed later, when editFiles compares the normalised texts.
    if (edits[i].oldString == edits[i].newString) {
      return Error::kinded(ErrorKind::Validation, strprintf("edits[%zu].old_string and new_string must differ", i));
    }
  }
  return std::nullopt;
}

// The majority decides, and a tie or a text without line feeds gives "\n". With three line feeds,
// two of them in pairs, 1 < 2 selects "\r\n"; with one pair out of two, 1 < 1 is false.
std::string_view detectLineEnding(std::string_view text) {
  size_t pairs = 0, lineFeeds = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    ++lineFeeds;
    if (i > 0 && text[i - 1] == '\r') ++pairs;
  }
  return lineFeeds - pairs < pairs ? "\r\n" : "\n";
}

// Searches a "\n"-only view but copies from the original bytes, so oldText must be normalised and
// newText must already have the wanted line endings. In "a\r\nb\r\nc", replacing "b\n" matches the
// view at 2 to 4, which maps to bytes 3 to 6; "a\r\n" and "c" are copied unchanged.
Replacement replaceInNormalizedSpace(std::string_view content, std::string_view oldText, std::string_view newText,
                                     bool replaceAll) {
  // An empty search text would match at the same position forever when replaceAll is set.
  if (oldText.empty()) return {std::string(content), 0};
  const std::string view = crlfToLf(content);

  // Walks the view and the content in step: a "\r\n" pair is one character of the view. Matches are
  // found in increasing order, so one forward walk maps every position the replacement needs.
  size_t viewPos = 0, contentPos = 0;
  // Targets must not decrease between calls, because the walk cannot go back. In return, all
  // lookups together cost one pass over the content.
  auto offsetOf = [&](size_t target) {
    while (viewPos < target) {
      // This test has to agree with the one in crlfToLf; otherwise view positions and byte offsets
      // drift apart.
      const bool pair = content[contentPos] == '\r' && contentPos + 1 < content.size() && content[contentPos + 1] == '\n';
      contentPos += pair ? 2 : 1;
      ++viewPos;
    }
    return contentPos;
  };

  Replacement out;
  size_t copiedUpTo = 0;
  size_t searchFrom = 0;
  for (;;) {
    const size_t match = view.find(oldText, searchFrom);
    if (match == std::string::npos) break;
    const size_t begin = offsetOf(match);
    out.content.append(content.substr(copiedUpTo, begin - copiedUpTo));
    out.content.append(newText);
    copiedUpTo = offsetOf(match + oldText.size());
    // The search resumes behind the match, so matches do not overlap ("aa" is found once in "aaa")
    // and inserted text is not searched again.
    searchFrom = match + oldText.size();
    ++out.count;
    if (!replaceAll) break;
  }
  if (out.count == 0) return {std::string(content), 0};
  out.content.append(content.substr(copiedUpTo));
  return out;
}

// The cap applies to the diff text alone; the marker is added on top of it.
CappedDiff capDiff(std::string diff) {
  if (diff.size() <= kDiffCapBytes) return {std::move(diff), false};
  // Looks for the last line break within the first kDiffCapBytes bytes, so that the diff ends with
  // a whole line. The line break itself is cut off as well. Without one, the cut falls exactly at
  // the cap.
  size_t cut = diff.rfind('\n', kDiffCapBytes - 1);
  if (cut == std::string::npos) cut = kDiffCapBytes;
  diff.resize(cut);
  diff += kDiffTruncationMarker;
  return {std::move(diff), true};
}

ToolOutcome<EditFilesOutput> editFiles(const Context& ctx, const EditFilesInput& in) {
  // Expansion comes first because the validation rejects a path that is not absolute.
  const std::string path = platform::expandTilde(in.path);
  if (auto err = validateEditFilesInput(path, in.edits)) return failWith(*err);
  if (auto err = ctx.err()) return failWith(*err);

  auto info = platform::statPath(path);
  if (!info) {
    if (info.error().kind == platform::FsErrorKind::NotFound) {
      return failWith(Error::kinded(ErrorKind::NotFound, "path not found: " + path));
    }
    return failWith(Error::wrapf("stat file " + path, Error::plain(info.error().text)));
  }
  if (info->type == platform::EntryType::Directory) {
    return failWith(Error::kinded(ErrorKind::Validation, "path is a directory: " + path));
  }
  if (info->type != platform::EntryType::File) {
    // A FIFO would block the read or read as empty, and a device has no content to edit.
    return failWith(Error::kinded(ErrorKind::Validation, "path is not a regular file: " + path));
  }
  if (info->size > kMaxEditFileBytes) return failWith(tooLargeError(path, info->size));

  auto original = readWholeFile(path, info->size);
  if (!original) return failWith(Error::wrapf("read file " + path, original.error()));
  // The file may have grown since it was measured, so the bytes really read are checked again. The
  // size reported here is then at most one byte above the cap, as reading stopped there.
  if (original->size() > static_cast<size_t>(kMaxEditFileBytes)) {
    return failWith(tooLargeError(path, static_cast<int64_t>(original->size())));
  }

  // Decided once from the original text, so earlier edits cannot change the line ending that later
  // ones insert.
  const std::string_view lineEnding = detectLineEnding(*original);
  EditFilesOutput out;
  out.path = path;
  std::string current = *original;
  // Order matters: "a" to "b" followed by "b" to "c" turns an "a" into "c". Cancellation between
  // edits returns with nothing written.
  for (const auto& edit : in.edits) {
    if (auto err = ctx.err()) return failWith(*err);
    const std::string oldText = crlfToLf(edit.oldString);
    std::string newText = crlfToLf(edit.newString);
    if (oldText == newText) {
      ++out.failed;
      continue;
    }
    // Only the new text is converted, since the old one is matched in the "\n"-only view. Doing
    // this before the comparison above would make equal texts look different.
    if (lineEnding == "\r\n") newText = lfToCrlf(newText);
    Replacement replaced = replaceInNormalizedSpace(current, oldText, newText, edit.replaceAll.value_or(false));
    if (replaced.count == 0) {
      ++out.failed;
      continue;
    }
    // Counts occurrences, whereas failed counts edits: one replace_all edit that hits three places
    // adds 3.
    out.applied += replaced.count;
    current = std::move(replaced.content);
  }

  // When no edit matched, the file is not written at all. Edits that cancel each other out still
  // count as applied, so they give an empty diff and a write.
  if (out.applied > 0) {
    auto diff = unifiedDiff(*original, current, path);
    if (!diff) return failWith(Error::wrapf("create diff for " + path, diff.error()));
    CappedDiff capped = capDiff(std::move(*diff));
    out.diff = std::move(capped.text);
    if (capped.truncated) out.truncation = TruncationInfo{true, std::nullopt, std::nullopt};
    // The current mode is passed on so that the rewritten file keeps it; 0644 applies when it
    // cannot be read.
    const uint32_t bits = platform::permissionBits(path).value_or(0644);
    if (auto err = platform::writeFileAtomic(path, current, bits, true)) {
      return failWith(Error::wrapf("write file " + path, Error::plain(err->text)));
    }
  }

  // Unmatched edits do not fail the call, even when none was applied; the message and the two
  // counts report them.
  out.message = strprintf("Applied %lld %s to %s; %lld %s failed", static_cast<long long>(out.applied),
                          std::string(pluralize(out.applied, "replacement", "replacements")).c_str(), path.c_str(),
                          static_cast<long long>(out.failed), std::string(pluralize(out.failed, "edit", "edits")).c_str());
  return ToolOutcome<EditFilesOutput>::ok(std::move(out));
}

}  // namespace quenra::files
