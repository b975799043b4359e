#include "files/literal_scan.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quenra::files {

namespace {

// How common each byte is in source code and text, as its rank from 0 (rarest) to 255 (the space),
// counted over a few hundred megabytes of C, C++, Python, Perl, shell and documentation.
constexpr uint8_t kByteRank[256] = {
      0,   1,   2,   3,   4,   5,   6,   7,   8, 247, 249,  27,  78,  83,   9,  10,
     11,  12,  13,  14,  15,  16,  17,  18,  28,  19,  20,  21,  22,  23,  24,  25,
    255, 168, 203, 197, 165, 169, 184, 172, 231, 232, 230, 174, 235, 224, 206, 209,
    237, 212, 208, 198, 195, 188, 190, 180, 191, 181, 192, 228, 185, 214, 205, 159,
    166, 222, 196, 223, 211, 234, 201, 199, 189, 226, 162, 182, 215, 210, 217, 213,
    216, 170, 221, 229, 227, 200, 186, 179, 187, 178, 164, 176, 173, 175, 153, 253,
    163, 245, 220, 243, 242, 254, 238, 225, 233, 251, 167, 207, 241, 236, 246, 244,
    239, 183, 250, 248, 252, 240, 219, 202, 218, 204, 177, 194, 171, 193, 160,  29,
    155, 121, 143, 116, 147, 133, 128, 126, 137, 129, 111, 117, 148, 125, 104, 138,
    112, 100,  85,  89, 134, 108, 115, 107, 123, 122, 149, 118, 146, 101,  92, 103,
    141, 130,  99,  90, 110, 124, 105, 102, 144,  98,  97,  87,  88, 119, 136, 140,
    132,  93,  84,  91,  94,  86, 120,  95, 152, 114, 142, 145, 150, 135, 106, 131,
     30,  31, 109,  96,  77,  79,  65,  32,  67,  62,  64,  63,  33,  34,  74,  69,
     82,  80,  35,  36,  37,  38,  61,  76,  72,  70,  39,  40,  41,  42,  43,  59,
     81,  71, 113, 127, 157, 161, 158, 156, 154, 151,  66,  75,  73,  68,  44, 139,
     45,  46,  47,  48,  49,  50,  51,  26,  52,  53,  54,  55,  56,  57,  58,  60,
};

// Probes lie among a literal's first bytes, so that the search can use its fast loop up to near the
// end of the text.
constexpr size_t kProbeReach = 64;

bool isLower(uint8_t b) { return b >= 'a' && b <= 'z'; }

uint8_t fold(uint8_t b) { return b >= 'A' && b <= 'Z' ? static_cast<uint8_t>(b + 32) : b; }

}  // namespace

LiteralSet::LiteralSet(std::vector<std::string> literals, bool ignoreCase)
    : literals_(std::move(literals)), ignoreCase_(ignoreCase) {
  // A letter looked for in both cases is as common as its commoner case.
  auto rank = [this](uint8_t b) {
    if (ignoreCase_ && isLower(b)) return std::max(kByteRank[b], kByteRank[b - 32]);
    return kByteRank[b];
  };
  shortest_ = SIZE_MAX;
  for (size_t index = 0; index < literals_.size(); ++index) {
    const std::string& text = literals_[index];
    const auto byteAt = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const size_t reach = std::min(text.size(), kProbeReach);
    Probe probe;
    probe.literal = static_cast<uint32_t>(index);
    for (size_t i = 1; i < reach; ++i) {
      if (rank(byteAt(i)) < rank(byteAt(probe.first))) probe.first = i;
    }
    // The second probe: the rarest of the other bytes, a different byte where there is one.
    bool found = false;
    for (size_t i = 0; i < reach; ++i) {
      if (i == probe.first) continue;
      const bool distinct = byteAt(i) != byteAt(probe.first);
      const bool bestDistinct = found && byteAt(probe.second) != byteAt(probe.first);
      if (!found || (distinct && !bestDistinct) ||
          (distinct == bestDistinct && rank(byteAt(i)) < rank(byteAt(probe.second)))) {
        probe.second = i;
        found = true;
      }
    }
    if (!found) probe.second = probe.first;  // a literal of one byte
    const auto foldOf = [&](uint8_t b) { return static_cast<uint8_t>(ignoreCase_ && isLower(b) ? 0x20 : 0); };
    std::memset(probe.firstByte, byteAt(probe.first), 16);
    std::memset(probe.firstFold, foldOf(byteAt(probe.first)), 16);
    std::memset(probe.secondByte, byteAt(probe.second), 16);
    std::memset(probe.secondFold, foldOf(byteAt(probe.second)), 16);
    probes_.push_back(probe);
    shortest_ = std::min(shortest_, text.size());
    farthestProbe_ = std::max({farthestProbe_, probe.first, probe.second});
  }
}

// OR-ing 0x20 turns exactly the upper-case letters into lower case and leaves every other byte
// that could then equal a lower-case letter alone.
bool LiteralSet::probeHits(const Probe& probe, const uint8_t* at) const {
  return (at[probe.first] | probe.firstFold[0]) == probe.firstByte[0] &&
         (at[probe.second] | probe.secondFold[0]) == probe.secondByte[0];
}

