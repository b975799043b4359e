#include "core/json.h"

namespace quenra {

std::string dumpJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Json> parseJson(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return fail(Error::plain("invalid character 'ï' looking for beginning of value"));
  }
  Json out = Json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (out.is_discarded()) {
    // Parse again with exceptions only to learn the reason; errors are rare, so the cost is fine.
    try {
      Json ignored = Json::parse(text);
      (void)ignored;
    } catch (const Json::parse_error& e) {
      std::string what = e.what();
      // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> drop the tag
      auto pos = what.find("] ");
      return fail(Error::plain(pos == std::string::npos ? what : what.substr(pos + 2)));
    }
    return fail(Error::plain("invalid JSON"));
  }
  return out;
}

}  // namespace quenra
