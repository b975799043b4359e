#pragma once

// One reply of the Redis protocol, RESP2 or RESP3, as it arrived.

#include <cstdint>
#include <string>
#include <vector>

namespace quenra::redis {

struct RespValue {
  enum class Type : uint8_t {
    Null,          // RESP3 "_", RESP2 "$-1" and "*-1"
    SimpleString,  // "+"
    BulkString,    // "$"
    Verbatim,      // "=": text holds the string without its three-letter format and colon
    Error,         // "-" and the length-prefixed "!"
    Integer,       // ":"
    Double,        // ","
    Boolean,       // "#"
    BigNumber,     // "(": text holds the digits, with a leading "-" when negative
    Array,         // "*"
    Set,           // "~"
    Map,           // "%": elements hold key, value, key, value, ...
    Push,          // ">" inside an aggregate (push frames on their own are skipped)
  };

  Type type = Type::Null;
  bool boolean = false;
  int64_t integer = 0;
  double number = 0;
  std::string text;
  std::vector<RespValue> elements;

  bool isAggregate() const {
    return type == Type::Array || type == Type::Set || type == Type::Map || type == Type::Push;
  }
  bool isString() const { return type == Type::SimpleString || type == Type::BulkString || type == Type::Verbatim; }

  static RespValue ofText(Type type, std::string text) {
    RespValue v;
    v.type = type;
    v.text = std::move(text);
    return v;
  }
};

// The request form of a command: an array of bulk strings.
std::string encodeCommand(const std::vector<std::string>& args);

}  // namespace quenra::redis
