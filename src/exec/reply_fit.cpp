#include "exec/reply_fit.h"

#include "core/utf8.h"

namespace quenra::exec {

namespace {

// JSON writes a quote or backslash as two escaping characters, the short control escapes as one
// backslash and a letter, other control bytes as "\u00XX", and everything else as it is (invalid
// UTF-8 as the three bytes of U+FFFD). Each written byte then costs two, each backslash and quote
// one more.
size_t byteCost(unsigned char c) {
  if (c == '"' || c == '\\') return 6;
  if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 5;
  if (c < 0x20) return 13;
  return 2;
}

}  // namespace

size_t replyCostOfText(std::string_view text) {
  size_t cost = 0;
  for (char c : text) cost += byteCost(static_cast<unsigned char>(c));
  return cost;
}

size_t headWithinCost(std::string_view text, size_t maxCost) {
  size_t cost = 0;
  size_t n = 0;
  while (n < text.size()) {
    size_t next = cost + byteCost(static_cast<unsigned char>(text[n]));
    if (next > maxCost) break;
    cost = next;
    ++n;
  }
  return utf8::headCut(text, n);
}

size_t tailWithinCost(std::string_view text, size_t maxCost) {
  size_t cost = 0;
  size_t start = text.size();
  while (start > 0) {
    size_t next = cost + byteCost(static_cast<unsigned char>(text[start - 1]));
    if (next > maxCost) break;
    cost = next;
    --start;
  }
  return utf8::tailStart(text, text.size() - start);
}

}  // namespace quenra::exec
