#include "files/list_dir.h"

#include <algorithm>

#include "core/format.h"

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
  entry.modified = formatRFC3339(info.modTime, false);
  return entry;
}

}  // namespace

ToolOutcome<ListDirOutput> listDir(const Context& ctx, const ListDirInput& in) {
  using Outcome = ToolOutcome<ListDirOutput>;
  if (auto err = ctx.err()) return Outcome::failed(*err);
  auto root = resolveSearchRoot(in.path);
  if (!root) return Outcome::failed(root.error());
  if (auto err = requireDirectory(*root)) return Outcome::failed(*err);

  const int64_t maxEntries = in.maxEntries.value_or(kListDirDefaultEntries);
  if (maxEntries < 1) return Outcome::failed(Error::kinded(ErrorKind::Validation, "max_entries must be at least 1"));
  int64_t depth = in.depth.value_or(kListDirDefaultDepth);
  if (depth < 0) return Outcome::failed(Error::kinded(ErrorKind::Validation, "depth must be 0 or greater"));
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
  std::sort(infos.begin(), infos.end(), [](const FileInfo& a, const FileInfo& b) { return a.path < b.path; });
  const auto total = static_cast<int64_t>(infos.size());
  const bool cut = total > maxEntries;
  if (cut) infos.resize(static_cast<size_t>(maxEntries));

  ListDirOutput out;
  out.count = total;
  out.entries.reserve(infos.size());
  for (FileInfo& info : infos) out.entries.push_back(toDirEntry(std::move(info)));
  if (cut || capped || inaccessible > 0) {
    out.truncation = TruncationInfo{true, std::nullopt, std::nullopt};
    if (cut && !capped) out.truncation->totalCount = total;
  }

  out.message = strprintf("Found %lld entries in %s", static_cast<long long>(total), root->path.c_str());
  if (cut) out.message += strprintf(" (truncated at %lld)", static_cast<long long>(maxEntries));
  if (capped) out.message += scanCappedNote();
  if (inaccessible > 0) out.message += strprintf(" (%lld paths inaccessible)", static_cast<long long>(inaccessible));
  return Outcome::ok(std::move(out));
}

}  // namespace quenra::files
