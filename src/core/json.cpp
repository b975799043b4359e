#include "core/json.h"

#include "core/json_text.h"

namespace quenra {

void appendJson(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: jsontext::appendInteger(out, value.get<int64_t>()); return;
    case Json::value_t::number_unsigned: jsontext::appendUnsigned(out, value.get<uint64_t>()); return;
    case Json::value_t::number_float: jsontext::appendDouble(out, value.get<double>()); return;
    case Json::value_t::string: jsontext::appendString(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        appendJson(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        jsontext::appendString(out, key);
        out += ':';
        appendJson(out, item);
      }
      out += '}';
      return;
    }
    default: out += dumpJsonWithLibrary(value); return;  // binary values
  }
}

std::string dumpJsonWithLibrary(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The library's writer checks UTF-8 one byte at a time; ours skips plain runs eight bytes at a
// time and writes the same text.
std::string dumpJson(const Json& value) {
  std::string out;
  appendJson(out, value);
  return out;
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
    } catch (const Json::exception& e) {  // a parse error, or a number beyond a double (out_of_range)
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
