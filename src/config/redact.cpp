#include "config/redact.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "net/url.h"

namespace quenra::config {

namespace {

struct Span {
  size_t begin;
  size_t end;
  // Not where a URL parser looks for a password (a mistyped prefix, or no scheme): the parser took
  // it for part of a path or host, and its reason may quote it.
  bool misplaced = false;
};

bool isBlankOrQuote(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '"' || c == '\'';
}

// Where the host part of a URL ends, as a URL parser reads it; a blank or a quote ends the URL
// itself inside a message.
bool endsAuthority(char c) { return c == '/' || c == '?' || c == '#' || isBlankOrQuote(c); }

bool inUserName(char c) { return c != ':' && !endsAuthority(c); }

bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The first position at or after a given one where a character of the set stands. The positions
// asked for never decrease, so each part of the text is scanned once however often it is asked.
class ForwardFind {
 public:
  ForwardFind(std::string_view text, bool (*wanted)(char)) : text_(text), wanted_(wanted) {}

  size_t from(size_t pos) {
    if (!scanned_ || pos > found_) {
      size_t i = pos;
      while (i < text_.size() && !wanted_(text_[i])) ++i;
      found_ = i;
      scanned_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  bool (*wanted_)(char);
  size_t found_ = 0;
  bool scanned_ = false;
};

// The passwords of a text, found in one pass. A password starts after the ":" that follows a user
// name; user names start after a run of "/" ("scheme://", and the mistyped "//", "scheme:/" and
// "scheme//") or, for a connection string without a scheme ("user:pw@host"), at the start of the
// text. Where it ends:
//  - when the host part (up to "/", "?", "#", a blank or a quote) holds an "@", at its last "@",
//    as a URL parser reads it, so that an "@" later in the path or query is no password's end;
//  - otherwise the password holds one of those characters (the URL parser was misled): it runs to
//    the next "@". Text after the ":" that reads as a port is a port unless that "@" comes before
//    any query (paths hold no "@"; query values such as mailboxes do);
//  - without any "@", text after the ":" that is no port is a password whose host was left out.
class PasswordScan {
 public:
  explicit PasswordScan(std::string_view text)
      : text_(text),
        authorityEnd_(text, endsAuthority),
        nextAt_(text, [](char c) { return c == '@'; }),
        nextQuery_(text, [](char c) { return c == '?' || c == '#'; }) {}

  std::vector<Span> spans() {
    std::vector<Span> out;
    size_t pos = 0;
    if (auto span = schemelessAtStart()) {
      span->misplaced = true;
      out.push_back(*span);
      pos = span->end;
    }
    while (pos < text_.size()) {
      const size_t slashes = text_.find('/', pos);
      if (slashes == std::string_view::npos) break;
      size_t user = slashes;
      while (user < text_.size() && text_[user] == '/') ++user;
      const bool schemeAndTwoSlashes = user - slashes == 2 && slashes > 0 && text_[slashes - 1] == ':';
      size_t colon = user;
      bool hostLike = false;  // an "@" or a bracket: this is a host (with a port), not a user name
      while (colon < text_.size() && inUserName(text_[colon])) {
        hostLike = hostLike || text_[colon] == '@' || text_[colon] == '[' || text_[colon] == ']';
        ++colon;
      }
      if (colon < text_.size() && text_[colon] == ':') {
        if (auto span = passwordFrom(colon + 1, hostLike)) {
          span->misplaced = !schemeAndTwoSlashes;
          out.push_back(*span);
          pos = span->end;
          continue;
        }
      }
      pos = colon;
    }
    return out;
  }

 private:
  std::optional<Span> schemelessAtStart() {
    size_t colon = 0;
    while (colon < text_.size() && inUserName(text_[colon]) && text_[colon] != '@') ++colon;
    if (colon == 0 || colon + 1 >= text_.size() || text_[colon] != ':') return std::nullopt;
    if (endsAuthority(text_[colon + 1])) return std::nullopt;  // "scheme://", or words of a message
    return passwordFrom(colon + 1, false);
  }

  std::optional<Span> passwordFrom(size_t start, bool hostLike) {
    const size_t end = authorityEnd_.from(start);
    const size_t at = nextAt_.from(start);
    if (at < end) {
      size_t last = end - 1;
      while (text_[last] != '@') --last;
      return Span{start, last};
    }
    if (hostLike) return std::nullopt;
    const bool portLike = allDigits(text_.substr(start, end - start));
    if (at < text_.size() && (!portLike || at < nextQuery_.from(start))) return Span{start, at};
    if (!portLike) return Span{start, end};
    return std::nullopt;
  }

  std::string_view text_;
  ForwardFind authorityEnd_;
  ForwardFind nextAt_;
  ForwardFind nextQuery_;
};

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Finds the occurrences of a set of pieces in one pass over a text (Aho-Corasick).
class PieceFinder {
 public:
  explicit PieceFinder(const std::set<std::string>& pieces) {
    nodes_.emplace_back();
    for (const auto& piece : pieces) add(piece);
    link();
  }

  // Calls visit(begin, end) for the pieces that end at each position, longest first, until it
  // returns true.
  template <class Visit>
  void scan(std::string_view text, Visit visit) const {
    size_t state = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      state = step(state, static_cast<unsigned char>(text[i]));
      for (size_t s = nodes_[state].terminal ? state : nodes_[state].dict; s != 0; s = nodes_[s].dict) {
        if (visit(i + 1 - nodes_[s].depth, i + 1)) break;
      }
    }
  }

 private:
  struct Node {
    std::map<unsigned char, size_t> next;
    size_t fail = 0;
    size_t dict = 0;  // the longest proper suffix that is a piece; 0 for none
    size_t depth = 0;
    bool terminal = false;
  };

  void add(std::string_view piece) {
    size_t state = 0;
    for (char c : piece) {
      auto [it, added] = nodes_[state].next.try_emplace(static_cast<unsigned char>(c), nodes_.size());
      const size_t child = it->second;
      if (added) {
        nodes_.emplace_back();
        nodes_.back().depth = nodes_[state].depth + 1;
      }
      state = child;
    }
    nodes_[state].terminal = true;
  }

  // Failure and dictionary links, breadth first so that a node's links exist before its children's.
  void link() {
    std::vector<size_t> queue;
    for (const auto& [c, child] : nodes_[0].next) queue.push_back(child);
    for (size_t q = 0; q < queue.size(); ++q) {
      const size_t node = queue[q];
      for (const auto& [c, child] : nodes_[node].next) {
        size_t f = nodes_[node].fail;
        while (f != 0 && !nodes_[f].next.contains(c)) f = nodes_[f].fail;
        auto it = nodes_[f].next.find(c);
        nodes_[child].fail = it != nodes_[f].next.end() && it->second != child ? it->second : 0;
        const Node& fail = nodes_[nodes_[child].fail];
        nodes_[child].dict = fail.terminal ? nodes_[child].fail : fail.dict;
        queue.push_back(child);
      }
    }
  }

  size_t step(size_t state, unsigned char c) const {
    for (;;) {
      auto it = nodes_[state].next.find(c);
      if (it != nodes_[state].next.end()) return it->second;
      if (state == 0) return 0;
      state = nodes_[state].fail;
    }
  }

  std::vector<Node> nodes_;
};

// The pieces a URL parser may cut a misplaced password into: it splits at "/", "?", "#", "&", "=",
// ":" and "@", and decodes escapes (and "+" in query values).
void addPasswordPieces(std::string_view password, std::set<std::string>& pieces) {
  size_t start = 0;
  for (size_t i = 0; i <= password.size(); ++i) {
    if (i < password.size() && std::string_view("/?#&=:@").find(password[i]) == std::string_view::npos) continue;
    std::string_view raw = password.substr(start, i - start);
    start = i + 1;
    if (raw.empty()) continue;
    pieces.emplace(raw);
    if (auto decoded = net::pathUnescape(raw); decoded && !decoded->empty()) pieces.insert(*decoded);
    if (auto decoded = net::queryUnescape(raw); decoded && !decoded->empty()) pieces.insert(*decoded);
  }
}

// Hidden bytes as counts of covering spans: +1 at a span's start, -1 at its end.
class Cover {
 public:
  explicit Cover(size_t size) : delta_(size + 1, 0) {}
  void add(Span s) {
    ++delta_[s.begin];
    --delta_[s.end];
    if (s.begin == s.end) empty_.push_back(s.begin);
  }

