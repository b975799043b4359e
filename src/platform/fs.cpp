/*
 * Gives DirectoryReader and ReadOnlyFile their move and destroy behaviour. Each handle has one
 * owner: a move leaves -1 in the source, which close() has to accept as nothing to close.
 */
#include "platform/fs.h"

#include <utility>

// Moving and destroying the open objects is the same everywhere; only close() is the platform's.

namespace quenra::platform {

DirectoryReader::DirectoryReader(DirectoryReader&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

DirectoryReader& DirectoryReader::operator=(DirectoryReader&& other) noexcept {
  if (this != &other) {
    // The handle held so far would leak if it were overwritten without this.
    close();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

DirectoryReader::~DirectoryReader() { close(); }

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() { close(); }

}  // namespace quenra::platform
