/*
 * Builds the lines that client and server exchange in a session and compares a session's output
 * with the expected lines. Client messages with an id mostly go through request, and expected
 * answers through result or error, so the envelope is written in few places. The builders return
 * text, ready to be sent or compared. expectOutput brings only the expected side into canonical
 * form, which means it checks the server's JSON layout along with the content.
 */
#pragma once

// The client's and the server's lines of whole-session tests, written as compact JSON, and the
// comparison of a session's whole output.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "mcp/protocol.h"
#include "session_tools.h"

namespace quenra::mcp::testing_support {

// The id is JSON, not a number, so 1 and "1" stay different ids. Null params leave the key out
// altogether; an empty object is sent as {}.
inline std::string request(const Json& id, const std::string& method, const Json& params = nullptr) {
  Json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) m["params"] = params;
  return dumpJson(m);
}
inline std::string notification(const std::string& method, const Json& params = nullptr) {
  Json m = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) m["params"] = params;
  return dumpJson(m);
}
// A null version leaves out protocolVersion, which gives an initialize without that field.
inline std::string initialize(const Json& id, const Json& version = "2025-11-25", const Json& capabilities = Json::object()) {
  Json params = {{"capabilities", capabilities}, {"clientInfo", {{"name", "script"}, {"version", "1"}}}};
  if (!version.is_null()) params["protocolVersion"] = version;
  return request(id, "initialize", params);
}
inline std::string callTool(const Json& id, const std::string& name, const Json& arguments = nullptr,
                     const Json& meta = nullptr) {
  Json params = {{"name", name}};
  if (!arguments.is_null()) params["arguments"] = arguments;
  if (!meta.is_null()) params["_meta"] = meta;
  return request(id, "tools/call", params);
}
// The fixed parts describe the server the tests set up: its name, title, version and instructions
// must be the ones given here, and only id and version vary.
inline std::string initializeAnswer(const Json& id, const std::string& version) {
  return dumpJson(Json{{"jsonrpc", "2.0"},
                       {"id", id},
                       {"result",
                        {{"capabilities", {{"logging", Json::object()}, {"tools", Json::object()}}},
                         {"instructions", kInstructions},
                         {"protocolVersion", version},
                         {"serverInfo", {{"name", "test-server"}, {"title", "Test Server"}, {"version", "9.9.9"}}}}}});
}
inline std::string result(const Json& id, const Json& value) {
  return dumpJson(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", value}});
}
// A null pointer leaves the id key out instead of writing "id":null, a form that expectOutput
// rejects in the server's output.
inline std::string error(const Json* id, int code, const std::string& message) {
  Json m = {{"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", message}}}};
  if (id != nullptr) m["id"] = *id;
  return dumpJson(m);
}
inline std::string error(const Json& id, int code, const std::string& message) { return error(&id, code, message); }
inline std::string noIdError(int code, const std::string& message) { return error(nullptr, code, message); }
// isError is written only when true, so a successful answer is expected to lack the key, not to
// carry false.
inline std::string toolText(const Json& id, const std::string& text, bool isError) {
  Json r = {{"content", Json::array({{{"type", "text"}, {"text", text}}})}};
  if (isError) r["isError"] = true;
  return result(id, r);
}
// The same data appears twice: as an object and, dumped, as the text content. For {"sum":5} the
// text is the string {"sum":5}, with its quotes escaped in the line.
inline std::string toolOutput(const Json& id, const Json& structured) {
  return result(id, {{"content", Json::array({{{"type", "text"}, {"text", dumpJson(structured)}}})},
                     {"structuredContent", structured}});
}
// Messages nested `depth` levels deep (the message itself is the first level, params the second).
inline std::string nested(size_t depth) { return std::string(depth - 2, '[') + std::string(depth - 2, ']'); }
// For depth 600 the message and its params are two levels and 598 brackets make up the rest. The
// depth must be at least 3: at 2 there is no value after "x", and below that the unsigned
// subtraction wraps around.
inline std::string deepRequest(const Json& id, size_t depth) {
  return R"({"jsonrpc":"2.0","id":)" + dumpJson(id) + R"(,"method":"ping","params":{"x":)" + nested(depth) + "}}";
}
inline std::string deepNotification(size_t depth) {
  return R"({"jsonrpc":"2.0","method":"notifications/deep","params":{"x":)" + nested(depth) + "}}";
}
inline std::string notYet(const Json& id) { return error(id, kInvalidRequest, "invalid request: \"initialize\" must come first"); }

// Expected lines may be written in any JSON layout; the server must write the canonical compact form.
inline std::string canonical(const std::string& line) { return dumpJson(Json::parse(line)); }

// Answers of tool calls (ids in `concurrentIds`) and the notifications calls send may come in any
// order among themselves; every other line must come exactly in the expected order.
inline void expectOutput(const std::vector<std::string>& actual, std::vector<std::string> expected,
                  const std::set<Json>& concurrentIds = {}) {
  for (auto& e : expected) e = canonical(e);
  auto isConcurrent = [&](const std::string& line) {
    // Parsing without exceptions turns a broken line into a value that is no object, so it lands
    // among the ordered lines and appears in the failure instead of throwing.
    Json m = Json::parse(line, nullptr, false);
    if (!m.is_object()) return false;
    if (m.contains("method")) return m["method"] == "notifications/progress" || m["method"] == "notifications/message";
    return m.contains("id") && concurrentIds.count(m["id"]) > 0;
  };
  std::vector<std::string> actualOrdered, expectedOrdered, actualAny, expectedAny;
  // With ids 1 and 2 concurrent, the answers 2, 1, "after" match the expected 1, 2, "after". The
  // split also means that the place of a concurrent line relative to the ordered ones is not
  // checked.
  for (const auto& l : actual) (isConcurrent(l) ? actualAny : actualOrdered).push_back(l);
  for (const auto& l : expected) (isConcurrent(l) ? expectedAny : expectedOrdered).push_back(l);
  // Sorting both sides ignores order but still counts duplicates, so an answer sent twice fails.
  std::sort(actualAny.begin(), actualAny.end());
  std::sort(expectedAny.begin(), expectedAny.end());
  EXPECT_EQ(actualOrdered, expectedOrdered);
  EXPECT_EQ(actualAny, expectedAny);
  for (const auto& l : actual) EXPECT_EQ(l.find("\"id\":null"), std::string::npos) << l;
}

}  // namespace quenra::mcp::testing_support
