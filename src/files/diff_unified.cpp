#include "files/diff_unified.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <unordered_map>

namespace quenra::files {

namespace {

// A region whose optimal script needs more edits than about the square root of its size (at least
// kMinCostCap) is split at the furthest point the forward search reached instead: the script stays
// correct and local, only possibly not the shortest, and the time stays near-linear for inputs such
// as a file where every other line changed.
constexpr long kMinCostCap = 256;
// Upper bound on the steps of the whole comparison. Past it, the regions still to be compared are
// reported as replaced wholesale.
constexpr long kMaxSearchSteps = 200'000'000;

long costCapFor(long size) {
  long root = 1;
  while (root * root < size) root *= 2;
  return std::max(kMinCostCap, root);
}

// Myers' O(ND) difference algorithm in its linear-space form: find the middle snake of a region,
// split there and recurse. Lines are compared as small integers (equal text, equal number).
class Matcher {
 public:
  Matcher(const std::vector<int>& a, const std::vector<int>& b)
      : a_(a), b_(b), removed_(a.size(), false), added_(b.size(), false) {}

  void run() { compare(0, a_.size(), 0, b_.size()); }
  const std::vector<bool>& removed() const { return removed_; }
  const std::vector<bool>& added() const { return added_; }

 private:
  void markRemoved(size_t from, size_t to) { std::fill(removed_.begin() + from, removed_.begin() + to, true); }
  void markAdded(size_t from, size_t to) { std::fill(added_.begin() + from, added_.begin() + to, true); }

  void compare(size_t a0, size_t a1, size_t b0, size_t b1) {
    while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) ++a0, ++b0;
    while (a0 < a1 && b0 < b1 && a_[a1 - 1] == b_[b1 - 1]) --a1, --b1;
    if (a0 == a1) return markAdded(b0, b1);
    if (b0 == b1) return markRemoved(a0, a1);
    if (a1 - a0 == 1 || b1 - b0 == 1) return compareWithSingleLine(a0, a1, b0, b1);
    size_t x = 0, y = 0;
    if (!middleSnake(a0, a1, b0, b1, x, y)) {
      markRemoved(a0, a1);
      markAdded(b0, b1);
      return;
    }
    compare(a0, x, b0, y);
    compare(x, a1, y, b1);
  }

  // One side is a single line (and the ends already differ): it either occurs on the other side
  // and is kept there, or the region is replaced.
  void compareWithSingleLine(size_t a0, size_t a1, size_t b0, size_t b1) {
    if (a1 - a0 == 1) {
      for (size_t j = b0; j < b1; ++j) {
        if (b_[j] == a_[a0]) {
          markAdded(b0, j);
          markAdded(j + 1, b1);
          return;
        }
      }
    } else {
      for (size_t i = a0; i < a1; ++i) {
        if (a_[i] == b_[b0]) {
          markRemoved(a0, i);
          markRemoved(i + 1, a1);
          return;
        }
      }
    }
    markRemoved(a0, a1);
    markAdded(b0, b1);
  }

