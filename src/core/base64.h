#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quenra::base64 {

// Standard alphabet with "=" padding.
std::string encode(std::string_view bytes);
// Appends the encoding of bytes to out.
void appendEncoded(std::string& out, std::string_view bytes);

// Strict standard base64 with padding; nullopt for any other text, with the offset of the first
// offending byte in *badOffset when given.
std::optional<std::string> decode(std::string_view text, size_t* badOffset = nullptr);

}  // namespace quenra::base64
