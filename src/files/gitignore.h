#pragma once

// The walker's own .gitignore matcher: the rules of the .gitignore files from the nearest git root
// (or the top of the volume) down to the walk root, plus those of each directory the walk enters.

#include <map>
#include <string>
#include <string_view>
#include <vector>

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

// The rules of one .gitignore file.
struct GitignoreGroup {
  std::string baseDir;
  std::vector<GitignoreRule> rules;
};

// Parses the file into a group; an unreadable file gives no rules, and a line over 64 KiB ends the
// file's rules.
GitignoreGroup parseGitignoreFile(const std::string& file, std::string baseDir);

// The last matching rule of the groups, in order, decides; a path no rule matches is not ignored.
// The path is clean and relative to the stop directory.
bool matchGitignoreGroups(const std::vector<const GitignoreGroup*>& groups, std::string_view path, bool isDir);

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

  bool empty() const { return rules_.empty(); }
  const std::string& stopDir() const { return stopDir_; }
  const std::string& walkRootPrefix() const { return walkRootPrefix_; }
  const std::vector<GitignoreRule>& rules() const { return rules_; }

 private:
  void addGroup(GitignoreGroup group);
  bool matchClean(std::string_view pathFromStopDir, bool isDir) const;

  std::vector<GitignoreRule> rules_;  // in load order
  // Indices into rules_ per baseDir. A rule applies only below its baseDir, so a path is tested only
  // against the groups of its ancestors, shortest first: that is load order, because a directory's
  // rules are always loaded after those of its ancestors.
  std::map<std::string, std::vector<size_t>, std::less<>> groups_;
  std::string walkRoot_;
  std::string stopDir_;
  std::string walkRootPrefix_;
};

}  // namespace quenra::files
