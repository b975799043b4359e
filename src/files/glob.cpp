#include "files/glob.h"

#include "core/utf8.h"

namespace quenra::files {

namespace {

// Brace alternatives are expanded into separate brace-free patterns; this bounds the product of
// nested or repeated groups so that a hostile pattern cannot exhaust memory.
constexpr size_t kMaxAlternatives = 4096;

Error badPattern() { return Error::plain(std::string(kBadPatternText)); }

// Index of the "]" closing the class opened at p[open], or npos. A "]" right after the opener (or
// after its negation mark) belongs to the class.
size_t classEnd(std::string_view p, size_t open) {
  size_t j = open + 1;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size() && p[j] != ']') ++j;
  return j < p.size() ? j : std::string_view::npos;
}

// Index of the "}" closing the group opened at p[open], or npos; classes inside are skipped.
size_t braceEnd(std::string_view p, size_t open) {
  int depth = 0;
  for (size_t j = open; j < p.size(); ++j) {
    if (p[j] == '[') {
      j = classEnd(p, j);
      if (j == std::string_view::npos) return j;
    } else if (p[j] == '{') {
      ++depth;
    } else if (p[j] == '}') {
      if (--depth == 0) return j;
    }
  }
  return std::string_view::npos;
}

// Checks every class and group and expands the groups into brace-free patterns.
Status expandBraces(const std::string& pattern, std::vector<std::string>& out) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '[') {
      i = classEnd(pattern, i);
      if (i == std::string::npos) return fail(badPattern());
      continue;
    }
    if (pattern[i] != '{') continue;
    size_t close = braceEnd(pattern, i);
    if (close == std::string::npos) return fail(badPattern());
    std::string_view body(pattern.data() + i + 1, close - i - 1);
    std::vector<std::string_view> options;
    int depth = 0;
    size_t start = 0;
    for (size_t j = 0; j < body.size(); ++j) {
      if (body[j] == '[') {
        j = classEnd(body, j);  // cannot fail: braceEnd has seen it close
      } else if (body[j] == '{') {
        ++depth;
      } else if (body[j] == '}') {
        --depth;
      } else if (body[j] == ',' && depth == 0) {
        options.push_back(body.substr(start, j - start));
        start = j + 1;
      }
    }
    options.push_back(body.substr(start));
    const std::string prefix = pattern.substr(0, i);
    const std::string suffix = pattern.substr(close + 1);
    for (std::string_view option : options) {
      if (out.size() >= kMaxAlternatives) return fail(badPattern());
      if (auto s = expandBraces(prefix + std::string(option) + suffix, out); !s) return s;
    }
    return {};
  }
  if (out.size() >= kMaxAlternatives) return fail(badPattern());
  out.push_back(pattern);
  return {};
}

Glob::Token parseClass(std::string_view p, size_t open, size_t close) {
  Glob::Token token;
  token.kind = Glob::Token::Kind::Class;
  size_t j = open + 1;
  if (j < close && (p[j] == '!' || p[j] == '^')) {
    token.negated = true;
    ++j;
  }
  while (j < close) {
    auto lo = utf8::decode(p, j);
    j += lo.size;
    int32_t low = lo.rune < 0 ? static_cast<unsigned char>(p[j - 1]) : lo.rune;
    int32_t high = low;
    if (j + 1 < close && p[j] == '-') {
      auto hi = utf8::decode(p, j + 1);
      high = hi.rune < 0 ? static_cast<unsigned char>(p[j + 1]) : hi.rune;
      j += 1 + hi.size;
    }
    token.ranges.emplace_back(low, high);
  }
  return token;
}

Glob::Segment parseSegment(std::string_view s) {
  Glob::Segment segment;
  if (s == "**") {
    segment.kind = Glob::Segment::Kind::DoubleStar;
    return segment;
  }
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '*') {
      while (i < s.size() && s[i] == '*') ++i;
      Glob::Token star;
      star.kind = Glob::Token::Kind::Star;
      segment.tokens.push_back(std::move(star));
    } else if (c == '?') {
      Glob::Token any;
      any.kind = Glob::Token::Kind::AnyChar;
      segment.tokens.push_back(std::move(any));
      ++i;
    } else if (c == '[') {
      size_t close = classEnd(s, i);
      segment.tokens.push_back(parseClass(s, i, close));
      i = close + 1;
    } else {
      if (segment.tokens.empty() || segment.tokens.back().kind != Glob::Token::Kind::Literal) {
        segment.tokens.push_back(Glob::Token{});
      }
      segment.tokens.back().literal += c;
      ++i;
    }
  }
  if (segment.tokens.empty()) {
    segment.kind = Glob::Segment::Kind::Literal;  // the empty segment
  } else if (segment.tokens.size() == 1 && segment.tokens[0].kind == Glob::Token::Kind::Literal) {
    segment.kind = Glob::Segment::Kind::Literal;
    segment.literal = std::move(segment.tokens[0].literal);
    segment.tokens.clear();
  } else if (segment.tokens.size() == 1 && segment.tokens[0].kind == Glob::Token::Kind::Star) {
    segment.kind = Glob::Segment::Kind::AnyText;
    segment.tokens.clear();
  }
  return segment;
}