  // The text with each run of covered bytes, and each empty span (a password of no characters),
  // written as one "***".
  std::string apply(std::string_view text) {
    std::sort(empty_.begin(), empty_.end());
    std::string out;
    out.reserve(text.size());
    size_t nextEmpty = 0;
    long depth = 0;
    bool inRun = false;
    for (size_t i = 0; i <= text.size(); ++i) {
      bool emptyHere = false;
      while (nextEmpty < empty_.size() && empty_[nextEmpty] == i) {
        emptyHere = true;
        ++nextEmpty;
      }
      depth += delta_[i];
      const bool covered = i < text.size() && depth > 0;
      if ((covered || emptyHere) && !inRun) out += "***";
      if (!covered && i < text.size()) out += text[i];
      inRun = covered;
    }
    return out;
  }

 private:
  std::vector<long> delta_;
  std::vector<size_t> empty_;
};

}  // namespace

std::string redactPasswords(std::string_view text) {
  Cover cover(text.size());
  for (const Span& s : PasswordScan(text).spans()) cover.add(s);
  return cover.apply(text);
}

std::string redactMessage(std::string_view message, std::string_view connectionString) {
  Cover cover(message.size());
  for (const Span& s : PasswordScan(message).spans()) cover.add(s);

  std::set<std::string> pieces;
  for (const Span& s : PasswordScan(connectionString).spans()) {
    std::string_view password = connectionString.substr(s.begin, s.end - s.begin);
    // A password inside the host part reached the parser as a password; only a misplaced one, or one
    // that cut the host part short, can turn up elsewhere in its reason.
    if (!s.misplaced && std::none_of(password.begin(), password.end(), endsAuthority)) continue;
    addPasswordPieces(password, pieces);
  }
  if (!pieces.empty()) {
    // Each piece where it stands alone, not inside a longer word or number. The pieces ending at one
    // place share their last character, so once that joins what follows, none stands alone.
    PieceFinder(pieces).scan(message, [&](size_t begin, size_t end) {
      const bool joinedAfter = end < message.size() && isAlnum(message[end]) && isAlnum(message[end - 1]);
      if (joinedAfter) return true;
      const bool joinedBefore = begin > 0 && isAlnum(message[begin - 1]) && isAlnum(message[begin]);
      if (joinedBefore) return false;
      cover.add(Span{begin, end});
      return true;
    });
  }
  return cover.apply(message);
}

}  // namespace quenra::config