  // Searches forwards from the start and backwards from the end of the region at the same time;
  // where the two paths overlap lies a point of an optimal edit script. Gives that point in
  // absolute coordinates (or, past the cost cap, the furthest forward point), or false when the
  // region is to be replaced wholesale.
  bool middleSnake(size_t a0, size_t a1, size_t b0, size_t b1, size_t& splitX, size_t& splitY) {
    const long n = static_cast<long>(a1 - a0);
    const long m = static_cast<long>(b1 - b0);
    const long maxD = (n + m + 1) / 2;
    const long offset = maxD;
    const long length = 2 * maxD + 2;
    std::vector<long> forward(static_cast<size_t>(length), -1);
    std::vector<long> backward(static_cast<size_t>(length), -1);
    forward[static_cast<size_t>(offset + 1)] = 0;
    backward[static_cast<size_t>(offset + 1)] = 0;
    const long delta = n - m;
    const bool checkOnForward = (delta % 2) != 0;
    const long costCap = costCapFor(n + m);
    long k1start = 0, k1end = 0, k2start = 0, k2end = 0;
    long bestX = 0, bestY = 0;
    auto at = [](std::vector<long>& v, long i) -> long& { return v[static_cast<size_t>(i)]; };
    auto A = [&](long i) { return a_[a0 + static_cast<size_t>(i)]; };
    auto B = [&](long j) { return b_[b0 + static_cast<size_t>(j)]; };

    for (long d = 0; d < maxD; ++d) {
      steps_ += 2 * d + 1;
      if (steps_ > kMaxSearchSteps) return false;
      for (long k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
        const long k1off = offset + k1;
        long x1 = (k1 == -d || (k1 != d && at(forward, k1off - 1) < at(forward, k1off + 1)))
                      ? at(forward, k1off + 1)
                      : at(forward, k1off - 1) + 1;
        long y1 = x1 - k1;
        const long snakeStart = x1;
        while (x1 < n && y1 < m && A(x1) == B(y1)) ++x1, ++y1;
        steps_ += x1 - snakeStart;
        at(forward, k1off) = x1;
        if (x1 <= n && y1 >= 0 && y1 <= m && x1 + y1 > bestX + bestY) bestX = x1, bestY = y1;
        if (x1 > n) {
          k1end += 2;
        } else if (y1 > m) {
          k1start += 2;
        } else if (checkOnForward) {
          const long k2off = offset + delta - k1;
          if (k2off >= 0 && k2off < length && at(backward, k2off) != -1 && x1 >= n - at(backward, k2off)) {
            splitX = a0 + static_cast<size_t>(x1);
            splitY = b0 + static_cast<size_t>(y1);
            return true;
          }
        }
      }
      for (long k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
        const long k2off = offset + k2;
        long x2 = (k2 == -d || (k2 != d && at(backward, k2off - 1) < at(backward, k2off + 1)))
                      ? at(backward, k2off + 1)
                      : at(backward, k2off - 1) + 1;
        long y2 = x2 - k2;
        const long snakeStart = x2;
        while (x2 < n && y2 < m && A(n - x2 - 1) == B(m - y2 - 1)) ++x2, ++y2;
        steps_ += x2 - snakeStart;
        at(backward, k2off) = x2;
        if (x2 > n) {
          k2end += 2;
        } else if (y2 > m) {
          k2start += 2;
        } else if (!checkOnForward) {
          const long k1off = offset + delta - k2;
          if (k1off >= 0 && k1off < length && at(forward, k1off) != -1) {
            const long x1 = at(forward, k1off);
            const long y1 = offset + x1 - k1off;
            if (x1 >= n - x2) {
              splitX = a0 + static_cast<size_t>(x1);
              splitY = b0 + static_cast<size_t>(y1);
              return true;
            }
          }
        }
      }
      if (d + 1 >= costCap) {
        if (bestX + bestY == 0 || (bestX == n && bestY == m)) return false;
        splitX = a0 + static_cast<size_t>(bestX);
        splitY = b0 + static_cast<size_t>(bestY);
        return true;
      }
    }
    return false;
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<bool> removed_;
  std::vector<bool> added_;
  long steps_ = 0;
};

// difflib's grouping: runs of more than twice the context of equal lines split hunks; the equal
// runs at the edges keep only the context.
std::vector<std::vector<DiffOp>> groupIntoHunks(std::vector<DiffOp> ops, size_t context) {
  std::vector<std::vector<DiffOp>> groups;
  if (ops.empty()) return groups;
  if (ops.front().tag == DiffOp::Equal) {
    DiffOp& op = ops.front();
    op.oldBegin = std::max(op.oldBegin, op.oldEnd > context ? op.oldEnd - context : 0);
    op.newBegin = std::max(op.newBegin, op.newEnd > context ? op.newEnd - context : 0);
  }
  if (ops.back().tag == DiffOp::Equal) {
    DiffOp& op = ops.back();
    op.oldEnd = std::min(op.oldEnd, op.oldBegin + context);
    op.newEnd = std::min(op.newEnd, op.newBegin + context);
  }
  std::vector<DiffOp> group;
  for (DiffOp op : ops) {
    if (op.tag == DiffOp::Equal && op.oldEnd - op.oldBegin > 2 * context) {
      group.push_back(DiffOp{DiffOp::Equal, op.oldBegin, std::min(op.oldEnd, op.oldBegin + context), op.newBegin,
                             std::min(op.newEnd, op.newBegin + context)});
      groups.push_back(std::move(group));
      group.clear();
      op.oldBegin = std::max(op.oldBegin, op.oldEnd - context);
      op.newBegin = std::max(op.newBegin, op.newEnd - context);
    }
    group.push_back(op);
  }
  if (!group.empty() && !(group.size() == 1 && group.front().tag == DiffOp::Equal)) groups.push_back(std::move(group));
  return groups;
}

// A range of the hunk header: the first line and the count; the count is left out when it is 1,
// and an empty range names the line before it.
std::string formatRange(size_t begin, size_t end) {
  size_t first = begin + 1;
  size_t count = end - begin;
  if (count == 1) return std::to_string(first);
  if (count == 0) --first;
  return std::to_string(first) + "," + std::to_string(count);
}

}  // namespace

std::vector<std::string> splitDiffLines(std::string_view text) {
  std::string normalised;
  normalised.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalised += text[i];
  }
  normalised += '\n';
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < normalised.size()) {
    size_t end = normalised.find('\n', start);
    lines.emplace_back(normalised, start, end + 1 - start);
    start = end + 1;
  }
  return lines;
}

