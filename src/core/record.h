#pragma once

// One description per record yields its JSON encoding, its strict decoding and its JSON Schema.
//
//   struct ListDirInput { std::string path; std::optional<int64_t> depth; };
//   template <> struct quenra::record::Describe<ListDirInput> {
//     static constexpr auto fields = std::tuple{
//         quenra::record::field("path", &ListDirInput::path, "Absolute directory path"),
//         quenra::record::field("depth", &ListDirInput::depth, "Maximum depth")};
//   };
//
// Member types: std::string, bool, integers, double, std::vector<T>, std::map<std::string, T>,
// std::optional<T>, Json (any value), types that write their own JSON (WritesOwnJson) and other
// described records. std::optional members are not required and left out when absent; fields
// marked omitEmpty are not required and left out when empty (empty text or container, false,
// zero). Other lists and maps are written as [] / {}.
//
// A record reaches the wire in one pass: writeJson writes its JSON text straight from the members,
// keys in byte order at every level as a Json object lists them, byte for byte as
// dumpJson(toJson(value)) would.

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/json_output.h"
#include "core/json_text.h"

namespace quenra::record {

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  std::string_view description;
  bool omitEmpty;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, std::string_view description = {}) {
  return Field<R, M>{key, member, description, false};
}
template <class R, class M>
constexpr Field<R, M> fieldOmitEmpty(std::string_view key, M R::*member,
                                     std::string_view description = {}) {
  return Field<R, M>{key, member, description, true};
}

// Specialise with `static constexpr auto fields = std::tuple{field(...), ...};`.
template <class T>
struct Describe;

template <class T>
concept Described = requires { Describe<T>::fields; };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
constexpr bool isInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// A member type that holds its JSON natively (the rows of a query result, say) and writes it
// itself: writeJson appends exactly what dumpJson writes for toJson(), and jsonSchema is its
// schema. Long values call Output::checkpoint between their elements.
template <class T>
concept WritesOwnJson = requires(const T& v, jsontext::Output& out) {
  { v.writeJson(out) } -> std::same_as<void>;
  { v.toJson() } -> std::convertible_to<Json>;
  { T::jsonSchema() } -> std::convertible_to<Json>;
  { v.empty() } -> std::convertible_to<bool>;
};

// ---- encoding ------------------------------------------------------------------------------

template <class T>
Json toJson(const T& value);

template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (isInteger<T> || std::is_floating_point_v<T>) return v == 0;
  else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value) return v.empty();
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else if constexpr (std::is_same_v<T, Json>) return v.is_null();
  else if constexpr (WritesOwnJson<T>) return v.empty();
  else return false;
}

namespace detail {

// One encoder for both ways: copying out of a const value, or (Consume) moving the strings and
// JSON values out of a value that is dropped afterwards.
template <bool Consume, class T>
Json encode(std::conditional_t<Consume, T&, const T&> value) {
  auto take = [](auto& v) -> auto&& {
    if constexpr (Consume) {
      return std::move(v);
    } else {
      return std::as_const(v);
    }
  };
  if constexpr (std::is_same_v<T, Json>) {
    return take(value);
  } else if constexpr (WritesOwnJson<T>) {
    return value.toJson();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Json(take(value));
  } else if constexpr (std::is_same_v<T, bool> || isInteger<T> || std::is_floating_point_v<T>) {
    return Json(value);
  } else if constexpr (IsOptional<T>::value) {
    return value ? encode<Consume, typename T::value_type>(*value) : Json();
  } else if constexpr (IsVector<T>::value) {
    Json out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(value.size());
    for (auto& item : value) items.push_back(encode<Consume, typename T::value_type>(item));
    return out;
  } else if constexpr (IsMap<T>::value) {
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    for (auto& [k, v] : value) members.emplace_hint(members.end(), k, encode<Consume, typename T::mapped_type>(v));
    return out;
  } else {
    static_assert(Described<T>, "record type needs a record::Describe specialisation");
    Json out = Json::object();
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            auto& member = value.*(fd.member);
            using M = std::decay_t<decltype(member)>;
            if constexpr (IsOptional<M>::value) {
              if (!member) return;
            }
            if (fd.omitEmpty && isEmptyValue(member)) return;
            out[std::string(fd.key)] = encode<Consume, M>(member);
          };
          (one(f), ...);
          (void)one;  // records without fields
        },
        Describe<T>::fields);
    return out;
  }
}

}  // namespace detail

