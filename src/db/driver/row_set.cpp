/*
 * Collects a query result into one flat array of fixed-size values and turns it into JSON text,
 * Json objects or a reply cost. A reader of the result first calls addRow and then setValue for
 * its columns, since setValue writes into the last row only. Value (row, key) sits at row *
 * keys_.size() + key, and its text, if any, was copied into a block by keep. The text writers and
 * the cost functions walk the same layout, so a change to one side has to be made to the other.
 */
#include "db/driver/row_set.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>

#include "core/format.h"
#include "core/json_text.h"
#include "core/reply_budget.h"

namespace quenra::db {
namespace {

constexpr size_t kMaxBlockSize = 1024 * 1024;

}  // namespace

// For columns id, name, id the map ends as id→2, name→1. That gives keys_ = {id, name} and
// keyOfColumn_ = {kDropped, 1, 0}. The map's views point into columnNames, and keys_ takes copies.
RowSet::RowSet(const std::vector<std::string>& columnNames) {
  // The last column of each name wins; keys are listed in sorted order.
  std::map<std::string_view, size_t> lastColumnOf;
  for (size_t i = 0; i < columnNames.size(); ++i) lastColumnOf[columnNames[i]] = i;
  keyOfColumn_.assign(columnNames.size(), kDropped);
  for (const auto& [name, column] : lastColumnOf) {
    keyOfColumn_[column] = keys_.size();
    keys_.emplace_back(name);
    // The name is escaped and its cost counted once here, so that no row has to do it again.
    std::string prefix;
    jsontext::appendString(prefix, name);
    prefix += ':';
    keyPrefixCosts_.push_back(replyCostOfJson(prefix));
    keyPrefixes_.push_back(std::move(prefix));
  }
}

// Shrinks the value array only: the text of dropped rows stays in its blocks and in textBytes_, so
// estimatedJsonSize may then run high.
void RowSet::truncate(size_t rowCount) {
  if (rowCount >= rowCount_) return;
  rowCount_ = rowCount;
  values_.resize(rowCount_ * keys_.size());
}

void RowSet::addRow() {
  values_.resize(values_.size() + keys_.size());
  ++rowCount_;
}

Status RowSet::setValue(size_t column, const RowValue& value) {
  const size_t key = column < keyOfColumn_.size() ? keyOfColumn_[column] : kDropped;
  // A repeated or out-of-range column is ignored and still reports success. Without the row check,
  // rowCount_ - 1 would wrap around before the first addRow.
  if (key == kDropped || rowCount_ == 0) return {};
  StoredValue& slot = values_[(rowCount_ - 1) * keys_.size() + key];
  slot.kind = value.kind;
  switch (value.kind) {
    case RowValue::Kind::Null: break;
    case RowValue::Kind::Bool: slot.boolValue = value.boolValue; break;
    case RowValue::Kind::Int: slot.intValue = value.intValue; break;
    case RowValue::Kind::Float: slot.floatValue = value.floatValue; break;
    case RowValue::Kind::String:
      if (value.text.size() > std::numeric_limits<uint32_t>::max()) {
        // The kind was already set to String; back to Null, or value() would pair it with a
        // pointer that was never stored.
        slot.kind = RowValue::Kind::Null;
        return fail(Error::plain(strprintf("value of column %zu too large: %zu bytes", column, value.text.size())));
      }
      slot.textSize = static_cast<uint32_t>(value.text.size());
      slot.textData = keep(value.text);
      break;
  }
  return {};
}

// Does no range check: row must be below size() and key below keys().size().
RowValue RowSet::value(size_t row, size_t key) const {
  const StoredValue& v = values_[row * keys_.size() + key];
  switch (v.kind) {
    case RowValue::Kind::Null: return RowValue::null();
    case RowValue::Kind::Bool: return RowValue::boolean(v.boolValue);
    case RowValue::Kind::Int: return RowValue::integer(v.intValue);
    case RowValue::Kind::Float: return RowValue::real(v.floatValue);
    case RowValue::Kind::String: return RowValue::string(std::string_view(v.textData, v.textSize));
  }
  return RowValue::null();
}

// Returned pointers stay good while blocks are added, because growing blocks_ moves the owning
// pointers and not the characters. At the start nextBlockSize_ is 16 KiB: a text of 100 bytes
// opens a shared block of that size, while one of 5000 bytes exceeds the quarter, 4096, and is
// stored alone.
const char* RowSet::keep(std::string_view text) {
  textBytes_ += text.size();
  if (text.empty()) return nullptr;
  if (text.size() > blockLeft_) {
    if (text.size() > nextBlockSize_ / 4) {
      // A large value gets a block of its own, and the current block stays in use.
      blocks_.emplace_back(new char[text.size()]);
      std::memcpy(blocks_.back().get(), text.data(), text.size());
      return blocks_.back().get();
    }
    // The unused tail of the previous block is given up. It is shorter than this text, hence less
    // than a quarter of the new block.
    blocks_.emplace_back(new char[nextBlockSize_]);  // left uninitialised: every byte is written before use
    blockFree_ = blocks_.back().get();
    blockLeft_ = nextBlockSize_;
    nextBlockSize_ = std::min(nextBlockSize_ * 2, kMaxBlockSize);
  }
  std::memcpy(blockFree_, text.data(), text.size());
  const char* kept = blockFree_;
  blockFree_ += text.size();
  blockLeft_ -= text.size();
  return kept;
}

std::optional<RowValue> RowSet::find(size_t row, std::string_view name) const {
  // Binary search works because the constructor filled keys_ in the sorted order of its map. A
  // null value in an existing column comes back as a RowValue, not as nullopt.
  auto it = std::lower_bound(keys_.begin(), keys_.end(), name);
  if (it == keys_.end() || *it != name) return std::nullopt;
  return value(row, size_t(it - keys_.begin()));
}

Json::object_t RowSet::object(size_t row) const {
  Json::object_t object;
  for (size_t k = 0; k < keys_.size(); ++k) object.emplace_hint(object.end(), keys_[k], db::toJson(value(row, k)));
  return object;
}

std::vector<Json::object_t> RowSet::objects() const {
  std::vector<Json::object_t> out;
  out.reserve(rowCount_);
  for (size_t r = 0; r < rowCount_; ++r) out.push_back(object(r));
  return out;
}

void RowSet::appendRowJson(size_t row, std::string& out) const {
  out += '{';
  for (size_t k = 0; k < keys_.size(); ++k) {
    if (k > 0) out += ',';
    out += keyPrefixes_[k];
    appendJson(out, value(row, k));
  }
  out += '}';
}

// A guess for reserving, not a bound, as escapes can lengthen the text. With keys id and name the
// prefixes take 5 + 7 bytes, so a row counts 2 + 16 + 12 = 30, and ten rows with 100 bytes of text
// give 402.
size_t RowSet::estimatedJsonSize() const {
  // The keys, the text and a number per value.
  size_t perRow = 2 + 8 * keys_.size();
  for (const std::string& prefix : keyPrefixes_) perRow += prefix.size();
  return 2 + textBytes_ + rowCount_ * perRow;
}

void RowSet::appendJsonArray(std::string& out) const {
  out.reserve(out.size() + estimatedJsonSize());  // so that the text is seldom moved
  out += '[';
  for (size_t r = 0; r < rowCount_; ++r) {
    if (r > 0) out += ',';
    appendRowJson(r, out);
  }
  out += ']';
}

// Must follow what appendRowJson writes. Each brace, comma, digit and literal letter counts 2, so
// the row {"id":42} costs 4 for its braces, the stored cost of the key prefix, and 4 for the two
// digits.
size_t RowSet::rowReplyCost(size_t row) const {
  // The braces and the commas between the values, then each key and its value.
  size_t cost = 4 + (keys_.empty() ? 0 : 2 * (keys_.size() - 1));
  const StoredValue* values = values_.data() + row * keys_.size();
  for (size_t k = 0; k < keys_.size(); ++k) {
    cost += keyPrefixCosts_[k];
    const StoredValue& v = values[k];
    switch (v.kind) {
      case RowValue::Kind::Null: cost += 2 * 4; break;
      case RowValue::Kind::Bool: cost += v.boolValue ? 2 * 4 : 2 * 5; break;
      case RowValue::Kind::Int: {
        // The longest int64_t takes 20 characters with its sign, so to_chars cannot run out of
        // room here.
        char buf[24];
        cost += 2 * size_t(std::to_chars(buf, buf + sizeof buf, v.intValue).ptr - buf);
        break;
      }
      case RowValue::Kind::Float: {
        std::string text;
        jsontext::appendDouble(text, v.floatValue);
        cost += 2 * text.size();
        break;
      }
      case RowValue::Kind::String: cost += replyCostOfText(std::string_view(v.textData, v.textSize)); break;
    }
  }
  return cost;
}

size_t RowSet::replyCost() const {
  // The test for zero rows keeps rowCount_ - 1 from wrapping. Three rows give 4 + 4 = 8 before
  // their own costs.
  size_t cost = 2 * 2 + (rowCount_ == 0 ? 0 : 2 * (rowCount_ - 1));  // the brackets and the commas
  for (size_t r = 0; r < rowCount_; ++r) cost += rowReplyCost(r);
  return cost;
}

void RowSet::writeJson(jsontext::Output& out) const {
  out.reserveText(estimatedJsonSize());
  // This reference is used across every checkpoint call, so it has to stay valid through them.
  std::string& text = out.text();
  text += '[';
  for (size_t r = 0; r < rowCount_; ++r) {
    if (r > 0) text += ',';
    appendRowJson(r, text);
    out.checkpoint();
  }
  text += ']';
}

Json RowSet::toJson() const {
  Json out = Json::array();
  auto& items = out.get_ref<Json::array_t&>();
  items.reserve(rowCount_);
  for (size_t r = 0; r < rowCount_; ++r) items.emplace_back(object(r));
  return out;
}

Json RowSet::jsonSchema() {
  return Json{{"type", "array"}, {"items", {{"type", "object"}, {"additionalProperties", true}}}};
}

}  // namespace quenra::db
