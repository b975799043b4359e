#include "platform/transfer_file.h"

#include <utility>

namespace quenra::platform {

// Ownership moves with the handle; opening, reading, writing and closing are each side's own.
TransferFile::TransferFile(TransferFile&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

TransferFile& TransferFile::operator=(TransferFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

TransferFile::~TransferFile() { close(); }

}  // namespace quenra::platform