template <class T>
Json toJson(const T& value) {
  return detail::encode<false, T>(value);
}

// Like toJson, but moves the strings and JSON values out of `value` instead of copying them: for
// large outputs that are encoded once and then dropped.
template <class T>
Json toJsonConsuming(T& value) {
  return detail::encode<true, T>(value);
}

// ---- writing JSON text ---------------------------------------------------------------------

namespace detail {

template <class T>
constexpr size_t fieldCount = std::tuple_size_v<std::decay_t<decltype(Describe<T>::fields)>>;

// The fields' indices in the byte order of their keys: the order a JSON object lists them in.
template <class T>
constexpr std::array<size_t, fieldCount<T>> sortedFieldOrder() {
  constexpr size_t n = fieldCount<T>;
  std::array<std::string_view, n> keys{};
  std::apply([&](const auto&... f) { keys = {f.key...}; }, Describe<T>::fields);
  std::array<size_t, n> order{};
  for (size_t i = 0; i < n; ++i) order[i] = i;
  for (size_t i = 1; i < n; ++i) {  // insertion sort: constexpr and a handful of fields
    for (size_t j = i; j > 0 && keys[order[j]] < keys[order[j - 1]]; --j) std::swap(order[j], order[j - 1]);
  }
  return order;
}
template <class T>
inline constexpr auto kSortedFieldOrder = sortedFieldOrder<T>();

// Each field's key as JSON text with its colon, by field index.
template <class T>
const std::array<std::string, fieldCount<T>>& keyTexts() {
  static const auto texts = [] {
    std::array<std::string, fieldCount<T>> out;
    size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          ((jsontext::appendString(out[i], f.key), out[i] += ':', ++i), ...);
        },
        Describe<T>::fields);
    return out;
  }();
  return texts;
}

template <class T>
void write(jsontext::Output& out, const T& value, std::string_view key);

template <class T, size_t... I>
void writeFields(jsontext::Output& out, const T& value, std::index_sequence<I...>) {
  const auto& keys = keyTexts<T>();
  bool first = true;
  auto one = [&](const auto& fd, size_t index) {
    const auto& member = value.*(fd.member);
    using M = std::decay_t<decltype(member)>;
    if constexpr (IsOptional<M>::value) {
      if (!member) return;
    }
    if (fd.omitEmpty && isEmptyValue(member)) return;
    if (!first) out.text() += ',';
    first = false;
    out.text() += keys[index];
    write<M>(out, member, fd.key);
  };
  (one(std::get<kSortedFieldOrder<T>[I]>(Describe<T>::fields), kSortedFieldOrder<T>[I]), ...);
  (void)one;  // records without fields
}

