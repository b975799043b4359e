/*
 * Lists a directory tree as one sorted, bounded reply. The input passes root checks and limits,
 * then a walk collects files and directories. The sorted result is cut twice: first to the entry
 * limit, then where the estimated JSON cost exceeds the reply budget. What the walk reports
 * besides entries (scan cap, inaccessible paths) comes back through pointers to locals and ends up
 * in the truncation record and the message.
 */
#include "files/list_dir.h"

#include <algorithm>

#include "core/format.h"
#include "core/reply_budget.h"

namespace quenra::files {

const std::string_view kListDirDescription =
    "List directory contents with optional recursion and truncation. Use to explore project structure or find "
    "files before reading them. Respects .gitignore rules. `.git` directories are always excluded, even with "
    "include_hidden=true. Returns file metadata (size, modified time).";

const RangeMap& listDirRanges() {
  static const RangeMap ranges = {
      {"max_entries", RangeSpec{1, static_cast<double>(kListDirMaxEntries), std::nullopt, std::nullopt}},
      {"depth", RangeSpec{0, static_cast<double>(kListDirMaxDepth), std::nullopt, std::nullopt}},
  };
  return ranges;
}

namespace {

DirEntry toDirEntry(FileInfo&& info) {
  DirEntry entry;
  entry.path = std::move(info.path);
  entry.name = std::move(info.name);
  entry.isDir = info.isDir;
  if (!info.isDir) entry.size = info.size;
  entry.modified = formatRFC3339Seconds(info.modTime.seconds, false);
  return entry;
}

// What one entry costs in the reply: its JSON object and a comma, counted twice as results are.
size_t replyCostOf(const DirEntry& entry) {
  // Measured once, on the first call. The skeleton must hold the same keys as the DirEntry record,
  // or the estimate drifts from the real reply.
  static const size_t fixed = replyCostOfJson(R"({"is_dir":false,"modified":"","name":,"path":,"size":},)");
  size_t cost = fixed + 2 * entry.modified.size() + replyCostOfText(entry.name) +
                replyCostOfText(entry.path);
  // A size of 1024 adds 8: four digits, counted twice. Directories have no size and add nothing.
  if (entry.size) cost += 2 * std::to_string(*entry.size).size();
  return cost;
}

}  // namespace

ToolOutcome<ListDirOutput> listDir(const Context& ctx, const ListDirInput& in) {
  return listDir(ctx, in, structuredOutputBudget());
}

ToolOutcome<ListDirOutput> listDir(const Context& ctx, const ListDirInput& in, size_t replyBudget) {
  using Outcome = ToolOutcome<ListDirOutput>;
  if (auto err = ctx.err()) return Outcome::failed(*err);
  auto root = resolveSearchRoot(in.path);
  if (!root) return Outcome::failed(root.error());
  if (auto err = requireDirectory(*root)) return Outcome::failed(*err);

  const int64_t maxEntries = in.maxEntries.value_or(kListDirDefaultEntries);
  if (maxEntries < 1) return Outcome::failed(Error::kinded(ErrorKind::Validation, "max_entries must be at least 1"));
  int64_t depth = in.depth.value_or(kListDirDefaultDepth);
  if (depth < 0) return Outcome::failed(Error::kinded(ErrorKind::Validation, "depth must be 0 or greater"));
  // A larger depth is lowered, not refused, which also keeps the int cast below in range: depth 0
  // walks with maxDepth 1, while depth 50 becomes 20 and walks with 21.
  depth = std::min(depth, kListDirMaxDepth);

  int64_t inaccessible = 0;
  bool capped = false;
  WalkOptions options;
  options.maxDepth = static_cast<int>(depth) + 1;
  options.includeHidden = in.includeHidden.value_or(false);
  options.includeDirs = true;
  options.ctx = ctx;
  options.inaccessible = &inaccessible;
  options.scanCapped = &capped;
  auto found = walkSearchRoot(root->path, options);
  if (!found) return Outcome::failed(found.error());

  std::vector<FileInfo>& infos = *found;
  // Sorted before the cut, so the entries kept are the lowest paths. The comparison is bytewise:
  // "a.txt" comes before "a/b", since '.' is below '/'.
  std::sort(infos.begin(), infos.end(), [](const FileInfo& a, const FileInfo& b) { return a.path < b.path; });
  // Taken before the resize, since count and the test for a cut need the number found.
  const auto total = static_cast<int64_t>(infos.size());
  if (total > maxEntries) infos.resize(static_cast<size_t>(maxEntries));

  ListDirOutput out;
  out.count = total;
  out.entries.reserve(infos.size());
  size_t cost = 0;
  bool overBudget = false;
  for (FileInfo& info : infos) {
    DirEntry entry = toDirEntry(std::move(info));
    cost += replyCostOf(entry);
    // The first entry that does not fit ends the list even if a smaller one follows, so the reply
    // stays an unbroken first part of the sorted order.
    if (cost > replyBudget) {
      overBudget = true;
      break;
    }
    out.entries.push_back(std::move(entry));
  }
  std::vector<FileInfo>().swap(infos);  // the reply is built next: no need to hold both
  const auto returned = static_cast<int64_t>(out.entries.size());
  const bool cut = returned < total;
  if (cut || capped || inaccessible > 0) {
    out.truncation = TruncationInfo{true, std::nullopt, std::nullopt};
    // After a capped scan, total counts just what was seen, so it is not given as the total.
    if (cut && !capped) out.truncation->totalCount = total;
  }

  out.message = strprintf("Found %lld entries in %s", static_cast<long long>(total), root->path.c_str());
  if (cut) out.message += strprintf(" (truncated at %lld)", static_cast<long long>(returned));
  if (overBudget) out.message += replyBudgetNote();
  if (capped) out.message += scanCappedNote();
  if (inaccessible > 0) out.message += strprintf(" (%lld paths inaccessible)", static_cast<long long>(inaccessible));
  return Outcome::ok(std::move(out));
}

}  // namespace quenra::files
