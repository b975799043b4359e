#pragma once

#include <string>
#include <string_view>

namespace quenra::db {

// Standard Base64 with padding (RFC 4648, section 4).
std::string base64Encode(std::string_view bytes);

}  // namespace quenra::db
