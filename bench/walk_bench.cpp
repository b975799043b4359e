// Times one walk of a tree the way the file tools run it, for comparison with find, fd and rg.
//
//   walk_bench ROOT [list|glob PATTERN|all|print] [repeat]
//
// "list" is list_dir's whole-tree walk (directories included, depth 21), "glob" glob_files' walk
// (pattern, newest first), "all" grep_files' walk (every file, newest first). It prints the entry
// count, the inaccessible count, whether the scan was capped, and the best wall time of the repeats.
// "print" prints the path of every file the walk keeps (hidden ones included), relative to ROOT, in
// walk order, without a scan cap: what the .gitignore rules leave, for comparison with git.

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "files/walk.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: walk_bench ROOT [list|glob PATTERN|all] [repeat]\n");
    return 2;
  }
  std::string mode = argc > 2 ? argv[2] : "all";
  int next = 3;
  quenra::files::WalkOptions options;
  if (mode == "list") {
    options.includeDirs = true;
    options.maxDepth = 21;
  } else if (mode == "glob") {
    if (argc < 4) return 2;
    options.pattern = argv[3];
    options.sortByModTime = true;
    next = 4;
  } else if (mode == "print") {
    options.includeHidden = true;
    options.scanCap = SIZE_MAX;
  } else {
    options.sortByModTime = true;
  }
  int repeat = argc > next ? std::atoi(argv[next]) : 1;
  int64_t inaccessible = 0;
  bool capped = false;
  options.inaccessible = &inaccessible;
  options.scanCapped = &capped;
  double best = 1e9;
  size_t count = 0;
  for (int i = 0; i < repeat; ++i) {
    inaccessible = 0;
    capped = false;
    auto start = std::chrono::steady_clock::now();
    auto entries = quenra::files::walkFiles(argv[1], options);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!entries) return 1;
    count = entries->size();
    if (mode == "print") {
      const std::string root = argv[1];
      for (const auto& e : *entries) std::printf("%s\n", e.path.substr(root.size() + 1).c_str());
      return 0;
    }
    if (seconds < best) best = seconds;
  }
  std::printf("%zu entries, %lld inaccessible, capped %s, best %.1f ms\n", count, static_cast<long long>(inaccessible),
              capped ? "yes" : "no", best * 1000);
  return 0;
}
