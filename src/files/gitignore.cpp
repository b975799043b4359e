#include "files/gitignore.h"

#include "core/format.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace quenra::files {

namespace {

constexpr size_t kMaxLineBytes = 64 * 1024;
constexpr size_t kReadChunk = 64 * 1024;

bool hasGitEntry(const std::string& dir) { return platform::lstatPath(platform::joinPath(dir, ".git")).has_value(); }

// The path of `dir` relative to its ancestor `top` (both clean), "" when they are the same.
std::string relativeTo(const std::string& top, const std::string& dir) {
  if (dir.size() <= top.size()) return "";
  size_t start = top.size();
  if (start > 0 && top.back() != '/' && top.back() != '\\') ++start;
  return dir.substr(start);
}

// The last "/"-separated element.
std::string_view lastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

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

std::string cleanGitignorePath(std::string_view path) {
  std::string cleaned = platform::cleanPath(path);
  for (char& c : cleaned) {
    if (c == '\\') c = '/';
  }
  if (cleaned == ".") return "";
  if (cleaned.starts_with("./")) cleaned.erase(0, 2);
  return cleaned;
}

bool parseGitignoreLine(std::string_view line, std::string_view baseDir, GitignoreRule& rule) {
  std::string_view text = trimSpace(line);
  if (text.empty() || text[0] == '#') return false;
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

GitignoreGroup parseGitignoreFile(const std::string& file, std::string baseDir) {
  GitignoreGroup group;
  group.baseDir = std::move(baseDir);
  auto opened = platform::ReadOnlyFile::open(file);
  if (!opened) return group;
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
      line.append(data.substr(0, newline));
      if (line.size() > kMaxLineBytes) return group;  // an over-long line ends this file's rules
      if (newline == std::string_view::npos) break;
      takeLine();
      data.remove_prefix(newline + 1);
    }
  }
  if (!line.empty()) takeLine();
  return group;
}

bool matchGitignoreGroups(const std::vector<const GitignoreGroup*>& groups, std::string_view path, bool isDir) {
  bool ignored = false;
  for (const GitignoreGroup* group : groups) {
    for (const GitignoreRule& rule : group->rules) {
      if (ruleMatches(rule, path, isDir)) ignored = !rule.negated;
    }
  }
  return ignored;
}

GitignoreAncestry collectGitignoreAncestry(const std::string& walkRoot) {
  std::vector<std::string> chain;  // walk root first
  std::string dir = walkRoot;
  for (;;) {
    chain.push_back(dir);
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
  std::vector<size_t>& indices = groups_[group.baseDir];
  for (auto& rule : group.rules) {
    indices.push_back(rules_.size());
    rules_.push_back(std::move(rule));
  }
}

void GitignoreMatcher::loadSubdir(std::string_view relativeDir) {
  std::string fromStop =
      walkRootPrefix_.empty() ? std::string(relativeDir) : walkRootPrefix_ + "/" + std::string(relativeDir);
  addGroup(parseGitignoreFile(platform::joinPath(platform::joinPath(walkRoot_, relativeDir), ".gitignore"),
                              cleanGitignorePath(fromStop)));
}

bool GitignoreMatcher::match(std::string_view relativePath, bool isDir) const {
  if (rules_.empty()) return false;
  std::string path = cleanGitignorePath(relativePath);
  if (path.empty()) return false;
  if (!walkRootPrefix_.empty()) path = walkRootPrefix_ + "/" + path;
  return matchClean(path, isDir);
}

bool GitignoreMatcher::matchClean(std::string_view path, bool isDir) const {
  bool ignored = false;
  auto testGroup = [&](std::string_view baseDir) {
    auto it = groups_.find(baseDir);
    if (it == groups_.end()) return;
    for (size_t index : it->second) {
      const GitignoreRule& rule = rules_[index];
      if (ruleMatches(rule, path, isDir)) ignored = !rule.negated;
    }
  };
  testGroup("");
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    testGroup(path.substr(0, slash));
  }
  return ignored;
}

}  // namespace quenra::files