std::vector<DiffOp> diffLines(const std::vector<std::string>& oldLines, const std::vector<std::string>& newLines) {
  // The common head and tail are settled by plain comparison; only the middle is matched.
  const size_t n = oldLines.size(), m = newLines.size();
  size_t head = 0;
  while (head < n && head < m && oldLines[head] == newLines[head]) ++head;
  size_t tail = 0;
  while (tail < n - head && tail < m - head && oldLines[n - 1 - tail] == newLines[m - 1 - tail]) ++tail;

  std::unordered_map<std::string_view, int> ids;
  ids.reserve(n + m - 2 * (head + tail));
  auto intern = [&ids](const std::vector<std::string>& lines, size_t from, size_t to) {
    std::vector<int> out;
    out.reserve(to - from);
    for (size_t i = from; i < to; ++i) {
      out.push_back(ids.try_emplace(lines[i], static_cast<int>(ids.size())).first->second);
    }
    return out;
  };
  const std::vector<int> a = intern(oldLines, head, n - tail);
  const std::vector<int> b = intern(newLines, head, m - tail);

  // A line that occurs on one side only can never be matched: mark it changed at once and let the
  // matcher see only the lines both sides share. The longest common subsequence stays the same,
  // and a file whose every line changed costs linear time instead of a search.
  std::vector<bool> inOld(ids.size(), false), inNew(ids.size(), false);
  for (int id : a) inOld[static_cast<size_t>(id)] = true;
  for (int id : b) inNew[static_cast<size_t>(id)] = true;
  std::vector<bool> removed(n, false), added(m, false);
  std::vector<int> sharedA, sharedB;
  std::vector<size_t> whereA, whereB;
  for (size_t i = 0; i < a.size(); ++i) {
    if (inNew[static_cast<size_t>(a[i])]) {
      sharedA.push_back(a[i]);
      whereA.push_back(head + i);
    } else {
      removed[head + i] = true;
    }
  }
  for (size_t j = 0; j < b.size(); ++j) {
    if (inOld[static_cast<size_t>(b[j])]) {
      sharedB.push_back(b[j]);
      whereB.push_back(head + j);
    } else {
      added[head + j] = true;
    }
  }
  Matcher matcher(sharedA, sharedB);
  matcher.run();
  for (size_t i = 0; i < sharedA.size(); ++i) removed[whereA[i]] = matcher.removed()[i];
  for (size_t j = 0; j < sharedB.size(); ++j) added[whereB[j]] = matcher.added()[j];

  std::vector<DiffOp> ops;
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    const size_t i0 = i, j0 = j;
    while (i < n && j < m && !removed[i] && !added[j]) ++i, ++j;
    if (i > i0) ops.push_back(DiffOp{DiffOp::Equal, i0, i, j0, j});
    const size_t i1 = i, j1 = j;
    while (i < n && removed[i]) ++i;
    while (j < m && added[j]) ++j;
    if (i > i1 || j > j1) {
      DiffOp::Tag tag = (i > i1 && j > j1) ? DiffOp::Replace : (i > i1 ? DiffOp::Delete : DiffOp::Insert);
      ops.push_back(DiffOp{tag, i1, i, j1, j});
    }
  }
  return ops;
}

Result<std::string> unifiedDiff(std::string_view oldText, std::string_view newText, std::string_view path) {
  try {
    const std::vector<std::string> a = splitDiffLines(oldText);
    const std::vector<std::string> b = splitDiffLines(newText);
    std::string out;
    for (const auto& group : groupIntoHunks(diffLines(a, b), kDiffContextLines)) {
      if (out.empty()) {
        out += "--- " + std::string(path) + "\n";
        out += "+++ " + std::string(path) + "\n";
      }
      out += "@@ -" + formatRange(group.front().oldBegin, group.back().oldEnd) + " +" +
             formatRange(group.front().newBegin, group.back().newEnd) + " @@\n";
      for (const DiffOp& op : group) {
        auto emit = [&out](char prefix, const std::string& line) {
          out += prefix;
          out += line;
        };
        if (op.tag == DiffOp::Equal) {
          for (size_t i = op.oldBegin; i < op.oldEnd; ++i) emit(' ', a[i]);
          continue;
        }
        for (size_t i = op.oldBegin; i < op.oldEnd; ++i) emit('-', a[i]);
        for (size_t j = op.newBegin; j < op.newEnd; ++j) emit('+', b[j]);
      }
    }
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Error::plain("out of memory"));
  } catch (const std::length_error&) {
    return fail(Error::plain("out of memory"));
  }
}

}  // namespace quenra::files
