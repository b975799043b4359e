#include "config/redact.h"

#include <algorithm>
#include <vector>

#include <re2/re2.h>

#include "net/url.h"

namespace quenra::config {

namespace {

RE2::Options quietOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

// scheme://user:password@ — the password runs to the last "@" of the text.
const RE2& userInfoPassword() {
  static const RE2 re(R"re(([A-Za-z][A-Za-z0-9+.-]*://[^:/?#\s"']*):(?s:.*)@)re", quietOptions());
  return re;
}

// scheme://user:text with no "@" after it; the caller decides whether the text is a port.
const RE2& passwordWithoutHost() {
  static const RE2 re(R"re(([A-Za-z][A-Za-z0-9+.-]*://[^\[\]:/?#@\s"']+):([^/?#@\s"']+))re", quietOptions());
  return re;
}

// user:password@host without a scheme, as some drivers write it ("root:pw@tcp(db:3306)/app"); only
// at the start of the text, where a connection string begins.
const RE2& schemelessUserInfoPassword() {
  static const RE2 re(R"re(^([^:/?#@\s"']+):([^/](?s:.*))@)re", quietOptions());
  return re;
}

struct Span {
  size_t begin;
  size_t end;
};

bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Where the passwords of `text` stand; spans do not overlap and come in order.
std::vector<Span> passwordSpans(std::string_view text) {
  std::vector<Span> spans;
  size_t pos = 0;
  re2::StringPiece start[3];
  if (schemelessUserInfoPassword().Match(text, 0, text.size(), RE2::ANCHOR_START, start, 3)) {
    size_t begin = static_cast<size_t>(start[2].data() - text.data());
    spans.push_back({begin, begin + start[2].size()});
    pos = begin + start[2].size() + 1;
  }
  while (pos < text.size()) {
    re2::StringPiece groups[3];
    if (userInfoPassword().Match(text, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
      size_t begin = static_cast<size_t>(groups[1].data() - text.data()) + groups[1].size() + 1;  // after ":"
      size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size() - 1;   // the "@"
      spans.push_back({begin, end});
      pos = end + 1;
      continue;
    }
    if (passwordWithoutHost().Match(text, pos, text.size(), RE2::UNANCHORED, groups, 3)) {
      size_t begin = static_cast<size_t>(groups[2].data() - text.data());
      size_t end = begin + groups[2].size();
      std::string_view candidate(groups[2].data(), groups[2].size());
      if (!allDigits(candidate)) spans.push_back({begin, end});
      pos = end;
      continue;
    }
    break;
  }
  return spans;
}

std::string replaceSpans(std::string_view text, const std::vector<Span>& spans) {
  std::string out;
  size_t pos = 0;
  for (const Span& s : spans) {
    out.append(text.substr(pos, s.begin - pos));
    out += "***";
    pos = s.end;
  }
  out.append(text.substr(pos));
  return out;
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Replaces each occurrence of the piece that is not part of a longer word or number.
void replaceStandalone(std::string& text, std::string_view piece) {
  if (piece.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(piece, pos)) != std::string::npos) {
    size_t end = pos + piece.size();
    bool joinedBefore = pos > 0 && isAlnum(text[pos - 1]) && isAlnum(piece.front());
    bool joinedAfter = end < text.size() && isAlnum(text[end]) && isAlnum(piece.back());
    if (joinedBefore || joinedAfter) {
      pos += 1;
      continue;
    }
    text.replace(pos, piece.size(), "***");
    pos += 3;
  }
}

// The pieces a URL parser may cut a misplaced password into: it splits at "/", "?", "#", "&", "=",
// ":" and "@", and decodes escapes (and "+" in query values).
std::vector<std::string> passwordPieces(std::string_view password) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= password.size(); ++i) {
    if (i < password.size() && std::string_view("/?#&=:@").find(password[i]) == std::string_view::npos) continue;
    std::string_view raw = password.substr(start, i - start);
    start = i + 1;
    if (raw.empty() || raw == "***") continue;
    pieces.emplace_back(raw);
    if (auto decoded = net::pathUnescape(raw); decoded && !decoded->empty()) pieces.push_back(*decoded);
    if (auto decoded = net::queryUnescape(raw); decoded && !decoded->empty()) pieces.push_back(*decoded);
  }
  std::sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return pieces;
}

}  // namespace

std::string redactPasswords(std::string_view text) { return replaceSpans(text, passwordSpans(text)); }

std::string redactMessage(std::string_view message, std::string_view connectionString) {
  std::string out = redactPasswords(message);
  for (const Span& s : passwordSpans(connectionString)) {
    std::string_view password = connectionString.substr(s.begin, s.end - s.begin);
    if (password.find_first_of("/?#") == std::string_view::npos) continue;  // stayed in the user info
    for (const std::string& piece : passwordPieces(password)) replaceStandalone(out, piece);
  }
  return out;
}

}  // namespace quenra::config
