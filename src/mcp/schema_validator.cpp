/*
 * Checks a JSON value against a set of JSON Schema keywords and fills in defaults for missing
 * members. validate() runs the keyword checks in a fixed order and returns the first failure as
 * text headed by the JSON Pointer of the place; an empty optional means the value passed. The
 * array and object checks call validate() again for their children with a longer path, so the
 * recursion follows the nesting of the value. Keywords that are not looked up here have no effect.
 */
#include "mcp/schema_validator.h"

#include <cmath>

namespace quenra::mcp {

namespace {

std::string typeOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return "null";  // what JSON text holds in its place
      // A float without a fraction counts as an integer, as JSON Schema has it: 3.0 is "integer",
      // 3.5 is "number".
      return std::floor(d) == d ? "integer" : "number";
    }
    default: return "unknown";
  }
}

// Every integer is also a number but not the reverse: 3 passes for "number", while 3.5 does not
// pass for "integer".
bool hasType(const Json& v, const std::string& want) {
  std::string t = typeOf(v);
  return t == want || (want == "number" && t == "integer");
}

// Escapes a key for use in a JSON Pointer, where a slash separates the steps: "a/b~c" becomes
// "a~1b~0c". Going through the characters once keeps the tilde of a new "~1" from being escaped
// again.
std::string pointerEscape(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

std::string at(const std::string& path, const std::string& reason) {
  return (path.empty() ? std::string("/") : path) + ": " + reason;
}

std::string shortDump(const Json& v) {
  std::string s = dumpJson(v);
  // 77 bytes and three dots make 80, so a shortened text is never longer than the longest one
  // shown whole.
  if (s.size() > 80) s = s.substr(0, 77) + "...";
  return s;
}

// Declared ahead because the array and object checks below recurse into it.
std::optional<std::string> validate(const Json& schema, const Json& value, const std::string& path);

std::optional<std::string> validateType(const Json& schema, const Json& value, const std::string& path) {
  auto it = schema.find("type");
  if (it == schema.end()) return std::nullopt;
  if (it->is_string()) {
    if (hasType(value, it->get<std::string>())) return std::nullopt;
    return at(path, "type: " + shortDump(value) + " has type \"" + typeOf(value) + "\", want \"" +
                        it->get<std::string>() + "\"");
  }
  if (it->is_array()) {
    for (const auto& t : *it) {
      if (t.is_string() && hasType(value, t.get<std::string>())) return std::nullopt;
    }
    return at(path, "type: " + shortDump(value) + " has type \"" + typeOf(value) + "\", want one of " +
                        dumpJson(*it));
  }
  // A "type" that is neither a string nor an array restricts nothing.
  return std::nullopt;
}

// Passes anything that is not a number, since these keywords restrict only numbers; a wrong type
// is for validateType() to report. Values and bounds are compared as doubles, while the message
// shows them as JSON.
std::optional<std::string> validateNumber(const Json& schema, const Json& value, const std::string& path) {
  if (!value.is_number()) return std::nullopt;
  double v = value.get<double>();
  auto num = [&](const char* key) -> std::optional<double> {
    auto it = schema.find(key);
    if (it == schema.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  auto show = [](const Json& j) { return dumpJson(j); };
  // Indexing a const Json requires the key to exist, which holds here because num() has just found
  // it.
  if (auto m = num("minimum"); m && v < *m) return at(path, "minimum: " + show(value) + " is less than " + show(schema["minimum"]));
  if (auto m = num("maximum"); m && v > *m) return at(path, "maximum: " + show(value) + " exceeds " + show(schema["maximum"]));
  if (auto m = num("exclusiveMinimum"); m && v <= *m)
    return at(path, "exclusiveMinimum: " + show(value) + " is not greater than " + show(schema["exclusiveMinimum"]));
  if (auto m = num("exclusiveMaximum"); m && v >= *m)
    return at(path, "exclusiveMaximum: " + show(value) + " is not less than " + show(schema["exclusiveMaximum"]));
  return std::nullopt;
}

std::optional<std::string> validateString(const Json& schema, const Json& value, const std::string& path) {
  if (!value.is_string()) return std::nullopt;
  // lengths count characters, not bytes
  size_t n = 0;
  // Counts every byte except UTF-8 continuation bytes, which have the form 10xxxxxx: "é" is the
  // two bytes C3 A9 and counts once.
  for (unsigned char c : value.get_ref<const std::string&>()) n += (c & 0xC0) != 0x80;
  if (auto it = schema.find("minLength"); it != schema.end() && it->is_number() && n < it->get<double>())
    return at(path, "minLength: length " + std::to_string(n) + " is less than " + dumpJson(*it));
  if (auto it = schema.find("maxLength"); it != schema.end() && it->is_number() && n > it->get<double>())
    return at(path, "maxLength: length " + std::to_string(n) + " exceeds " + dumpJson(*it));
  return std::nullopt;
}

std::optional<std::string> validateArray(const Json& schema, const Json& value, const std::string& path) {
  if (!value.is_array()) return std::nullopt;
  if (auto it = schema.find("minItems"); it != schema.end() && it->is_number() && value.size() < it->get<double>())
    return at(path, "minItems: got " + std::to_string(value.size()) + " items, want at least " + dumpJson(*it));
  if (auto it = schema.find("maxItems"); it != schema.end() && it->is_number() && value.size() > it->get<double>())
    return at(path, "maxItems: got " + std::to_string(value.size()) + " items, want at most " + dumpJson(*it));
  if (auto it = schema.find("items"); it != schema.end()) {
    for (size_t i = 0; i < value.size(); ++i) {
      // The index becomes a step of the path, so a failure in the third element of "/files" is
      // reported at "/files/2". The first failing element ends the check.
      if (auto r = validate(*it, value[i], path + "/" + std::to_string(i))) return r;
    }
  }
  return std::nullopt;
}

std::optional<std::string> validateObject(const Json& schema, const Json& value, const std::string& path) {
  if (!value.is_object()) return std::nullopt;
  if (auto it = schema.find("required"); it != schema.end() && it->is_array()) {
    // All missing names are gathered first, so that one message lists them together.
    Json missing = Json::array();
    for (const auto& name : *it) {
      if (name.is_string() && !value.contains(name.get<std::string>())) missing.push_back(name);
    }
    if (!missing.empty()) return at(path, "required: missing properties: " + dumpJson(missing));
  }
  const Json* props = nullptr;
  if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) props = &*it;
  auto additional = schema.find("additionalProperties");
  for (const auto& [key, item] : value.items()) {
    std::string sub = path + "/" + pointerEscape(key);
    if (props != nullptr) {
      if (auto p = props->find(key); p != props->end()) {
        if (auto r = validate(*p, item, sub)) return r;
        // A property listed under "properties" is checked against that schema alone;
        // "additionalProperties" applies only to the rest.
        continue;
      }
    }
    if (additional != schema.end()) {
      // validate() would refuse a false schema too, but at the property's own path and without
      // naming it as unexpected; handled here, the message points at the object and gives the key.
      if (additional->is_boolean() && !additional->get<bool>())
        return at(path, "additionalProperties: unexpected property \"" + key + "\"");
      if (auto r = validate(*additional, item, sub)) return r;
    }
  }
  return std::nullopt;
}

// A schema may be a plain boolean: true admits everything and false nothing. Any other schema that
// is not an object admits everything.
std::optional<std::string> validate(const Json& schema, const Json& value, const std::string& path) {
  if (schema.is_boolean()) {
    if (schema.get<bool>()) return std::nullopt;
    return at(path, "false schema: no value is allowed");
  }
  if (!schema.is_object()) return std::nullopt;
  // Checked first, so that a value of the wrong type is reported as such and not as a mismatch
  // with a later keyword.
  if (auto r = validateType(schema, value, path)) return r;
  if (auto it = schema.find("enum"); it != schema.end() && it->is_array()) {
    bool found = false;
    // Json equality compares numbers by value across integer and float, so an enum holding 1
    // admits 1.0.
    for (const auto& e : *it) found = found || e == value;
    if (!found) return at(path, "enum: " + shortDump(value) + " is not one of " + dumpJson(*it));
  }
  if (auto it = schema.find("const"); it != schema.end() && *it != value)
    return at(path, "const: " + shortDump(value) + " does not equal " + dumpJson(*it));
  if (auto r = validateNumber(schema, value, path)) return r;
  if (auto r = validateString(schema, value, path)) return r;
  if (auto r = validateArray(schema, value, path)) return r;
  if (auto r = validateObject(schema, value, path)) return r;
  if (auto it = schema.find("anyOf"); it != schema.end() && it->is_array()) {
    bool any = false;
    // Alternatives are tried at the same path, and none is tried after the first match. Their own
    // reasons are dropped, and an empty list matches nothing.
    for (const auto& s : *it) any = any || !validate(s, value, path);
    if (!any) return at(path, "anyOf: the value matches none of the alternatives");
  }
  if (auto it = schema.find("oneOf"); it != schema.end() && it->is_array()) {
    int matches = 0;
    // validate() returns text on failure, so a returned value counts 0 and an empty one 1. All
    // alternatives are tried, because a second match is a failure too.
    for (const auto& s : *it) matches += validate(s, value, path) ? 0 : 1;
    if (matches != 1) return at(path, "oneOf: the value matches " + std::to_string(matches) + " alternatives, want 1");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> validateAgainstSchema(const Json& schema, const Json& value) {
  return validate(schema, value, "");
}

// Fills only the members of the given object itself, not those of objects nested in it. A member
// present as null counts as present and is kept. Run before validateAgainstSchema(), it lets a
// default satisfy "required" and has the default checked like any other value.
void applySchemaDefaults(const Json& schema, Json& value) {
  if (!schema.is_object() || !value.is_object()) return;
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return;
  for (const auto& [key, prop] : props->items()) {
    if (!prop.is_object() || value.contains(key)) continue;
    if (auto d = prop.find("default"); d != prop.end()) value[key] = *d;
  }
}

}  // namespace quenra::mcp
