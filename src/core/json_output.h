#pragma once

// JSON text written once for a reply that carries it twice: as JSON, and as the text of a content
// item, where the same bytes appear escaped as the inside of a JSON string. The twin is made from
// the JSON as it grows, so the value is walked once. Past a limit on both copies together the
// bytes are only counted, so that an answer too large to send costs no more memory than the limit.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>

namespace quenra::jsontext {

class Output {
 public:
  static constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

  explicit Output(bool withTwin = false, size_t limit = kNoLimit) : withTwin_(withTwin), limit_(limit) {}

  // Where the JSON text is appended.
  std::string& text() { return text_; }
  // Room for about this many more bytes of JSON, within what the limit leaves for it.
  void reserveText(size_t bytes);

  // Called between the elements of long lists: the twin catches up and the limit is checked now
  // and then, never in the middle of a value.
  void checkpoint() {
    if (text_.size() - twinned_ >= kCatchUpBytes) catchUp();
  }
  // Catches up with the rest; call once the value is written.
  void finish() { catchUp(); }

  // A value the writer met that its schema does not admit (a number JSON cannot hold); the first
  // reason is kept.
  void reject(std::string reason) {
    if (!rejected_) rejected_ = std::move(reason);
  }
  const std::optional<std::string>& rejected() const { return rejected_; }

  // Bytes of the JSON and its twin together, including those only counted past the limit.
  size_t size() const { return counted_ + text_.size() + twin_.size() + (withTwin_ ? text_.size() - twinned_ : 0); }
  bool overLimit() const { return size() > limit_; }

  // The JSON text and its twin, when within the limit (empty otherwise).
  std::string takeText() { return std::move(text_); }
  std::string takeTwin() { return std::move(twin_); }

 private:
  static constexpr size_t kCatchUpBytes = 64 * 1024;

  void catchUp();

  bool withTwin_;
  size_t limit_;
  std::string text_;
  std::string twin_;
  size_t twinned_ = 0;  // how much of text_ the twin holds
  size_t counted_ = 0;  // bytes of both copies dropped past the limit
  std::optional<std::string> rejected_;
};

// Appends text, which holds JSON, escaped as the inside of a JSON string: JSON text has no control
// characters and valid UTF-8 only, so only its quotes and backslashes need a backslash.
void appendEscapedJson(std::string& out, std::string_view json);

}  // namespace quenra::jsontext
