#include "core/base64.h"

#include <array>
#include <cstdint>

namespace quenra::base64 {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeReverse() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto kReverse = makeReverse();

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  appendEncoded(out, bytes);
  return out;
}

void appendEncoded(std::string& out, std::string_view bytes) {
  const size_t at = out.size();
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  char* w = out.data() + at;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    *w++ = kAlphabet[(v >> 18) & 63];
    *w++ = kAlphabet[(v >> 12) & 63];
    *w++ = kAlphabet[(v >> 6) & 63];
    *w++ = kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    *w++ = kAlphabet[(v >> 18) & 63];
    *w++ = kAlphabet[(v >> 12) & 63];
    *w++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *w++ = '=';
  }
}

std::optional<std::string> decode(std::string_view text, size_t* badOffset) {
  auto bad = [&](size_t offset) -> std::optional<std::string> {
    if (badOffset != nullptr) *badOffset = offset;
    return std::nullopt;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (kReverse[static_cast<unsigned char>(text[i])] < 0 && text[i] != '=') return bad(i);
  }
  if (text.size() % 4 != 0) return bad(text.size() / 4 * 4);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int padding = 0;
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      int8_t d = 0;
      if (j >= 4 - static_cast<size_t>(padding)) {
        d = 0;
      } else {
        d = kReverse[static_cast<unsigned char>(text[i + j])];
        if (d < 0) return bad(i + j);
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // Bits below the last encoded byte must be zero in canonical text.
    if ((padding == 1 && (v & 0xFF) != 0) || (padding == 2 && (v & 0xFFFF) != 0)) return bad(i + 3 - padding);
    out += static_cast<char>((v >> 16) & 0xFF);
    if (padding < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace quenra::base64
