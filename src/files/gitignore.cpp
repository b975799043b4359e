/*
 * Turns .gitignore files into rules and decides whether a path is ignored by them.
 * collectGitignoreAncestry climbs from the walk root to the stop directory and parses the files
 * top down, so that later groups outrank earlier ones. Parsing keeps rules in file order, and
 * GitignoreIndex refers to them by position, with the highest matching position winning.
 * GitignoreMatcher::match puts a path in terms of the stop directory, gathers the groups of its
 * ancestors and hands them to matchGitignoreGroups. A directory's rules take part only after
 * loadSubdir has read them, so that call must come before matching the entries below it.
 */
#include "files/gitignore.h"

#include <algorithm>

#include "core/format.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace quenra::files {

namespace {

constexpr size_t kMaxLineBytes = 64 * 1024;
constexpr size_t kReadChunk = 64 * 1024;

// Any entry named .git counts, whether it is a directory or a plain file.
bool hasGitEntry(const std::string& dir) { return platform::lstatPath(platform::joinPath(dir, ".git")).has_value(); }

// The path of `dir` relative to its ancestor `top` (both clean), "" when they are the same.
std::string relativeTo(const std::string& top, const std::string& dir) {
  // Only lengths are compared, so dir must really lie at or below top.
  if (dir.size() <= top.size()) return "";
  size_t start = top.size();
  // A top that ends in a separator, such as "/", has none left to skip: "/" and "/a" give "a",
  // just as "/r" and "/r/a" do.
  if (start > 0 && top.back() != '/' && top.back() != '\\') ++start;
  return dir.substr(start);
}

// The last "/"-separated element.
std::string_view lastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A match on an ancestor covers whatever lies below it, while a match on the full path counts only
// for a directory. With "build/", the file "build/x.o" matches through its element "build", but a
// plain file named "build" does not.
bool matchesDirectory(const GitignoreRule& rule, std::string_view path, bool isDir) {
  if (rule.rooted || rule.hasSlash) {
    // Leading parts in increasing length: "a", "a/b", ...
    size_t end = 0;
    for (;;) {
      end = path.find('/', end);
      bool whole = end == std::string_view::npos;
      std::string_view prefix = whole ? path : path.substr(0, end);
      if (rule.glob.matches(prefix)) return !whole || isDir;
      if (whole) return false;
      ++end;
    }
  }
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    bool last = end == std::string_view::npos;
    std::string_view element = path.substr(start, last ? std::string_view::npos : end - start);
    if (rule.glob.matches(element)) return !last || isDir;
    if (last) return false;
    start = end + 1;
  }
}

}  // namespace

// Patterns, bases and paths go through the same clean-up because they are later compared byte for
// byte.
std::string cleanGitignorePath(std::string_view path) {
  std::string cleaned = platform::cleanPath(path);
  for (char& c : cleaned) {
    if (c == '\\') c = '/';
  }
  if (cleaned == ".") return "";
  if (cleaned.starts_with("./")) cleaned.erase(0, 2);
  return cleaned;
}

// Markers are stripped from the outside in: "!/build/" becomes negated, rooted and dirOnly with
// the pattern "build". When this returns false, rule may be half filled and must not be used.
bool parseGitignoreLine(std::string_view line, std::string_view baseDir, GitignoreRule& rule) {
  std::string_view text = trimSpace(line);
  if (text.empty() || text[0] == '#') return false;
  // readRules passes the same object for line after line, so flags from the previous one must be
  // cleared.
  rule = GitignoreRule{};
  if (text[0] == '!') {
    rule.negated = true;
    text.remove_prefix(1);
  }
  if (!text.empty() && text[0] == '/') {
    rule.rooted = true;
    text.remove_prefix(1);
  }
  if (!text.empty() && text.back() == '/') {
    rule.dirOnly = true;
    text.remove_suffix(1);
  }
  rule.pattern = cleanGitignorePath(text);
  if (rule.pattern.empty()) return false;
  // Looked up after the outer slashes are gone, so "build/" still counts as a bare name that
  // matches at any depth. "/build" has no slash left either; only rooted ties it to the base
  // directory.
  rule.hasSlash = rule.pattern.find('/') != std::string::npos;
  auto glob = Glob::compile(rule.pattern);
  if (!glob) return false;
  rule.glob = std::move(*glob);
  rule.baseDir = std::string(baseDir);
  return true;
}

