/*
 * Converts a document, given as a local path or URL, to Markdown by running a generated Python
 * script through pythonExecute. The script writes the Markdown to a temporary file and prints only
 * the title, as JSON, so the content does not pass through the capture of standard output.
 * readDocument creates that file first, runs the script, then reads the title and the head of the
 * file. Content that is too long is cut, and the temporary file is moved to the spill directory.
 * That move has to come after the read, since it can take the file away.
 */
#include "exec/read_document.h"

#include <filesystem>

#include "core/format.h"
#include "core/json.h"
#include "core/json_text.h"
#include "core/reply_budget.h"
#include "core/utf8.h"
#include "core/validation.h"
#include "exec/document_source.h"
#include "exec/output_files.h"
#include "exec/python_execute.h"
#include "platform/fs.h"

namespace quenra::exec {

namespace {

constexpr std::string_view kTempFilePattern = "quenra-doc-*.md";

// Deletes the result file on every way out; after a move into the spill file there is nothing left
// to delete.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    // The error_code form does not throw, as a destructor must not, and a file that is already
    // gone is no error to it.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  // A copy would delete the file when it goes out of scope, while the original still needs it.
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;

 private:
  std::string path_;
};

// Creates the file empty and closes it: exclusive creation reserves the name, and the script later
// opens it by path for writing.
Result<std::string> createTempResultFile() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(Error::kinded(ErrorKind::IO, "failed to create temp file", Error::plain(ec.message())));
  auto file = createNumberedFile(dir.string(), kTempFilePattern);
  if (!file) return fail(Error::kinded(ErrorKind::IO, "failed to create temp file", file.error()));
  std::string path = file->path();
  if (auto closed = file->close(); !closed) {
    // No TempFileGuard exists yet at this point, so the file has to be deleted here.
    platform::removeFile(path);
    return fail(Error::kinded(ErrorKind::IO, "failed to prepare temp file", closed.error()));
  }
  return path;
}

struct ConvertedText {
  std::string text;  // at most kDocumentReadLimit bytes
  // Size of the file as statPath reported it, not of text; readDocument compares it with the read
  // limit to see whether more follows.
  int64_t fullSize = 0;
};

Result<ConvertedText> readFileHead(const std::string& path, size_t maxBytes, int64_t fullSize) {
  auto file = platform::ReadOnlyFile::open(path);
  if (!file) {
    return fail(Error::kinded(ErrorKind::IO, "failed to read conversion output", Error::plain(file.error().text)));
  }
  ConvertedText out;
  out.fullSize = fullSize;
  out.text.resize(maxBytes);
  size_t have = 0;
  // One read may return fewer bytes than asked for, so reading goes on until the buffer is full or
  // a read of 0 bytes marks the end of the file. The buffer is then shrunk to what arrived.
  while (have < maxBytes) {
    auto got = file->read(out.text.data() + have, maxBytes - have);
    if (!got) {
      return fail(Error::kinded(ErrorKind::IO, "failed to read conversion output", Error::plain(got.error().text)));
    }
    if (*got == 0) break;
    have += *got;
  }
  out.text.resize(have);
  return out;
}

Result<ConvertedText> readDocumentContent(const std::string& path) {
  constexpr const char* kUnreadable = "document conversion produced no readable content";
  auto st = platform::statPath(path);
  if (!st) return fail(Error::kinded(ErrorKind::Decode, kUnreadable, Error::plain(st.error().text)));
  if (st->type == platform::EntryType::Directory) return fail(Error::kinded(ErrorKind::Decode, kUnreadable));
  // An empty file is a success with empty content: the script ran, but the converter found no
  // text.
  if (st->size == 0) return ConvertedText{};
  return readFileHead(path, kDocumentReadLimit, st->size);
}

// Rename, or copy the bytes where renaming fails (another file system).
Status moveFileOrCopy(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (!ec) return {};
  // The target already exists, because spillWholeDocument creates it beforehand, so overwriting
  // must be allowed. After a copy the source is still there and is left to TempFileGuard.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return fail(Error::plain("copy " + from + " to " + to + ": " + ec.message()));
  return {};
}

// The complete Markdown goes to a spill file; empty when that failed (the content stays cut).
std::string spillWholeDocument(const std::string& tempPath) {
  // Saving an empty text reserves a unique name in the spill directory, and the move then replaces
  // that empty file.
  std::string spill = saveToOutputFile("", "document", "md");
  if (spill.empty()) return "";
  if (moveFileOrCopy(tempPath, spill)) return spill;
  // Removes the placeholder or a partial copy, so that no path to incomplete content is handed
  // out.
  platform::removeFile(spill);
  return "";
}

