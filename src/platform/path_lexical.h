#pragma once

// The lexical rules both platforms' cleanPath share, for the part of a path after any volume name.

#include <string>
#include <string_view>

namespace quenra::platform {

// The shortest equivalent of path by purely lexical steps: repeated separators become one, "."
// elements go, and each ".." removes the element before it (at the root it is dropped; in a
// relative path with nothing left to remove it stays). Separators are the given one and '/', and the
// result uses the given one. An empty result is ".".
std::string cleanElements(std::string_view path, char separator);

}  // namespace quenra::platform
