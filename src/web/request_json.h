#pragma once

// Request records written as JSON text with their keys in field order (the order the service's
// documentation lists them in), rather than in the sorted order of a Json value. The same rules as
// record::toJson: absent optionals and empty omit-if-empty fields are left out.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json_text.h"
#include "core/record.h"

namespace quenra::web {

namespace detail {

inline void appendValue(std::string& out, const std::string& v) { jsontext::appendString(out, v); }
inline void appendValue(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void appendValue(std::string& out, int64_t v) { jsontext::appendInteger(out, v); }
inline void appendValue(std::string& out, double v) { jsontext::appendDouble(out, v); }
inline void appendValue(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    jsontext::appendString(out, list[i]);
  }
  out += ']';
}

}  // namespace detail

template <class T>
std::string requestJson(const T& value) {
  std::string out = "{";
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          const auto& member = value.*(fd.member);
          using M = std::decay_t<decltype(member)>;
          if constexpr (record::IsOptional<M>::value) {
            if (!member) return;
          }
          if (fd.omitEmpty && record::isEmptyValue(member)) return;
          if (!first) out += ',';
          first = false;
          jsontext::appendString(out, fd.key);
          out += ':';
          if constexpr (record::IsOptional<M>::value) {
            detail::appendValue(out, *member);
          } else {
            detail::appendValue(out, member);
          }
        };
        (one(f), ...);
      },
      record::Describe<T>::fields);
  out += '}';
  return out;
}

}  // namespace quenra::web