// `key` names the value in a rejection: the field it belongs to.
template <class T>
void write(jsontext::Output& out, const T& value, std::string_view key) {
  std::string& text = out.text();
  if constexpr (std::is_same_v<T, Json>) {
    appendJson(text, value);
  } else if constexpr (WritesOwnJson<T>) {
    value.writeJson(out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    jsontext::appendString(text, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    text += value ? "true" : "false";
  } else if constexpr (isInteger<T> && std::is_signed_v<T>) {
    jsontext::appendInteger(text, static_cast<int64_t>(value));
  } else if constexpr (isInteger<T>) {
    jsontext::appendUnsigned(text, static_cast<uint64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    // Written as null, which no number schema admits.
    if (!std::isfinite(value)) out.reject("field " + std::string(key) + ": a number JSON cannot hold");
    jsontext::appendDouble(text, static_cast<double>(value));
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      write<typename T::value_type>(out, *value, key);
    } else {
      text += "null";
    }
  } else if constexpr (IsVector<T>::value) {
    text += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) text += ',';
      first = false;
      write<typename T::value_type>(out, item, key);
      out.checkpoint();
    }
    out.text() += ']';
  } else if constexpr (IsMap<T>::value) {
    static_assert(std::is_same_v<typename T::key_compare, std::less<std::string>> ||
                      std::is_same_v<typename T::key_compare, std::less<>>,
                  "maps are written in their own order, which must be the byte order of their keys");
    text += '{';
    bool first = true;
    for (const auto& [k, v] : value) {
      if (!first) out.text() += ',';
      first = false;
      jsontext::appendString(out.text(), k);
      out.text() += ':';
      write<typename T::mapped_type>(out, v, key);
      out.checkpoint();
    }
    out.text() += '}';
  } else {
    static_assert(Described<T>, "record type needs a record::Describe specialisation");
    text += '{';
    writeFields(out, value, std::make_index_sequence<fieldCount<T>>{});
    out.text() += '}';
  }
}

}  // namespace detail

// Writes the value's compact JSON text: the bytes dumpJson(toJson(value)) gives, written straight
// from the members. A value that its schema does not admit is noted with out.reject.
template <class T>
void writeJson(jsontext::Output& out, const T& value) {
  detail::write<T>(out, value, "value");
}

// The compact JSON text of a value, as dumpJson(toJson(value)) gives it.
template <class T>
std::string toJsonText(const T& value) {
  jsontext::Output out;
  writeJson(out, value);
  return out.takeText();
}

// ---- decoding ------------------------------------------------------------------------------

struct DecodeOptions {
  // Match object keys to fields regardless of letter case; an exact match wins.
  bool caseInsensitiveKeys = false;
};

template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "boolean";
  else if constexpr (isInteger<T>) return "integer";
  else if constexpr (std::is_floating_point_v<T>) return "number";
  else if constexpr (IsOptional<T>::value) return typeName<typename T::value_type>();
  else if constexpr (IsVector<T>::value) return "array";
  else if constexpr (IsMap<T>::value) return "object";
  else if constexpr (std::is_same_v<T, Json>) return "any";
  else return "object";
}

// The JSON type of a value in decoding errors: "null", "bool", "string", "array", "object" or
// "number", never the value itself.
std::string jsonKind(const Json& v);
// The same, with a number's value after it ("number 1.5").
std::string jsonTypeName(const Json& v);
Error decodeTypeError(const Json& v, const std::string& path, const std::string& want);
Error decodeRangeError(const Json& v, const std::string& path, const std::string& want);
const Json* findKey(const Json& object, std::string_view key, const DecodeOptions& opts);

template <class T>
Status decodeValue(const Json& v, T& out, const std::string& path, const DecodeOptions& opts);

template <class I>
Status decodeInteger(const Json& v, I& out, const std::string& path) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return fail(decodeRangeError(v, path, typeName<I>()));
    out = static_cast<I>(u);
    return {};
  }
  if (v.is_number_integer()) {
    auto s = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      // Values built in code (not parsed) can hold positive numbers as signed integers.
      if (s < 0 || static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<I>::max()))
        return fail(decodeRangeError(v, path, typeName<I>()));
    } else {
      if (s < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
          s > static_cast<int64_t>(std::numeric_limits<I>::max()))
        return fail(decodeRangeError(v, path, typeName<I>()));
    }
    out = static_cast<I>(s);
    return {};
  }
  return fail(decodeTypeError(v, path, "integer"));
}

template <class T>
Status decodeRecord(const Json& v, T& out, const std::string& path, const DecodeOptions& opts) {
  if (!v.is_object()) return fail(decodeTypeError(v, path, "object"));
  Status status;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          if (!status) return;
          const Json* item = findKey(v, fd.key, opts);
          if (item == nullptr || item->is_null()) return;  // absent and null leave the default
          std::string sub = path.empty() ? std::string(fd.key) : path + "." + std::string(fd.key);
          status = decodeValue(*item, out.*(fd.member), sub, opts);
        };
        (one(f), ...);
        (void)one;  // records without fields
      },
      Describe<T>::fields);
  return status;
}

