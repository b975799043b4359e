#include "redis/value_convert.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/base64.h"
#include "core/utf8.h"

namespace quenra::redis {

namespace {

using Type = RespValue::Type;

Json textOrBinary(std::string&& bytes) {
  if (utf8::isValid(bytes)) return Json(std::move(bytes));
  return Json{{"type", "binary"}, {"base64", base64::encode(bytes)}};
}

Json nonFiniteText(double d) {
  if (std::isnan(d)) return "nan";
  return d > 0 ? "inf" : "-inf";
}

Json bigNumber(const std::string& digits) {
  int64_t i = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
  if (ec == std::errc() && end == digits.data() + digits.size()) return Json(i);
  uint64_t u = 0;
  auto [uend, uec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  if (uec == std::errc() && uend == digits.data() + digits.size()) return Json(u);
  return Json(std::strtod(digits.c_str(), nullptr));
}

Json convertMap(std::vector<RespValue>&& elements) {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  for (size_t i = 0; i + 1 < elements.size(); i += 2) {
    members[redisMapKeyText(std::move(elements[i]))] = convertRedisValue(std::move(elements[i + 1]));
  }
  return out;
}

}  // namespace

std::string redisMapKeyText(RespValue&& key) {
  switch (key.type) {
    case Type::SimpleString:
    case Type::BulkString:
    case Type::Verbatim:
    case Type::Error:
    case Type::BigNumber: return utf8::isValid(key.text) ? std::move(key.text) : utf8::toValid(key.text);
    case Type::Integer: return std::to_string(key.integer);
    case Type::Double: {
      if (!std::isfinite(key.number)) return nonFiniteText(key.number).get<std::string>();
      char buf[512];  // the longest fixed form of a double is about 330 characters
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, key.number, std::chars_format::fixed);
      return ec == std::errc() ? std::string(buf, end) : std::to_string(key.number);
    }
    case Type::Boolean: return key.boolean ? "true" : "false";
    case Type::Null: return "null";
    default: return dumpJson(convertRedisValue(std::move(key)));
  }
}

Json convertRedisValue(RespValue&& value) {
  switch (value.type) {
    case Type::Null: return nullptr;
    case Type::SimpleString:
    case Type::BulkString:
    case Type::Verbatim: return textOrBinary(std::move(value.text));
    case Type::Error: return Json{{"error", utf8::toValid(value.text)}};
    case Type::Integer: return value.integer;
    case Type::Double: return std::isfinite(value.number) ? Json(value.number) : nonFiniteText(value.number);
    case Type::Boolean: return value.boolean;
    case Type::BigNumber: return bigNumber(value.text);
    case Type::Map: return convertMap(std::move(value.elements));
    case Type::Array:
    case Type::Set:
    case Type::Push: break;
  }
  Json out = Json::array();
  auto& items = out.get_ref<Json::array_t&>();
  items.reserve(value.elements.size());
  for (auto& element : value.elements) items.push_back(convertRedisValue(std::move(element)));
  return out;
}

}  // namespace quenra::redis
