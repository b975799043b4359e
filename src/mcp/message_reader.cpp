/*
 * Parses one line into a JSON value while limiting how deep the built value nests. The line is
 * first parsed as it stands; only when that fails is it scanned for bad string text, and parsed
 * again if the scan changed something. Each parse feeds its events to a fresh builder, which
 * tracks the open containers and puts null where one lies too deep.
 */
#include "mcp/message_reader.h"

#include "core/utf8.h"

namespace quenra::mcp {

namespace {

// Builds the value from the parser's events, as the library's own builder does, but keeps count of
// the nesting and stops building below the limit.
class DepthLimitedBuilder {
 public:
  explicit DepthLimitedBuilder(std::size_t maxDepth) : maxDepth_(maxDepth) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool key(std::string& k) {
    if (skipFrom_ == 0) key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Returning false ends the parse and makes sax_parse return false, so bad input is reported
  // without an exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  ReadMessage finish() {
    ReadMessage out;
    out.valid = true;
    out.value = std::move(root_);
    out.cut = cut_;
    out.cutElements = std::move(cutElements_);
    return out;
  }

 private:
  // Stores a value in the innermost open container, or as the root when none is open, and leaves
  // current_ pointing at where it landed so that open() can push it. Inside a skipped container it
  // drops the value but still returns true, so that parsing goes on.
  bool put(Json v) {
    if (skipFrom_ != 0) return true;
    if (stack_.empty()) {
      root_ = std::move(v);
      current_ = &root_;
      return true;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      current_ = &parent.back();
      if (stack_.size() == 1) cutElements_.push_back(false);  // a new element of a top-level array
    } else {
      // A repeated key finds the slot of the earlier one, so the last value wins.
      Json& slot = parent[key_];
      slot = std::move(v);
      current_ = &slot;
    }
    return true;
  }

  // With maxDepth 2, the text [[[1]]] gives [[null]]: the third bracket raises depth_ to 3, null
  // is stored in its place and skipFrom_ becomes 3, so the 1 is ignored until the matching bracket
  // closes.
  bool open(Json container) {
    ++depth_;
    if (skipFrom_ != 0) return true;
    if (depth_ > maxDepth_) {
      // The null has to be stored before skipFrom_ is set, because put() ignores everything after
      // that.
      put(Json(nullptr));
      skipFrom_ = depth_;
      cut_ = true;
      if (root_.is_array() && !cutElements_.empty()) cutElements_.back() = true;
      return true;
    }
    put(std::move(container));
    stack_.push_back(current_);
    return true;
  }

  bool close() {
    if (skipFrom_ != 0) {
      if (depth_ == skipFrom_) skipFrom_ = 0;
    } else {
      // Only containers that were built are on the stack, so a skipped one must not pop it; depth_
      // counts both kinds.
      stack_.pop_back();
    }
    --depth_;
    return true;
  }

  std::size_t maxDepth_;
  std::size_t depth_ = 0;
  std::size_t skipFrom_ = 0;  // the depth at which containers stopped being built; 0: building
  Json root_;
  Json* current_ = nullptr;
  std::vector<Json*> stack_;  // the open containers; an array's earlier elements are closed, so
                              // growing it moves nothing that is still referenced here
  std::string key_;
  bool cut_ = false;
  std::vector<bool> cutElements_;
};

ReadMessage parseLimited(std::string_view text, std::size_t maxDepth) {
  DepthLimitedBuilder builder(maxDepth);
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/true,
                            /*ignore_comments=*/false);
  if (!ok) return {};
  return builder.finish();
}

// Reads four hex digits as one UTF-16 code unit: "00e9" gives 0xE9. Gives nothing when fewer than
// four characters remain or one of them is not a hex digit.
std::optional<uint32_t> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  uint32_t v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    char c = text[i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return v;
}

bool isHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::optional<std::string> replaceInvalidStringText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool changed = false;
  bool inString = false;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      inString = !inString;
      out += '"';
      ++i;
    } else if (!inString || (c < 0x80 && c != '\\')) {
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\\') {
      auto unit = i + 1 < text.size() && text[i + 1] == 'u' ? hex4(text, i + 2) : std::nullopt;
      if (!unit) {  // another escape, or a broken one the parser will report
        // Both characters are copied together, so an escaped quote does not flip inString and the
        // second of two backslashes does not start an escape of its own.
        out.append(text.substr(i, 2));
        i += 2;
        continue;
      }
      std::size_t size = 6;
      bool lone = isLowSurrogate(*unit);
      if (isHighSurrogate(*unit)) {
        // A proper pair takes twelve characters, such as the escapes for D83D and DE00. A high
        // unit followed by anything else is replaced alone, and what follows it is examined in the
        // next round.
        bool escapeFollows = i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u';
        auto next = escapeFollows ? hex4(text, i + 8) : std::nullopt;
        if (next && isLowSurrogate(*next)) size = 12;
        else lone = true;
      }
      if (lone) {
        out += "\\ufffd";
        changed = true;
      } else {
        out.append(text.substr(i, size));
      }
      i += size;
    } else {
      auto decoded = utf8::decode(text, i);
      if (decoded.rune < 0) {
        out += utf8::kReplacement;
        changed = true;
      } else {
        out.append(text.substr(i, decoded.size));
      }
      i += decoded.size;
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

ReadMessage readMessageLine(std::string_view line, std::size_t maxDepth) {
  if (line.find('\0') != std::string_view::npos) return {};
  ReadMessage read = parseLimited(line, maxDepth);
  if (read.valid) return read;
  // Rare: parse again only when the text had something to mend.
  if (auto mended = replaceInvalidStringText(line)) return parseLimited(*mended, maxDepth);
  return read;
}

}  // namespace quenra::mcp
