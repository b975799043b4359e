#pragma once

// Small records that tool outputs share, and the shape every tool handler returns.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/record.h"

namespace quenra {

// What a handler returns: an output record, an error, or both (tools that did part of the work
// return their partial output together with the error).
template <class Out>
struct ToolOutcome {
  std::optional<Out> output;
  std::optional<Error> error;

  static ToolOutcome ok(Out out) { return {std::move(out), std::nullopt}; }
  static ToolOutcome failed(Error err) { return {std::nullopt, std::move(err)}; }
  static ToolOutcome partial(Out out, Error err) { return {std::move(out), std::move(err)}; }
};

// Bounds written into one property of a generated input schema; unset fields leave it as generated.
struct RangeSpec {
  std::optional<double> minimum;
  std::optional<double> maximum;
  std::optional<int64_t> minItems;
  std::optional<int64_t> maxItems;
};
// Keyed by top-level property name.
using RangeMap = std::map<std::string, RangeSpec>;
// Allowed strings per top-level property name, in the order they are listed.
using EnumMap = std::map<std::string, std::vector<std::string>>;

// A per-item failure inside a successful multi-item result. The codes are exactly "validation",
// "not_found", "io", "timeout", "permission", "too_large" and "binary".
struct ItemError {
  std::string code;
  std::string message;
};

// The input of a tool that takes no arguments: its schema is the empty object schema.
struct NoArguments {};

// Attached to an output when the tool shortened what it returns.
struct TruncationInfo {
  bool truncated = false;
  std::optional<int64_t> totalCount;
  std::optional<std::string> savedPath;
};

}  // namespace quenra

template <>
struct quenra::record::Describe<quenra::ItemError> {
  static constexpr auto fields = std::tuple{
      field("code", &ItemError::code,
            "Error category (validation, not_found, io, timeout, permission, too_large, binary)"),
      field("message", &ItemError::message, "Human-readable error description")};
};

template <>
struct quenra::record::Describe<quenra::NoArguments> {
  static constexpr auto fields = std::tuple{};
};

template <>
struct quenra::record::Describe<quenra::TruncationInfo> {
  static constexpr auto fields = std::tuple{
      field("truncated", &TruncationInfo::truncated, "Whether the output was truncated"),
      field("total_count", &TruncationInfo::totalCount, "Total count before truncation (if known)"),
      field("saved_path", &TruncationInfo::savedPath, "Path to the full output file (if saved to disk)")};
};

namespace quenra {

// A tool described once, next to its handler: name, description, the bounds and enumerations
// written into its generated input schema, and the handler itself. The program's registration
// picks the adapter that binds what the handler needs, one line per tool.
template <class In, class Out, class Handler>
struct ToolSpec {
  using Input = In;
  using Output = Out;
  std::string_view name;
  std::string description;
  Handler handler;
  RangeMap ranges{};
  EnumMap enums{};
};

template <class In, class Out, class Handler>
ToolSpec<In, Out, Handler> toolSpec(std::string_view name, std::string description, Handler handler,
                                    RangeMap ranges = {}, EnumMap enums = {}) {
  return {name, std::move(description), std::move(handler), std::move(ranges), std::move(enums)};
}

}  // namespace quenra
