#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quenra {

// Categories of the program's own errors; the label of each starts every error text.
enum class ErrorKind : int {
  Validation = 0,
  API = 1,
  NotFound = 2,
  Configuration = 3,
  Decode = 4,
  Timeout = 5,
  Database = 6,
  SSH = 7,
  Redis = 8,
  HTTP = 9,
  IO = 10,
};

// "Validation error", "Not found", ...; "Unknown error" for values outside the enumeration.
std::string_view errorKindLabel(ErrorKind kind);

// Identities that callers test for anywhere in a chain (like comparing against a sentinel).
enum class Sentinel {
  None,
  Canceled,          // "context canceled"
  DeadlineExceeded,  // "context deadline exceeded"
  EndOfFile,         // "EOF"
};

// An error value with a chain of causes. A node is one of:
//  - a kinded error (kind, message, optional cause) whose text is "<label>: <message>[: <cause>]";
//  - a plain error whose text was formatted by its creator, possibly wrapping a cause whose text it
//    already contains (the %w convention);
//  - a sentinel, a plain error with an identity that `is()` finds through wrapping.
// Copies share the immutable node, so errors are cheap to pass around.
class Error {
 public:
  static Error plain(std::string text);
  static Error wrap(std::string text, const Error& cause);
  static Error kinded(ErrorKind kind, std::string message);
  static Error kinded(ErrorKind kind, std::string message, const Error& cause);
  static Error sentinel(Sentinel which);
  static Error canceled() { return sentinel(Sentinel::Canceled); }
  static Error deadlineExceeded() { return sentinel(Sentinel::DeadlineExceeded); }
  // Wraps with "<prefix>: <cause text>", keeping the cause for inspection.
  static Error wrapf(std::string_view prefix, const Error& cause);

  const std::string& text() const;
  const Error* cause() const;

  bool isKinded() const;
  // The kind of this node; only meaningful when isKinded().
  ErrorKind kind() const;
  const std::string& message() const;

  // The outermost kinded error in the chain (this node included), or null.
  const Error* findKinded() const;
  // True when the outermost kinded error of the chain has the given kind.
  bool hasKind(ErrorKind kind) const;
  // True when the sentinel appears anywhere in the chain.
  bool is(Sentinel which) const;
  bool isCancellation() const { return is(Sentinel::Canceled) || is(Sentinel::DeadlineExceeded); }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  static Error makeSentinel(Sentinel which, const char* text);
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;
using Unexpected = tl::unexpected<Error>;

inline Unexpected fail(Error e) { return Unexpected(std::move(e)); }

}  // namespace quenra
