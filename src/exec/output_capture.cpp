#include "exec/output_capture.h"

#include "core/utf8.h"
#include "platform/path.h"

namespace quenra::exec {

namespace {

// A character cut at the start of the kept tail needs its lead byte to be recognised as cut, so the
// trimmed buffer keeps this many bytes more than the threshold.
constexpr size_t kCharContext = 3;

}  // namespace

OutputCapture::OutputCapture(std::string prefix, size_t threshold)
    : prefix_(std::move(prefix)), threshold_(threshold) {}

OutputCapture::~OutputCapture() { discard(); }

size_t OutputCapture::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (finalized_) return bytes.size();
  total_ += bytes.size();
  if (!file_.isOpen() && !fileErr_ && total_ > threshold_) {
    auto created = createOutputFile(prefix_, "txt");
    if (!created) {
      fileErr_ = true;
    } else {
      file_ = std::move(*created);
      // Until now the buffer held the whole stream.
      if (!file_.write(buf_)) abandonFileLocked();
    }
  }
  if (file_.isOpen() && !file_.write(bytes)) abandonFileLocked();
  buf_.append(bytes);
  // Trimming only past twice the threshold keeps the copying amortised.
  if (total_ > threshold_ && buf_.size() > 2 * threshold_ + kCharContext) {
    buf_.erase(0, buf_.size() - (threshold_ + kCharContext));
  }
  return bytes.size();
}

CaptureResult OutputCapture::result() {
  std::lock_guard lock(mu_);
  if (finalized_) return result_;
  finalized_ = true;
  if (total_ <= threshold_) {
    result_.text = std::move(buf_);
    buf_.clear();
    return result_;
  }
  std::string_view kept(buf_);
  result_.text = std::string(kTailMarker);
  result_.text += kept.substr(utf8::tailStart(kept, threshold_));
  result_.truncated = true;
  buf_.clear();
  buf_.shrink_to_fit();
  if (file_.isOpen()) {
    std::string path = file_.path();
    if (file_.sync() && file_.close()) {
      result_.savedPath = platform::cleanPath(path);
    } else {
      abandonFileLocked();
    }
  }
  fileErr_ = true;
  return result_;
}

void OutputCapture::discard() {
  std::lock_guard lock(mu_);
  if (finalized_) return;
  finalized_ = true;
  abandonFileLocked();
  buf_.clear();
}

void OutputCapture::abandonFileLocked() {
  if (file_.isOpen() || !file_.path().empty()) {
    std::string path = file_.path();
    file_.close();
    if (!path.empty()) platform::removeFile(path);
    file_ = platform::OutputFile();
  }
  fileErr_ = true;
}

size_t OutputCapture::bufferedBytes() {
  std::lock_guard lock(mu_);
  return buf_.size();
}

platform::OutputSink OutputCapture::sink() {
  return [this](std::string_view bytes) { write(bytes); };
}

}  // namespace quenra::exec