bool ruleMatches(const GitignoreRule& rule, std::string_view path, bool isDir) {
  if (!rule.baseDir.empty()) {
    if (path.size() == rule.baseDir.size() && path == rule.baseDir) return false;  // nothing left
    // The byte after the base must be a slash: base "src" accepts "src/a.c" but not "srcs/a.c".
    if (!path.starts_with(rule.baseDir) || path.size() <= rule.baseDir.size() || path[rule.baseDir.size()] != '/') {
      return false;
    }
    path.remove_prefix(rule.baseDir.size() + 1);
  }
  if (path.empty()) return false;
  if (rule.dirOnly) return matchesDirectory(rule, path, isDir);
  if (rule.rooted || rule.hasSlash) return rule.glob.matches(path);
  return rule.glob.matches(lastElement(path));
}

namespace {

// A backslash needs no entry here, since cleanGitignorePath has already turned it into "/" in
// patterns.
bool isGlobSpecial(char c) { return c == '*' || c == '?' || c == '[' || c == '{'; }

bool plainText(std::string_view text) { return std::none_of(text.begin(), text.end(), isGlobSpecial); }

bool hasSlash(std::string_view text) { return text.find('/') != std::string_view::npos; }

// UTF-8 bytes after the first of a character have the form 10xxxxxx, 0x80 to 0xBF.
bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool GitignoreIndex::Shapes::empty() const {
  return exact.empty() && extension.empty() && prefixes.empty() && suffixes.empty() && globs.empty();
}

// The shapes below match exactly what the glob matcher would: "*" never crosses a "/", and a
// literal is compared byte for byte. A suffix must not begin inside a character, where "*" cannot end.
void GitignoreIndex::Shapes::add(const GitignoreRule& rule, int position) {
  const std::string_view pattern = rule.pattern;
  // Rules are added in rising position, so overwriting keeps the last of several equal patterns,
  // the one that decides, even if an earlier one was negated and it is not.
  auto keepLast = [position](NameMap& map, std::string_view key) {
    auto [it, added] = map.try_emplace(std::string(key), position);
    if (!added) it->second = position;
  };
  if (plainText(pattern)) return keepLast(exact, pattern);
  // An empty pattern counts as plain text and has returned above, so there is at least one
  // character here.
  const std::string_view afterStar = pattern.substr(1);
  if (pattern[0] == '*' && !afterStar.empty() && plainText(afterStar) && !hasSlash(afterStar) &&
      !isContinuationByte(afterStar[0])) {
    const std::string_view ext = afterStar.substr(1);
    // best() looks up only the text after the last dot, so "*.log" fits the map, while "*.tar.gz"
    // must become the suffix ".tar.gz".
    if (afterStar[0] == '.' && !ext.empty() && ext.find('.') == std::string_view::npos) {
      return keepLast(extension, ext);
    }
    suffixes.push_back(Affix{std::string(afterStar), position});
    return;
  }
  // "name*" and "dir/*"; not "dir/**", whose "**" also matches deeper paths.
  const std::string_view beforeStar = pattern.substr(0, pattern.size() - 1);
  // A lone "*" ends up here with an empty prefix, which fits any candidate without a slash.
  if (pattern.back() == '*' && plainText(beforeStar)) {
    prefixes.push_back(Affix{std::string(beforeStar), position});
    return;
  }
  globs.emplace_back(rule.glob, position);
}

// Must run after the last add() and before best(), which stops at the first entry that cannot
// improve the result.
void GitignoreIndex::Shapes::finish() {
  auto lastFirst = [](const auto& a, const auto& b) { return a.rule > b.rule; };
  std::sort(prefixes.begin(), prefixes.end(), lastFirst);
  std::sort(suffixes.begin(), suffixes.end(), lastFirst);
  std::sort(globs.begin(), globs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
}

// found is the position to beat, so results carry over from one shape to the next. With found at 5
// and prefixes at 9, 7 and 3, a miss on 9 and a hit on 7 give 7, and 3 is never compared.
int GitignoreIndex::Shapes::best(std::string_view candidate, int found, const Context* ctx) const {
  auto lookup = [&](const NameMap& map, std::string_view key) {
    if (map.empty()) return;
    auto it = map.find(key);
    if (it != map.end() && it->second > found) found = it->second;
  };
  lookup(exact, candidate);
  if (!extension.empty()) {
    const size_t dot = candidate.rfind('.');
    if (dot != std::string_view::npos && !hasSlash(candidate)) lookup(extension, candidate.substr(dot + 1));
  }
  for (const Affix& p : prefixes) {
    if (p.rule <= found) break;
    if (candidate.starts_with(p.text) && !hasSlash(candidate.substr(p.text.size()))) {
      found = p.rule;
      break;
    }
  }
  for (const Affix& s : suffixes) {
    if (s.rule <= found) break;
    if (candidate.ends_with(s.text) && !hasSlash(candidate.substr(0, candidate.size() - s.text.size()))) {
      found = s.rule;
      break;
    }
  }
  // Real glob matching comes last, when the cheaper shapes may already have raised found and cut
  // this loop short.
  for (const auto& [glob, rule] : globs) {
    if (rule <= found) break;
    if (glob.matches(candidate, ctx)) {
      found = rule;
      break;
    }
  }
  return found;
}

GitignoreIndex::GitignoreIndex(const std::vector<GitignoreRule>& rules) {
  for (size_t i = 0; i < rules.size(); ++i) {
    const GitignoreRule& rule = rules[i];
    const bool wholePath = rule.rooted || rule.hasSlash;
    // For example, "*.o" goes to names_, "a/b" to paths_, "build/" to dirNames_ and "/build/" to
    // dirPaths_.
    Shapes& shapes = rule.dirOnly ? (wholePath ? dirPaths_ : dirNames_) : (wholePath ? paths_ : names_);
    shapes.add(rule, static_cast<int>(i));
  }
  for (Shapes* shapes : {&names_, &paths_, &dirNames_, &dirPaths_}) shapes->finish();
}

int GitignoreIndex::lastMatch(std::string_view path, bool isDir, const Context* ctx) const {
  int found = -1;
  if (!names_.empty()) found = names_.best(lastElement(path), found, ctx);
  if (!paths_.empty()) found = paths_.best(path, found, ctx);
  if (dirNames_.empty() && dirPaths_.empty()) return found;
  // Directory rules: any ancestor of the path, or the path itself when it is a directory.
  for (size_t start = 0;;) {
    const size_t end = path.find('/', start);
    const bool last = end == std::string_view::npos;
    // For the file "a/b/c" this tests the names "a" and "b" and the paths "a" and "a/b"; "c" and
    // "a/b/c" are added only when it is a directory.
    if (!last || isDir) {
      const size_t stop = last ? path.size() : end;
      if (!dirNames_.empty()) found = dirNames_.best(path.substr(start, stop - start), found, ctx);
      if (!dirPaths_.empty()) found = dirPaths_.best(path.substr(0, stop), found, ctx);
    }
    if (last) return found;
    start = end + 1;
  }
}

namespace {

void readRules(const std::string& file, GitignoreGroup& group) {
  auto opened = platform::ReadOnlyFile::open(file);
  // A directory without a .gitignore is handled here too: the group simply stays empty.
  if (!opened) return;
  std::string line;
  std::vector<char> chunk(kReadChunk);
  GitignoreRule rule;
  auto takeLine = [&]() {
    if (parseGitignoreLine(line, group.baseDir, rule)) group.rules.push_back(std::move(rule));
    line.clear();
  };
  for (;;) {
    auto got = opened->read(chunk.data(), chunk.size());
    if (!got || *got == 0) break;  // a read error ends the file like its end does
    std::string_view data(chunk.data(), *got);
    while (!data.empty()) {
      size_t newline = data.find('\n');
      // A line may span several reads, so its pieces collect in line until a line feed arrives.
      line.append(data.substr(0, newline));
      // Checked before the line feed is found, which bounds the memory a file without line feeds
      // can take. Rules already parsed from the file stay.
      if (line.size() > kMaxLineBytes) return;  // an over-long line ends this file's rules
      if (newline == std::string_view::npos) break;
      takeLine();
      data.remove_prefix(newline + 1);
    }
  }
  // The last line may lack a line feed.
  if (!line.empty()) takeLine();
}

}  // namespace

GitignoreGroup parseGitignoreFile(const std::string& file, std::string baseDir) {
  GitignoreGroup group;
  group.baseDir = std::move(baseDir);
  readRules(file, group);
  // The index holds positions in rules, so rules must not be reordered or changed after this.
  group.index = GitignoreIndex(group.rules);
  return group;
}

bool matchGitignoreGroups(const std::vector<const GitignoreGroup*>& groups, std::string_view path, bool isDir,
                          const Context* ctx) {
  // The last rule that matches decides: the groups from the last, each group's last match.
  for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
    const GitignoreGroup& group = **it;
    std::string_view rest = path;
    if (!group.baseDir.empty()) {
      // A path equal to the base is skipped as well: a directory is not subject to its own
      // .gitignore.
      if (rest.size() <= group.baseDir.size() || !rest.starts_with(group.baseDir) || rest[group.baseDir.size()] != '/') {
        continue;
      }
      rest.remove_prefix(group.baseDir.size() + 1);
    }
    if (rest.empty()) continue;
    if (rest.find('\\') != std::string_view::npos) {
      // The glob matcher reads a backslash in a name as a separator; the index compares bytes, so
      // such rare names take the rule-by-rule way.
      for (auto rule = group.rules.rbegin(); rule != group.rules.rend(); ++rule) {
        // ruleMatches strips the base directory itself, so it gets the full path and not rest.
        if (ruleMatches(*rule, path, isDir)) return !rule->negated;
      }
      continue;
    }
    const int found = group.index.lastMatch(rest, isDir, ctx);
    if (found >= 0) return !group.rules[static_cast<size_t>(found)].negated;
  }
  return false;
}

// With walk root "/r/src/app" and a .git in "/r", the chain is "/r/src/app", "/r/src", "/r"; the
// prefix becomes "src/app" and the bases are "", "src" and "src/app". The walk root must already
// be clean, since relative paths are cut by length.
GitignoreAncestry collectGitignoreAncestry(const std::string& walkRoot) {
  std::vector<std::string> chain;  // walk root first
  std::string dir = walkRoot;
  for (;;) {
    chain.push_back(dir);
    // Tested after the push, so the git root's own .gitignore is included.
    if (hasGitEntry(dir)) break;
    std::string parent = platform::dirName(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  GitignoreAncestry ancestry;
  ancestry.stopDir = chain.back();
  ancestry.walkRootPrefix = cleanGitignorePath(relativeTo(ancestry.stopDir, walkRoot));
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    GitignoreGroup group = parseGitignoreFile(platform::joinPath(*it, ".gitignore"),
                                              cleanGitignorePath(relativeTo(ancestry.stopDir, *it)));
    if (!group.rules.empty()) ancestry.groups.push_back(std::move(group));
  }
  return ancestry;
}

GitignoreMatcher::GitignoreMatcher(std::string walkRoot) : walkRoot_(platform::cleanPath(walkRoot)) {
  GitignoreAncestry ancestry = collectGitignoreAncestry(walkRoot_);
  stopDir_ = std::move(ancestry.stopDir);
  walkRootPrefix_ = std::move(ancestry.walkRootPrefix);
  for (auto& group : ancestry.groups) addGroup(std::move(group));
}

void GitignoreMatcher::addGroup(GitignoreGroup group) {
  if (group.rules.empty()) return;
  ruleCount_ += group.rules.size();
  groups_.push_back(std::make_unique<GitignoreGroup>(std::move(group)));
  // The key is read from the stored group because the parameter has been moved from.
  byBase_[groups_.back()->baseDir].push_back(groups_.back().get());
}

// With the prefix "src", loading "lib" gives the base "src/lib". The constructor has already read
// the walk root's own file, so this is for directories below it. It changes the containers match()
// reads, without a lock, so the two must not run at the same time.
void GitignoreMatcher::loadSubdir(std::string_view relativeDir) {
  std::string fromStop =
      walkRootPrefix_.empty() ? std::string(relativeDir) : walkRootPrefix_ + "/" + std::string(relativeDir);
  addGroup(parseGitignoreFile(platform::joinPath(platform::joinPath(walkRoot_, relativeDir), ".gitignore"),
                              cleanGitignorePath(fromStop)));
}

bool GitignoreMatcher::match(std::string_view relativePath, bool isDir) const {
  if (ruleCount_ == 0) return false;
  std::string path = cleanGitignorePath(relativePath);
  // The walk root itself cleans to "" and is never ignored.
  if (path.empty()) return false;
  if (!walkRootPrefix_.empty()) path = walkRootPrefix_ + "/" + path;
  // The groups of the path's ancestors, shortest base first.
  std::vector<const GitignoreGroup*> applicable;
  auto add = [&](std::string_view base) {
    auto it = byBase_.find(base);
    if (it != byBase_.end()) applicable.insert(applicable.end(), it->second.begin(), it->second.end());
  };
  add("");
  // For "src/a/b" this adds the bases "src" and "src/a", but not the full path.
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    add(std::string_view(path).substr(0, slash));
  }
  return matchGitignoreGroups(applicable, path, isDir);
}

}  // namespace quenra::files
