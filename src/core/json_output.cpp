#include "core/json_output.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace quenra::jsontext {

namespace {

size_t needsEscape(char c) { return static_cast<size_t>((c == '"') | (c == '\\')); }

}  // namespace

#if defined(__SSE2__) && defined(__x86_64__)
// Sixteen bytes at a time: a block without quote or backslash is copied as it is; otherwise the
// bytes up to the first one are, then its backslash and itself, and the next block starts after it.
void appendEscapedJson(std::string& out, std::string_view json) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  auto specialsIn = [&](const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
  };
  const char* p = json.data();
  const char* const end = p + json.size();
  // Counted by lanes: each match subtracts -1 from its byte, 255 blocks at most before the bytes
  // are summed into the 64-bit halves.
  size_t specials = 0;
  const char* s = p;
  const __m128i zero = _mm_setzero_si128();
  while (s + 16 <= end) {
    __m128i counts = zero;
    for (int k = 0; k < 255 && s + 16 <= end; ++k, s += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      counts = _mm_sub_epi8(counts, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    }
    const __m128i sums = _mm_sad_epu8(counts, zero);
    specials += static_cast<size_t>(_mm_cvtsi128_si64(sums)) + static_cast<size_t>(_mm_extract_epi16(sums, 4));
  }
  for (; s < end; ++s) specials += needsEscape(*s);
  const size_t at = out.size();
  out.resize(at + json.size() + specials);
  char* w = out.data() + at;
  while (p + 16 <= end) {
    const unsigned mask = specialsIn(p);
    // Room for the whole block: at least sixteen bytes of input, and their place, are still ahead.
    std::memcpy(w, p, 16);
    if (mask == 0) {
      w += 16;
      p += 16;
      continue;
    }
    const unsigned first = static_cast<unsigned>(__builtin_ctz(mask));
    w += first;
    *w++ = '\\';
    *w++ = p[first];
    p += first + 1;
  }
  for (; p < end; ++p) {
    if (needsEscape(*p)) *w++ = '\\';
    *w++ = *p;
  }
}
#else
void appendEscapedJson(std::string& out, std::string_view json) {
  size_t specials = 0;
  for (char c : json) specials += needsEscape(c);
  const size_t at = out.size();
  out.resize(at + json.size() + specials);
  char* w = out.data() + at;
  // Without branches: a backslash is written before every byte and kept only before the ones
  // that need it.
  for (char c : json) {
    *w = '\\';
    w += needsEscape(c);
    *w++ = c;
  }
}
#endif

void Output::reserveText(size_t bytes) {
  const size_t room = withTwin_ ? limit_ / 2 : limit_;  // the twin takes at least as much again
  text_.reserve(text_.size() + std::min(bytes, room));
}

void Output::catchUp() {
  if (withTwin_) {
    // The twin ends up a little longer than the JSON: grow it once to match, not step by step.
    if (twin_.capacity() < text_.capacity()) twin_.reserve(text_.capacity() + text_.capacity() / 8);
    appendEscapedJson(twin_, std::string_view(text_).substr(twinned_));
  }
  twinned_ = text_.size();
  if (size() > limit_) {
    // Too large to send: from here on the bytes are only counted.
    counted_ += text_.size() + twin_.size();
    std::string().swap(text_);
    std::string().swap(twin_);
    twinned_ = 0;
  }
}

}  // namespace quenra::jsontext
