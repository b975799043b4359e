#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "exec/output_files.h"
#include "platform/process.h"
#include "platform/process_output_file.h"

namespace quenra::exec {

// A sink for one output stream of a command that keeps only the most recent `threshold` bytes in
// memory and, once the stream grows past the threshold, streams all of it into a spill file.
//
// Safe for concurrent use: reader threads write while the handler takes the result or discards.
// Writing never fails, so a process can never see a broken pipe because of its capture. After
// result() or discard() further writes are dropped.
class OutputCapture {
 public:
  OutputCapture(std::string prefix, size_t threshold);
  // Discards (deleting an unfinished spill file) unless result() ran before.
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Always reports the whole count.
  size_t write(std::string_view bytes);

  // Finalises: the text (behind kTailMarker when cut, starting on a character boundary), whether it
  // was cut, and the path of the spill file holding every byte (empty when there is none). Later
  // calls return the same values.
  CaptureResult result();

  // Finalises and deletes any spill file; does nothing after result() or an earlier discard().
  void discard();

  // Bytes held in memory right now (for checking the memory bound).
  size_t bufferedBytes();

  // A process-runner sink that writes here. The capture must outlive the process it is attached to.
  platform::OutputSink sink();

 private:
  void abandonFileLocked();

  // Guards every field below, including the file writes.
  std::mutex mu_;
  const std::string prefix_;
  const size_t threshold_;
  std::string buf_;
  size_t total_ = 0;
  platform::OutputFile file_;
  bool fileErr_ = false;  // no (further) spill file may be used
  bool finalized_ = false;
  CaptureResult result_;
};

}  // namespace quenra::exec
