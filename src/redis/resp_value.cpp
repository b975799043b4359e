/*
 * Encodes commands as length-prefixed strings, so arguments may hold any bytes, CRLF included,
 * without escaping.
 */
#include "redis/resp_value.h"

namespace quenra::redis {

namespace {

void appendHeader(std::string& out, char marker, size_t n) {
  out += marker;
  out += std::to_string(n);
  out += "\r\n";
}

}  // namespace

// {"GET", "k"} becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n"; the lengths count bytes, not characters.
std::string encodeCommand(const std::vector<std::string>& args) {
  size_t size = 16;
  for (const auto& a : args) size += a.size() + 16;
  std::string out;
  out.reserve(size);
  appendHeader(out, '*', args.size());
  for (const auto& a : args) {
    appendHeader(out, '$', a.size());
    out += a;
    out += "\r\n";
  }
  return out;
}

}  // namespace quenra::redis
