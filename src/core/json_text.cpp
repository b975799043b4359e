#include "core/json_text.h"

#include <array>
#include <cmath>
#include <charconv>
#include <cstring>

#include "core/json.h"
#include "core/utf8.h"

namespace quenra::jsontext {
namespace {

enum ByteClass : uint8_t { kPlain, kEscape, kNonAscii };

constexpr std::array<uint8_t, 256> makeByteClasses() {
  std::array<uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\') {
      classes[c] = kEscape;
    } else if (c >= 0x80) {
      classes[c] = kNonAscii;
    } else {
      classes[c] = kPlain;
    }
  }
  return classes;
}
constexpr auto kByteClasses = makeByteClasses();

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(escaped, sizeof escaped);
    }
  }
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  const size_t start = out.size();
  out.reserve(start + text.size() + 2);
  out += '"';
  size_t plainFrom = 0;
  for (size_t i = 0; i < text.size();) {
    if (i + 8 <= text.size() && eightPlainBytes(text.data() + i)) {
      i += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    switch (kByteClasses[c]) {
      case kPlain: ++i; break;
      case kNonAscii: {
        const utf8::Decoded d = utf8::decode(text, i);
        if (d.rune < 0) {
          // Rare: let the general writer decide how the invalid bytes are replaced.
          out.resize(start);
          out += dumpJsonWithLibrary(Json(std::string(text)));
          return;
        }
        i += d.size;
        break;
      }
      default:
        out.append(text.data() + plainFrom, i - plainFrom);
        appendEscape(out, c);
        plainFrom = ++i;
    }
  }
  out.append(text.data() + plainFrom, text.size() - plainFrom);
  out += '"';
}

void appendInteger(std::string& out, int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void appendUnsigned(std::string& out, uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void appendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The JSON library's own shortest form (Grisu2, "1.0" for whole numbers), without building a
  // value and a writer around it.
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

}  // namespace quenra::jsontext