// The head of the text, cut further when its escapes would carry the reply past its budget.
std::pair<std::string, bool> cutContent(std::string_view text) {
  // Two limits apply in turn: first the byte cap, then the cost in the reply, which grows with
  // characters that need escaping.
  auto [cut, wasCut] = truncateToHead(text, kDocumentContentCap);
  const size_t budget = structuredOutputBudget();
  if (replyCostOfText(cut) <= budget) return {std::move(cut), wasCut};
  const size_t fixed = replyCostOfText(kHeadMarker);
  // Cuts the original text again rather than the first cut, which may already end in the marker.
  // The marker's cost is set aside first: a budget of 100 and a marker of 20 leave 80. The
  // comparison keeps the unsigned subtraction from wrapping to a huge number when the marker alone
  // exceeds the budget.
  std::string shorter(text.substr(0, headWithinCost(text, budget > fixed ? budget - fixed : 0)));
  shorter += kHeadMarker;
  return {std::move(shorter), true};
}

// The converter's standard error as the failure's text, its tail only if the whole would not fit
// a reply.
std::string stderrForError(std::string_view text) {
  const size_t budget = structuredOutputBudget() / 2;
  if (replyCostOfText(text) <= budget) return std::string(text);
  std::string_view body = text;
  // pythonExecute may already have cut this stream and put the marker in front; without this step
  // it could appear twice.
  if (body.starts_with(kTailMarker)) body.remove_prefix(kTailMarker.size());
  const size_t fixed = replyCostOfText(kTailMarker);
  return std::string(kTailMarker) + std::string(body.substr(tailWithinCost(body, budget > fixed ? budget - fixed : 0)));
}

}  // namespace

std::string readDocumentDescription(bool agentTools) {
  std::string text =
      "Convert rich documents such as PDF, Office files, HTML, images, archives, and structured data into Markdown. "
      "Useful for non-plain-text files.";
  if (agentTools) text += " For plain text and source code use `read_files` instead.";
  text +=
      " Requires `uv`. Accepts a local absolute file path (with `~`/`~/` expanded) or an http/https URL — "
      "relative paths are rejected and missing files fail fast with a NotFound error before invoking markitdown. "
      "URLs whose literal host is loopback, link-local, RFC1918, or cloud-metadata are blocked unless "
      "QUENRA_READ_DOCUMENT_ALLOW_INTERNAL_URLS=1 is set. Large outputs are truncated to the first 128KB; when "
      "truncated, the full content is saved to a file whose path is returned in `truncation.saved_path`. Default "
      "timeout: 120s (2 minutes, max 3600).";
  return text;
}

RangeMap readDocumentRanges() {
  RangeSpec timeout;
  timeout.minimum = 1;
  // The same maximum as python_execute, because the timeout is handed on to that handler.
  timeout.maximum = static_cast<double>(kPythonMaxTimeoutSecs);
  return {{"timeout_secs", timeout}};
}

std::string pythonStringLiteral(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size()) {
      auto d = utf8::decode(text, end);
      if (d.rune < 0) break;
      end += d.size;
    }
    if (end > i) {
      std::string piece;
      jsontext::appendString(piece, text.substr(i, end - i));
      // appendString puts quotes around its result; they are dropped here because the literal has
      // its own pair around all the runs.
      out.append(piece, 1, piece.size() - 2);
      i = end;
    }
    if (i < text.size()) {
      out += strprintf("\\udc%02x", static_cast<unsigned char>(text[i]));
      ++i;
    }
  }
  out += '"';
  return out;
}

std::string buildConversionScript(std::string_view source, std::string_view resultPath) {
  std::string script =
      "\n"
      "from markitdown import MarkItDown\n"
      "import json\n"
      "\n"
      "md = MarkItDown()\n";
  // Source and result path go in as literals, so quotes, backslashes or line breaks in them stay
  // data and cannot break the script's syntax.
  script += "result = md.convert(" + pythonStringLiteral(source) + ")\n";
  script += "\n";
  script += "with open(" + pythonStringLiteral(resultPath) + ", \"w\", encoding=\"utf-8\") as f:\n";
  // The title must stay the only thing the script prints, since parseMarkitdownPayload parses the
  // whole of standard output as one JSON value. A missing title is printed as an empty string.
  script +=
      "    f.write(result.text_content)\n"
      "\n"
      "print(json.dumps({\"title\": result.title or \"\"}, ensure_ascii=False))\n";
  return script;
}

