#include "files/glob.h"

#include <algorithm>

#include "core/format.h"
#include "core/utf8.h"

namespace quenra::files {

namespace {

Error badPattern() { return Error::plain(std::string(kBadPatternText)); }

Error tooManyAlternatives() {
  return Error::plain(strprintf("brace expansion exceeds the limit of %zu alternatives", kMaxGlobAlternatives));
}

Error tooManyBytes() {
  return Error::plain(strprintf("brace expansion exceeds the limit of %zu bytes", kMaxGlobExpandedBytes));
}

Error nestedTooDeep() {
  return Error::plain(strprintf("brace groups nested deeper than the limit of %zu", kMaxGlobBraceDepth));
}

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
  size_t depth = 0;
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

// The options of the group body between its braces, split at the commas outside nested groups.
std::vector<std::string_view> groupOptions(std::string_view body) {
  std::vector<std::string_view> options;
  size_t depth = 0;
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
  return options;
}

size_t totalBytes(const std::vector<std::string>& variants) {
  size_t bytes = 0;
  for (const auto& v : variants) bytes += v.size();
  return bytes;
}

// Expands the brace groups of `text` into its brace-free variants, checking every class and group
// on the way. Text between groups is appended to every variant; a group multiplies the variants by
// its options' own expansions. Recursion goes only as deep as the groups nest.
Status expandBraces(std::string_view text, size_t depth, std::vector<std::string>& variants) {
  if (depth > kMaxGlobBraceDepth) return fail(nestedTooDeep());
  variants.assign(1, std::string());
  size_t literalStart = 0;
  auto appendLiteral = [&](size_t end) {
    std::string_view literal = text.substr(literalStart, end - literalStart);
    for (auto& v : variants) v.append(literal);
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[') {
      i = classEnd(text, i);
      if (i == std::string_view::npos) return fail(badPattern());
      continue;
    }
    if (text[i] != '{') continue;
    const size_t close = braceEnd(text, i);
    if (close == std::string_view::npos) return fail(badPattern());
    appendLiteral(i);
    std::vector<std::string> choices;
    for (std::string_view option : groupOptions(text.substr(i + 1, close - i - 1))) {
      std::vector<std::string> expanded;
      if (auto s = expandBraces(option, depth + 1, expanded); !s) return s;
      if (choices.size() + expanded.size() > kMaxGlobAlternatives) return fail(tooManyAlternatives());
      for (auto& e : expanded) choices.push_back(std::move(e));
    }
    if (variants.size() * choices.size() > kMaxGlobAlternatives) return fail(tooManyAlternatives());
    if (totalBytes(variants) * choices.size() + totalBytes(choices) * variants.size() > kMaxGlobExpandedBytes) {
      return fail(tooManyBytes());
    }
    std::vector<std::string> product;
    product.reserve(variants.size() * choices.size());
    for (const auto& v : variants) {
      for (const auto& c : choices) product.push_back(v + c);
    }
    variants = std::move(product);
    literalStart = close + 1;
    i = close;
  }
  if (totalBytes(variants) + variants.size() * (text.size() - literalStart) > kMaxGlobExpandedBytes) {
    return fail(tooManyBytes());
  }
  appendLiteral(text.size());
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
  Glob::Alternative alternative;
  auto add = [&](std::string_view text) {
    Glob::Segment segment = parseSegment(text);
    if (segment.kind == Glob::Segment::Kind::DoubleStar) {
      // "**/**" matches exactly what "**" matches; keeping one makes such runs cost nothing.
      if (!alternative.segments.empty() && alternative.segments.back().kind == Glob::Segment::Kind::DoubleStar) return;
      ++alternative.doubleStars;
    }
    alternative.segments.push_back(std::move(segment));
  };
  size_t start = 0;
  for (size_t i = 0; i <= pattern.size(); ++i) {
    if (i < pattern.size() && pattern[i] == '[') {
      i = classEnd(pattern, i);  // a "/" inside a class does not split (it can never match)
      continue;
    }
    if (i == pattern.size() || pattern[i] == '/') {
      add(pattern.substr(start, i - start));
      start = i + 1;
    }
  }
  return alternative;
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

// Counts the work of one match and looks at the context every so often.
class CancelCheck {
 public:
  explicit CancelCheck(const Context* ctx) : ctx_(ctx) {}
  // False once the context has ended.
  bool step(size_t work) {
    if (ctx_ == nullptr) return true;
    work_ += work;
    if (work_ < kWorkBetweenChecks) return true;
    work_ = 0;
    cancelled_ = cancelled_ || ctx_->done();
    return !cancelled_;
  }
  bool cancelled() const { return cancelled_; }

 private:
  static constexpr size_t kWorkBetweenChecks = 1 << 16;
  const Context* ctx_;
  size_t work_ = 0;
  bool cancelled_ = false;
};

// Tokens against one "/"-free piece of the path. Backtracking only to the last "*" is enough
// because every other token matches at most one way at a given position.
bool segmentMatches(const Glob::Segment& segment, std::string_view text, CancelCheck& check) {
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
    if (!check.step(ti - starToken)) return false;
    ti = starToken + 1;
    starText = nextCharacter(text, starText);
    si = starText;
  }
  while (ti < tokens.size() && tokens[ti].kind == Glob::Token::Kind::Star) ++ti;
  return ti == tokens.size();
}

// At most one "**": plain backtracking, which then tries each place for the "**" once. The
// remaining path is `rest`; `exhausted` says that no segment is left (a path "" still has one,
// empty, segment).
bool matchFrom(const std::vector<Glob::Segment>& segments, size_t pi, std::string_view rest, bool exhausted,
               CancelCheck& check) {
  for (;;) {
    if (pi == segments.size()) return exhausted;
    const Glob::Segment& segment = segments[pi];
    if (segment.kind == Glob::Segment::Kind::DoubleStar) {
      if (pi + 1 == segments.size()) return true;
      for (;;) {
        if (matchFrom(segments, pi + 1, rest, exhausted, check)) return true;
        if (exhausted || check.cancelled()) return false;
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
    if (!segmentMatches(segment, piece, check)) return false;
    if (slash == std::string_view::npos) {
      exhausted = true;
      rest = {};
    } else {
      rest.remove_prefix(slash + 1);
    }
    ++pi;
  }
}

// Several "**": backtracking would try every combination of their places, so the pattern runs as
// a set of states instead. A state is the number of path elements consumed so far (all of them:
// nothing left). Each segment is tried once per state, so the cost is segments times elements.
bool matchStates(const std::vector<Glob::Segment>& segments, std::string_view path, CancelCheck& check) {
  std::vector<std::string_view> elements;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      elements.push_back(path.substr(start));
      break;
    }
    elements.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  const size_t all = elements.size();
  std::vector<char> current(all + 1, 0), next(all + 1, 0);
  current[0] = 1;
  for (const Glob::Segment& segment : segments) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    if (segment.kind == Glob::Segment::Kind::DoubleStar) {
      // Zero or more elements: every state from the first reached one on.
      auto first = std::find(current.begin(), current.end(), 1);
      std::fill(next.begin() + (first - current.begin()), next.end(), 1);
      any = first != current.end();
    } else {
      for (size_t k = 0; k < all; ++k) {
        if (!current[k] || !segmentMatches(segment, elements[k], check)) continue;
        next[k + 1] = 1;
        any = true;
      }
      if (!check.step(all)) return false;
    }
    if (!any) return false;
    current.swap(next);
  }
  return current[all] != 0;
}

}  // namespace

Result<Glob> Glob::compile(std::string_view pattern) {
  std::string normalized(pattern);
  for (char& c : normalized) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> variants;
  if (auto s = expandBraces(normalized, 0, variants); !s) return fail(s.error());
  Glob glob;
  glob.alternatives_.reserve(variants.size());
  for (const auto& v : variants) glob.alternatives_.push_back(parseAlternative(v));
  return glob;
}

bool Glob::matches(std::string_view path, const Context* ctx) const {
  std::string converted;
  if (path.find('\\') != std::string_view::npos) {
    converted.assign(path);
    for (char& c : converted) {
      if (c == '\\') c = '/';
    }
    path = converted;
  }
  CancelCheck check(ctx);
  for (const auto& alternative : alternatives_) {
    const bool matched = alternative.doubleStars > 1 ? matchStates(alternative.segments, path, check)
                                                     : matchFrom(alternative.segments, 0, path, false, check);
    if (matched) return true;
    if (!check.step(1)) return false;
  }
  return false;
}

Result<bool> globMatch(std::string_view pattern, std::string_view path) {
  auto glob = Glob::compile(pattern);
  if (!glob) return fail(glob.error());
  return glob->matches(path);
}

}  // namespace quenra::files
