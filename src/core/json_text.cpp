/*
 * Appends single JSON values to a string: text with its quotes and escapes, integers and
 * floating-point numbers. For strings, plainRunLength finds how far the bytes need no attention,
 * and appendString copies such stretches whole, stopping only for escapes and UTF-8 checks. Text
 * with invalid UTF-8 is handed to the JSON library's writer instead.
 */
#include "core/json_text.h"

#include <array>
#include <cmath>
#include <charconv>
#include <cstring>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "core/json.h"
#include "core/utf8.h"

namespace quenra::jsontext {
namespace {

enum ByteClass : uint8_t { kPlain, kEscape, kNonAscii };

constexpr std::array<uint8_t, 256> makeByteClasses() {
  std::array<uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    // 0x7F is not escaped and stays plain, as JSON requires escapes only for controls below 0x20,
    // quotes and backslashes.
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

size_t plainRunLength(const char* p, const char* end) {
  const char* const start = p;
#if defined(__SSE2__) && defined(__x86_64__)
  // A signed compare with 0x20 catches the control characters and, as negative bytes, the
  // non-ASCII ones in one go.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; p + 16 <= end; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special =
        _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    // Bit k of the mask stands for byte k of the block, so the lowest set bit is the first special
    // byte: mask 0b101000 adds 3 to the bytes already passed.
    if (mask != 0) return size_t(p - start) + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  // Handles the last bytes, fewer than sixteen, or the whole text where SSE2 is not available.
  for (; p < end && kByteClasses[static_cast<unsigned char>(*p)] == kPlain; ++p) {
  }
  return size_t(p - start);
}

void appendString(std::string& out, std::string_view text) {
  const size_t start = out.size();
  out.reserve(start + text.size() + 2);
  out += '"';
  // Bytes from here up to i are accepted but not yet copied. For a"b, the quote at index 1 flushes
  // "a", its escape follows, plainFrom becomes 2, and the final append adds "b".
  size_t plainFrom = 0;
  for (size_t i = 0; i < text.size();) {
    i += plainRunLength(text.data() + i, text.data() + text.size());
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    switch (kByteClasses[c]) {
      case kPlain: ++i; break;
      case kNonAscii: {
        const utf8::Decoded d = utf8::decode(text, i);
        if (d.rune < 0) {
          // Rare: let the general writer decide how the invalid bytes are replaced.
          out.resize(start);
          // Everything written so far was dropped, the opening quote included, because the library
          // writes the complete string with its own quotes.
          out += dumpJsonWithLibrary(Json(std::string(text)));
          return;
        }
        // A valid character joins the pending stretch and is copied along with its neighbours.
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
  // The longest 64-bit value, sign included, takes 20 characters, so the conversion cannot run out
  // of room and ec needs no check.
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
  // JSON has no form for infinity or NaN, and the library's conversion below expects a finite
  // value.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The JSON library's own shortest form (Grisu2, "1.0" for whole numbers), without building a
  // value and a writer around it.
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, value);
  // No terminator is written, so the returned end alone sets the length.
  out.append(buf, end);
}

}  // namespace quenra::jsontext