// Blank output and a title that is missing, null or empty all mean "no title" and succeed. Output
// that is not a JSON object, or a title of another type, is a Decode error.
Result<std::optional<std::string>> parseMarkitdownPayload(std::string_view stdoutText) {
  constexpr const char* kBadMetadata = "failed to parse document conversion metadata";
  std::string_view trimmed = trimSpace(stdoutText);
  if (trimmed.empty()) return std::optional<std::string>();
  auto parsed = parseJson(trimmed);
  if (!parsed) return fail(Error::kinded(ErrorKind::Decode, kBadMetadata, parsed.error()));
  if (!parsed->is_object()) {
    return fail(Error::kinded(ErrorKind::Decode, kBadMetadata, Error::plain("metadata is not a JSON object")));
  }
  auto title = parsed->find("title");
  if (title == parsed->end() || title->is_null()) return std::optional<std::string>();
  if (!title->is_string()) {
    return fail(Error::kinded(ErrorKind::Decode, kBadMetadata, Error::plain("title is not a string")));
  }
  const auto& text = title->get_ref<const std::string&>();
  if (text.empty()) return std::optional<std::string>();
  return std::optional<std::string>(text);
}

ToolOutcome<ReadDocumentOutput> readDocument(const Context& ctx, const ReadDocumentInput& in) {
  using Outcome = ToolOutcome<ReadDocumentOutput>;
  if (auto err = requireField("path", in.path)) return Outcome::failed(*err);
  if (auto err = rejectNulBytes("path", in.path)) return Outcome::failed(*err);
  // Resolved before anything is created, so a rejected source leaves no temporary file behind.
  auto source = resolveReadDocumentPath(in.path);
  if (!source) return Outcome::failed(source.error());

  const auto started = std::chrono::steady_clock::now();
  auto tempPath = createTempResultFile();
  if (!tempPath) return Outcome::failed(tempPath.error());
  // Set up right after creation, so that each return below deletes the file.
  TempFileGuard removeTemp(*tempPath);

  PythonExecuteInput run;
  run.code = buildConversionScript(*source, *tempPath);
  run.dependencies = {std::string(kConverterRequirement)};
  // A missing, zero or negative timeout becomes this tool's own default, not that of
  // python_execute. Larger values are passed on as they are for pythonExecute to resolve.
  run.timeoutSecs = in.timeoutSecs && *in.timeoutSecs > 0 ? *in.timeoutSecs : kReadDocumentDefaultTimeoutSecs;
  auto ran = pythonExecute(ctx, run);
  // A timeout or cancellation carries both an error and partial output; checking the error first
  // drops that output, as a half-finished conversion is of no use here.
  if (ran.error) return Outcome::failed(*ran.error);
  if (!ran.output) return Outcome::failed(Error::kinded(ErrorKind::IO, "failed to execute Python"));
  const PythonExecuteOutput& py = *ran.output;
  const std::string elapsed = formatElapsedSeconds(std::chrono::steady_clock::now() - started);

  // pythonExecute reports a script that failed as a success with a non-zero exit code, so the
  // failure has to be recognised here.
  if (py.exitCode != 0) {
    // Joined rather than formatted: the text may hold NUL characters.
    return Outcome::failed(Error::kinded(ErrorKind::API, "Failed to read document (exit " +
                                                             std::to_string(py.exitCode) +
                                                             "): " + stderrForError(py.stderrText)));
  }
  auto title = parseMarkitdownPayload(py.stdoutText);
  if (!title) return Outcome::failed(title.error());
  auto converted = readDocumentContent(*tempPath);
  if (!converted) return Outcome::failed(converted.error());

  auto [content, cut] = cutContent(converted->text);
  // cutContent sees at most kDocumentReadLimit bytes and cannot tell that the file goes on, so the
  // file's full size is checked as well.
  const bool truncated = cut || converted->fullSize > static_cast<int64_t>(kDocumentReadLimit);
  std::string savedPath = truncated ? spillWholeDocument(*tempPath) : "";

  ReadDocumentOutput out;
  out.message = strprintf("Read document%s in %s", truncated ? " (content truncated to 128KB)" : "", elapsed.c_str());
  out.content = std::move(content);
  // Only the flag and the path matter to truncationInfoFor, so the text stays empty. If the spill
  // failed, the record still reports the cut, without a path.
  out.truncation = truncationInfoFor(CaptureResult{"", truncated, savedPath});
  out.title = std::move(*title);
  out.elapsed = elapsed;
  return Outcome::ok(std::move(out));
}

}  // namespace quenra::exec
