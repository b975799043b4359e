/*
 * Holds the parts of record decoding that do not depend on the record's type: the wording of
 * errors and the lookup of a key. Both error builders share the same helpers, so a range failure
 * differs from a type mismatch only in its ending.
 */
#include "core/record.h"

#include "core/format.h"

namespace quenra::record {

std::string jsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "number";
    default: return "value";
  }
}

std::string jsonTypeName(const Json& v) {
  return v.is_number() ? "number " + v.dump() : jsonKind(v);
}

static std::string describePath(const std::string& path) {
  // fromJson starts with an empty path, so a wrong top-level value reads "into value of type
  // object".
  return path.empty() ? std::string("value") : "field " + path;
}

Error decodeTypeError(const Json& v, const std::string& path, const std::string& want) {
  return Error::plain("json: cannot unmarshal " + jsonTypeName(v) + " into " + describePath(path) +
                      " of type " + want);
}

Error decodeRangeError(const Json& v, const std::string& path, const std::string& want) {
  return Error::plain("json: cannot unmarshal " + jsonTypeName(v) + " into " + describePath(path) +
                      " of type " + want + ": value out of range");
}

// The result points into `object` and is valid only as long as that element is.
const Json* findKey(const Json& object, std::string_view key, const DecodeOptions& opts) {
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
  if (!opts.caseInsensitiveKeys) return nullptr;
  std::string lowered = toLower(key);
  // Keys differing only in case go by the object's order: for "path", "PATH" is found before
  // "Path".
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (toLower(it.key()) == lowered) return &*it;
  }
  return nullptr;
}

}  // namespace quenra::record
