#include "core/json_output.h"

#include <cstring>

namespace quenra::jsontext {

void appendEscapedJson(std::string& out, std::string_view json) {
  size_t specials = 0;
  for (char c : json) specials += static_cast<size_t>((c == '"') | (c == '\\'));
  const size_t at = out.size();
  out.resize(at + json.size() + specials);
  char* w = out.data() + at;
  if (specials == 0) {
    std::memcpy(w, json.data(), json.size());
    return;
  }
  // Without branches: a backslash is written before every byte and kept only before the ones
  // that need it, which is faster than guessing where the quotes are.
  for (char c : json) {
    *w = '\\';
    w += static_cast<size_t>((c == '"') | (c == '\\'));
    *w++ = c;
  }
}

void Output::catchUp() {
  if (withTwin_) {
    appendEscapedJson(twin_, std::string_view(text_).substr(twinned_));
  }
  twinned_ = text_.size();
  if (size() > limit_) {
    // Too large to send: from here on the bytes are only counted.
    counted_ += text_.size() + twin_.size();
    text_.clear();
    twin_.clear();
    twinned_ = 0;
  }
}

}  // namespace quenra::jsontext