template <class T>
Status decodeValue(const Json& v, T& out, const std::string& path, const DecodeOptions& opts) {
  if constexpr (std::is_same_v<T, Json>) {
    out = v;
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return fail(decodeTypeError(v, path, "string"));
    out = v.get_ref<const std::string&>();
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return fail(decodeTypeError(v, path, "boolean"));
    out = v.get<bool>();
    return {};
  } else if constexpr (isInteger<T>) {
    return decodeInteger(v, out, path);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return fail(decodeTypeError(v, path, "number"));
    out = v.get<T>();
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (auto s = decodeValue(v, inner, path, opts); !s) return s;
    out = std::move(inner);
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return fail(decodeTypeError(v, path, "array"));
    T items;
    items.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      typename T::value_type item{};
      if (!v[i].is_null()) {
        if (auto s = decodeValue(v[i], item, path + "[" + std::to_string(i) + "]", opts); !s) return s;
      }
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  } else if constexpr (IsMap<T>::value) {
    if (!v.is_object()) return fail(decodeTypeError(v, path, "object"));
    T items;
    for (const auto& [k, val] : v.items()) {
      typename T::mapped_type item{};
      if (!val.is_null()) {
        if (auto s = decodeValue(val, item, path + "." + k, opts); !s) return s;
      }
      items.emplace(k, std::move(item));
    }
    out = std::move(items);
    return {};
  } else {
    static_assert(Described<T>, "record type needs a record::Describe specialisation");
    return decodeRecord(v, out, path, opts);
  }
}

// Decodes a JSON value into a record. Unknown keys are ignored; a value of the wrong type fails
// with a message that names the path of the value ("json: cannot unmarshal string into field
// files[0].path of type integer").
template <class T>
Result<T> fromJson(const Json& v, const DecodeOptions& opts = {}) {
  T out{};
  if (auto s = decodeValue(v, out, "", opts); !s) return fail(s.error());
  return out;
}

// ---- schema --------------------------------------------------------------------------------

template <class T>
Json schemaFor();

template <class T>
Json recordSchema() {
  Json properties = Json::object();
  Json required = Json::array();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          using M = std::decay_t<decltype(std::declval<T>().*(fd.member))>;
          Json s = schemaFor<M>();
          if (!fd.description.empty()) {
            if (s.is_boolean()) s = Json::object();  // `true` with a description is {}
            s["description"] = std::string(fd.description);
          }
          properties[std::string(fd.key)] = std::move(s);
          if (!IsOptional<M>::value && !fd.omitEmpty) required.push_back(std::string(fd.key));
        };
        (one(f), ...);
        (void)one;  // records without fields
      },
      Describe<T>::fields);
  Json out = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

template <class T>
Json schemaFor() {
  if constexpr (std::is_same_v<T, Json>) return Json(true);
  else if constexpr (WritesOwnJson<T>) return T::jsonSchema();
  else if constexpr (std::is_same_v<T, std::string>) return Json{{"type", "string"}};
  else if constexpr (std::is_same_v<T, bool>) return Json{{"type", "boolean"}};
  else if constexpr (isInteger<T>) return Json{{"type", "integer"}};
  else if constexpr (std::is_floating_point_v<T>) return Json{{"type", "number"}};
  else if constexpr (IsOptional<T>::value) return schemaFor<typename T::value_type>();
  else if constexpr (IsVector<T>::value) return Json{{"type", "array"}, {"items", schemaFor<typename T::value_type>()}};
  else if constexpr (IsMap<T>::value)
    return Json{{"type", "object"}, {"additionalProperties", schemaFor<typename T::mapped_type>()}};
  else {
    static_assert(Described<T>, "record type needs a record::Describe specialisation");
    return recordSchema<T>();
  }
}

}  // namespace quenra::record