Glob::Alternative parseAlternative(std::string_view pattern) {
  Glob::Alternative segments;
  size_t start = 0;
  for (size_t i = 0; i <= pattern.size(); ++i) {
    if (i < pattern.size() && pattern[i] == '[') {
      i = classEnd(pattern, i);  // a "/" inside a class does not split (it can never match)
      continue;
    }
    if (i == pattern.size() || pattern[i] == '/') {
      segments.push_back(parseSegment(pattern.substr(start, i - start)));
      start = i + 1;
    }
  }
  return segments;
}

bool classMatches(const Glob::Token& token, int32_t rune) {
  bool in = false;
  for (const auto& [lo, hi] : token.ranges) {
    if (rune >= lo && rune <= hi) {
      in = true;
      break;
    }
  }
  return in != token.negated;
}

// Length of the token's match at text[i], or -1.
ptrdiff_t tokenMatch(const Glob::Token& token, std::string_view text, size_t i) {
  switch (token.kind) {
    case Glob::Token::Kind::Literal:
      return text.substr(i).starts_with(token.literal) ? static_cast<ptrdiff_t>(token.literal.size()) : -1;
    case Glob::Token::Kind::AnyChar:
      return i < text.size() ? static_cast<ptrdiff_t>(utf8::decode(text, i).size) : -1;
    case Glob::Token::Kind::Class: {
      if (i >= text.size()) return -1;
      auto d = utf8::decode(text, i);
      int32_t rune = d.rune < 0 ? static_cast<unsigned char>(text[i]) : d.rune;
      return classMatches(token, rune) ? static_cast<ptrdiff_t>(d.size) : -1;
    }
    case Glob::Token::Kind::Star:
      break;
  }
  return -1;
}

size_t nextCharacter(std::string_view text, size_t i) {
  ++i;
  while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  return i;
}

// Tokens against one "/"-free piece of the path. Backtracking only to the last "*" is enough
// because every other token matches at most one way at a given position.
bool segmentMatches(const Glob::Segment& segment, std::string_view text) {
  switch (segment.kind) {
    case Glob::Segment::Kind::Literal:
      return text == segment.literal;
    case Glob::Segment::Kind::AnyText:
      return true;
    case Glob::Segment::Kind::DoubleStar:
      return true;
    case Glob::Segment::Kind::Tokens:
      break;
  }
  const auto& tokens = segment.tokens;
  size_t ti = 0;
  size_t si = 0;
  size_t starToken = std::string::npos;
  size_t starText = 0;
  while (si < text.size()) {
    if (ti < tokens.size() && tokens[ti].kind == Glob::Token::Kind::Star) {
      starToken = ti++;
      starText = si;
      continue;
    }
    if (ti < tokens.size()) {
      ptrdiff_t n = tokenMatch(tokens[ti], text, si);
      if (n >= 0) {
        ++ti;
        si += static_cast<size_t>(n);
        continue;
      }
    }
    if (starToken == std::string::npos) return false;
    ti = starToken + 1;
    starText = nextCharacter(text, starText);
    si = starText;
  }
  while (ti < tokens.size() && tokens[ti].kind == Glob::Token::Kind::Star) ++ti;
  return ti == tokens.size();
}

// The remaining path is `rest`; `exhausted` says that no segment is left (a path "" still has one,
// empty, segment).
bool matchFrom(const Glob::Alternative& segments, size_t pi, std::string_view rest, bool exhausted) {
  for (;;) {
    if (pi == segments.size()) return exhausted;
    const Glob::Segment& segment = segments[pi];
    if (segment.kind == Glob::Segment::Kind::DoubleStar) {
      if (pi + 1 == segments.size()) return true;
      for (;;) {
        if (matchFrom(segments, pi + 1, rest, exhausted)) return true;
        if (exhausted) return false;
        size_t slash = rest.find('/');
        if (slash == std::string_view::npos) {
          exhausted = true;
          rest = {};
        } else {
          rest.remove_prefix(slash + 1);
        }
      }
    }
    if (exhausted) return false;
    size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (!segmentMatches(segment, piece)) return false;
    if (slash == std::string_view::npos) {
      exhausted = true;
      rest = {};
    } else {
      rest.remove_prefix(slash + 1);
    }
    ++pi;
  }
}

}  // namespace

Result<Glob> Glob::compile(std::string_view pattern) {
  std::string normalized(pattern);
  for (char& c : normalized) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> variants;
  if (auto s = expandBraces(normalized, variants); !s) return fail(s.error());
  Glob glob;
  glob.alternatives_.reserve(variants.size());
  for (const auto& v : variants) glob.alternatives_.push_back(parseAlternative(v));
  return glob;
}

bool Glob::matches(std::string_view path) const {
  std::string converted;
  if (path.find('\\') != std::string_view::npos) {
    converted.assign(path);
    for (char& c : converted) {
      if (c == '\\') c = '/';
    }
    path = converted;
  }
  for (const auto& alternative : alternatives_) {
    if (matchFrom(alternative, 0, path, false)) return true;
  }
  return false;
}

Result<bool> globMatch(std::string_view pattern, std::string_view path) {
  auto glob = Glob::compile(pattern);
  if (!glob) return fail(glob.error());
  return glob->matches(path);
}

}  // namespace quenra::files
