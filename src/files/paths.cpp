/*
 * Small helpers on path text: one refuses NUL bytes, one hands tilde expansion to the platform
 * layer, and one maps a file name's extension to an image type.
 */
#include "files/paths.h"

#include <array>
#include <utility>

#include "core/format.h"
#include "platform/path.h"

namespace quenra::files {

std::optional<Error> requireNoNul(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return std::nullopt;
  return Error::kinded(ErrorKind::Validation, "path must not contain a NUL character: " + quote(path));
}

std::string expandTilde(std::string_view path) { return platform::expandTilde(path); }

std::string_view imageMIMEType(std::string_view path) {
  // Extensions are in lower case and keep their dot, to match the lowered extension compared
  // below.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kImageTypes{{
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".bmp", "image/bmp"},
      {".ico", "image/x-icon"},
      {".svg", "image/svg+xml"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
  }};
  size_t lastSeparator = path.find_last_of("/\\");
  std::string_view name = lastSeparator == std::string_view::npos ? path : path.substr(lastSeparator + 1);
  // Searched in the last element only, so "/a.png/readme" has no extension; in "x.tar.png" the
  // last dot counts and gives ".png".
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string extension = toLower(name.substr(dot));
  for (const auto& [ext, type] : kImageTypes) {
    if (ext == extension) return type;
  }
  return {};
}

}  // namespace quenra::files
