#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quenra::files {

// Validation "path must not contain a NUL character: %q" for a path that holds one. The system reads
// a path only up to its first NUL, so such a path would name another file than the one given.
std::optional<Error> requireNoNul(std::string_view path);

// "~" becomes the home directory and "~/x" the home directory joined with "x"; anything else, and
// every path when the home directory is unknown, stays as it is. Never fails.
std::string expandTilde(std::string_view path);

// The image MIME type for the extension of the path's final element ("photo.PNG" gives
// "image/png"), or "" when the name is not an image's. Only the name is looked at.
std::string_view imageMIMEType(std::string_view path);

}  // namespace quenra::files
