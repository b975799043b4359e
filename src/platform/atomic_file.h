#pragma once

// Whole-file writes that readers never see half done: the bytes go to a temporary file beside the
// target, are flushed to stable storage, and only then take the target's name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenra::platform {

enum class WriteErrorKind {
  // The target exists and the write was asked not to replace it.
  AlreadyExists,
  PermissionDenied,
  NotFound,
  // The target is a directory, a device, a FIFO or a socket: replacing it would not write a file.
  NotRegularFile,
  Other,
};

struct WriteError {
  WriteErrorKind kind = WriteErrorKind::Other;
  // "<op> <path>: <reason>", e.g. "open /x/.a.tmp-1k2: permission denied".
  std::string text;
};

// Writes bytes to path atomically.
//
// With overwrite, a symbolic link at path is resolved and its final target is written (the link
// stays), and an existing target keeps its permission bits, and its owner and group where the
// process may set them; newBits only apply to a new file. A target that exists but is not a regular
// file is refused (NotRegularFile).
// Without overwrite, path is taken as given and the final step never replaces anything: a file,
// directory or link that is at path by then (even one that appeared during the write) makes the
// write fail with AlreadyExists and stay invisible.
//
// The temporary file is removed on every failure path.
std::optional<WriteError> writeFileAtomic(const std::string& path, std::string_view bytes, uint32_t newBits,
                                          bool overwrite);

// Creates the directory and every missing ancestor with the given bits (reduced by the process's
// file-creation mask on POSIX). An existing directory is no error.
std::optional<WriteError> createDirectories(const std::string& path, uint32_t bits);

// The lowest nine permission bits of the file (following links); on Windows 0444 or 0666 by the
// read-only attribute.
std::optional<uint32_t> permissionBits(const std::string& path);

// Sets the lowest nine permission bits of the file or directory (following links), whatever the
// file-creation mask ("chmod <path>: <reason>"). Windows knows only the read-only attribute: it is
// set when the owner-write bit (0200) is clear and cleared when that bit is set.
std::optional<WriteError> setPermissionBits(const std::string& path, uint32_t bits);

// Moves source to target unless target exists (AlreadyExists then, and source stays). This is the
// last step of a write without overwrite; exposed so that tests can race it.
std::optional<WriteError> renameNoReplace(const std::string& source, const std::string& target);

// "." + base name + ".tmp-": the prefix of temporary files beside a target. A base name too long for
// the whole temporary name to fit the 255-byte limit of a name is cut to its first 236 bytes (at a
// character boundary).
std::string tempFilePrefix(std::string_view targetBaseName);
// A random 64-bit number in base 36 (digits and lower-case letters).
std::string randomTempSuffix();

namespace testing {
// Called with the final target path just before the temporary file takes its name; null for none.
// Lets tests create a competing file at the last moment. Not for production use.
using BeforePublishHook = void (*)(const std::string& target);
void setBeforePublishHook(BeforePublishHook hook);
BeforePublishHook beforePublishHook();
}  // namespace testing

}  // namespace quenra::platform