bool LiteralSet::matchesAt(const std::string& literal, const uint8_t* at) const {
  if (!ignoreCase_) return std::memcmp(at, literal.data(), literal.size()) == 0;
  for (size_t i = 0; i < literal.size(); ++i) {
    if (fold(at[i]) != static_cast<uint8_t>(literal[i])) return false;
  }
  return true;
}

bool LiteralSet::anyBeginsAt(const uint8_t* at, const uint8_t* end) const {
  for (const Probe& probe : probes_) {
    const std::string& literal = literals_[probe.literal];
    if (static_cast<size_t>(end - at) >= literal.size() && probeHits(probe, at) && matchesAt(literal, at)) {
      return true;
    }
  }
  return false;
}

#if defined(__SSE2__)
namespace {

__m128i loadText(const uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
__m128i loadReady(const uint8_t* sixteen) { return _mm_load_si128(reinterpret_cast<const __m128i*>(sixteen)); }

}  // namespace

// The positions among 16 starting at `at` where the probe's two bytes stand.
#define QUENRA_PROBE_HITS(at, first, firstFold, firstByte, second, secondFold, secondByte)   \
  _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(loadText((at) + (first)), (firstFold)), (firstByte)), \
                _mm_cmpeq_epi8(_mm_or_si128(loadText((at) + (second)), (secondFold)), (secondByte)))

// For a few literals the probes' bytes stay in registers all along.
template <size_t K>
const uint8_t* LiteralSet::scanBlocks(const uint8_t*& at, const uint8_t* end) const {
  __m128i firstByte[K], firstFold[K], secondByte[K], secondFold[K];
  size_t first[K], second[K];
  for (size_t k = 0; k < K; ++k) {
    firstByte[k] = loadReady(probes_[k].firstByte);
    firstFold[k] = loadReady(probes_[k].firstFold);
    secondByte[k] = loadReady(probes_[k].secondByte);
    secondFold[k] = loadReady(probes_[k].secondFold);
    first[k] = probes_[k].first;
    second[k] = probes_[k].second;
  }
  const uint8_t* lastBlock = end - 16 - farthestProbe_;
  for (; at <= lastBlock; at += 16) {
    __m128i hits = _mm_setzero_si128();
    for (size_t k = 0; k < K; ++k) {
      hits = _mm_or_si128(hits, QUENRA_PROBE_HITS(at, first[k], firstFold[k], firstByte[k], second[k],
                                                  secondFold[k], secondByte[k]));
    }
    if (const uint8_t* found = firstBeginning(at, _mm_movemask_epi8(hits), end)) return found;
  }
  return nullptr;
}

const uint8_t* LiteralSet::scanBlocksOfMany(const uint8_t*& at, const uint8_t* end) const {
  const uint8_t* lastBlock = end - 16 - farthestProbe_;
  for (; at <= lastBlock; at += 16) {
    __m128i hits = _mm_setzero_si128();
    for (const Probe& p : probes_) {
      hits = _mm_or_si128(hits, QUENRA_PROBE_HITS(at, p.first, loadReady(p.firstFold), loadReady(p.firstByte),
                                                  p.second, loadReady(p.secondFold), loadReady(p.secondByte)));
    }
    if (const uint8_t* found = firstBeginning(at, _mm_movemask_epi8(hits), end)) return found;
  }
  return nullptr;
}

#undef QUENRA_PROBE_HITS
#endif

// The first of the candidate positions (bits of `mask`, counted from `at`) where a literal begins.
const uint8_t* LiteralSet::firstBeginning(const uint8_t* at, int mask, const uint8_t* end) const {
  for (auto bits = static_cast<unsigned>(mask); bits != 0; bits &= bits - 1) {
    const uint8_t* candidate = at + __builtin_ctz(bits);
    if (anyBeginsAt(candidate, end)) return candidate;
  }
  return nullptr;
}

size_t LiteralSet::find(std::string_view text, size_t from) const {
  if (probes_.empty() || from > text.size() || text.size() - from < shortest_) return std::string_view::npos;
  const auto* base = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* end = base + text.size();
  const uint8_t* at = base + from;
#if defined(__SSE2__)
  // 16 starting positions at a time, while every probe of them lies inside the text.
  if (static_cast<size_t>(end - at) >= 16 + farthestProbe_) {
    const uint8_t* found = nullptr;
    switch (probes_.size()) {
      case 1: found = scanBlocks<1>(at, end); break;
      case 2: found = scanBlocks<2>(at, end); break;
      case 3: found = scanBlocks<3>(at, end); break;
      case 4: found = scanBlocks<4>(at, end); break;
      default: found = scanBlocksOfMany(at, end); break;
    }
    if (found != nullptr) return static_cast<size_t>(found - base);
  }
#endif
  for (; static_cast<size_t>(end - at) >= shortest_; ++at) {
    if (anyBeginsAt(at, end)) return static_cast<size_t>(at - base);
  }
  return std::string_view::npos;
}

}  // namespace quenra::files
