#pragma once

// The walker's own .gitignore matcher: the rules of the .gitignore files from the nearest git root
// (or the top of the volume) down to the walk root, plus those of each directory the walk enters.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "files/glob.h"

namespace quenra::files {

// Lexical clean-up used for patterns, base directories and paths: platform cleaning, "/" as the
// separator, "." as "" and no leading "./".
std::string cleanGitignorePath(std::string_view path);

struct GitignoreRule {
  std::string baseDir;  // directory of the .gitignore relative to the stop directory; "" for the stop directory
  std::string pattern;  // the cleaned glob pattern
  bool negated = false;
  bool rooted = false;
  bool dirOnly = false;
  bool hasSlash = false;
  Glob glob;
};

// Parses one .gitignore line; false for blank lines, comments and empty patterns (and patterns the
// glob matcher rejects, which could never match).
bool parseGitignoreLine(std::string_view line, std::string_view baseDir, GitignoreRule& rule);

// Whether one rule matches a path relative to the stop directory.
bool ruleMatches(const GitignoreRule& rule, std::string_view path, bool isDir);

// The rules of one .gitignore sorted by the way they are matched, so that a path is tested against
// all of them with a few lookups: plain names and paths in hash maps, "*.ext" by the name's
// extension, "prefix*" and "*suffix" by comparison, and only the remaining patterns by the glob
// matcher. The answer is the last rule that matches, as the file's order decides.
class GitignoreIndex {
 public:
  GitignoreIndex() = default;
  explicit GitignoreIndex(const std::vector<GitignoreRule>& rules);

  // The position of the last rule that matches the path (relative to the rules' base directory,
  // clean and not empty), or -1. The context, when given, lets long glob matches give up.
  int lastMatch(std::string_view path, bool isDir, const Context* ctx) const;

 private:
  struct Affix {
    std::string text;
    int rule;
  };
  struct TransparentHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using NameMap = std::unordered_map<std::string, int, TransparentHash, std::equal_to<>>;

  // The patterns tested against one kind of candidate text.
  struct Shapes {
    NameMap exact;
    NameMap extension;              // "*.ext": the text after the candidate's last "."
    std::vector<Affix> prefixes;    // "text*", the last rule first
    std::vector<Affix> suffixes;    // "*text", the last rule first
    std::vector<std::pair<Glob, int>> globs;  // the last rule first
    bool empty() const;
    void add(const GitignoreRule& rule, int position);
    void finish();
    // The highest rule above `found` that matches the candidate, else `found`.
    int best(std::string_view candidate, int found, const Context* ctx) const;
  };

  Shapes names_;     // neither rooted nor with a slash: the last element
  Shapes paths_;     // rooted or with a slash: the whole path
  Shapes dirNames_;  // directory-only names: an ancestor element, or the last one when a directory
  Shapes dirPaths_;  // directory-only paths: an ancestor's path, or the whole one when a directory
};

// The rules of one .gitignore file.
struct GitignoreGroup {
  std::string baseDir;
  std::vector<GitignoreRule> rules;
  GitignoreIndex index;  // over rules
};

// Parses the file into a group; an unreadable file gives no rules, and a line over 64 KiB ends the
// file's rules.
GitignoreGroup parseGitignoreFile(const std::string& file, std::string baseDir);

// The last matching rule of the groups, in order, decides; a path no rule matches is not ignored.
// The path is clean and relative to the stop directory.
bool matchGitignoreGroups(const std::vector<const GitignoreGroup*>& groups, std::string_view path, bool isDir,
                          const Context* ctx = nullptr);

// Where the rules of a walk come from: the stop directory (the nearest git root at or above the
// walk root, else the top of the volume), the walk root relative to it, and the groups of every
// .gitignore from the stop directory down to the walk root, top first.
struct GitignoreAncestry {
  std::string stopDir;
  std::string walkRootPrefix;
  std::vector<GitignoreGroup> groups;
};
GitignoreAncestry collectGitignoreAncestry(const std::string& walkRoot);

class GitignoreMatcher {
 public:
  // newGitignoreMatcher: collects the .gitignore files from the stop directory down to walkRoot.
  explicit GitignoreMatcher(std::string walkRoot);

  // True when the path (relative to the walk root) is ignored; the last matching rule wins.
  bool match(std::string_view relativePath, bool isDir) const;

  // Adds the rules of the .gitignore in the directory (relative to the walk root).
  void loadSubdir(std::string_view relativeDir);

  bool empty() const { return ruleCount_ == 0; }
  size_t ruleCount() const { return ruleCount_; }
  const std::string& stopDir() const { return stopDir_; }
  const std::string& walkRootPrefix() const { return walkRootPrefix_; }

 private:
  void addGroup(GitignoreGroup group);

  // In load order; byBase_ points into them, so they never move.
  std::vector<std::unique_ptr<GitignoreGroup>> groups_;
  // Groups per base directory. A rule applies only below its base, so a path is tested only against
  // the groups of its ancestors, shortest first: that is load order, because a directory's rules
  // are always loaded after those of its ancestors.
  std::map<std::string, std::vector<const GitignoreGroup*>, std::less<>> byBase_;
  size_t ruleCount_ = 0;
  std::string walkRoot_;
  std::string stopDir_;
  std::string walkRootPrefix_;
};

}  // namespace quenra::files
