/*
 * Checks the mapping between C++ structs and JSON in three directions: encoding, decoding and
 * schema generation. Each struct gets a Describe specialization whose tuple pairs a JSON key with
 * a member pointer and, if wanted, a description. toJson, fromJson and schemaFor all work from
 * that one tuple, so a change to it shows in the tests of all three. The last tests apply the same
 * functions to a struct without fields and to the shared types of core/tool_types.h.
 */
#include "core/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/tool_types.h"

namespace rec_test {

struct FileEntry {
  std::string path;
  // The default is not zero, so a test can tell a field that kept its default from one that was
  // set to 0.
  int64_t offset = 7;
  std::optional<int32_t> limit;
};

struct Owner {
  std::string name;
};

struct NoFields {};

// Has one member for each kind of value the mapping must handle: plain values, optionals, lists,
// maps, nested structs and free-form JSON.
struct Request {
  std::string name;
  std::vector<FileEntry> files;
  std::map<std::string, int64_t> counts;
  std::optional<bool> verbose;
  std::vector<std::string> tags;  // omitted when empty
  quenra::Json extra;
  // Unlike extra, it is registered without a description, which gives it a different schema.
  quenra::Json raw;
  Owner owner;
  std::optional<Owner> backup;
  double ratio = 0;
  uint32_t small = 0;
  std::map<std::string, FileEntry> byName;
};

}  // namespace rec_test

using quenra::record::field;
using quenra::record::fieldOmitEmpty;

// The specializations stand ahead of the tests because a template must be specialized before its
// first use would instantiate it.
template <>
struct quenra::record::Describe<rec_test::FileEntry> {
  static constexpr auto fields =
      std::tuple{field("path", &rec_test::FileEntry::path, "File path"),
                 field("offset", &rec_test::FileEntry::offset, "Byte offset"),
                 field("limit", &rec_test::FileEntry::limit)};
};

template <>
struct quenra::record::Describe<rec_test::Owner> {
  static constexpr auto fields = std::tuple{field("name", &rec_test::Owner::name)};
};

template <>
struct quenra::record::Describe<rec_test::NoFields> {
  static constexpr auto fields = std::tuple{};
};

template <>
struct quenra::record::Describe<rec_test::Request> {
  using R = rec_test::Request;
  // The order here sets the order of the schema's "required" list, while the encoded text comes
  // out sorted by key. The key need not match the member's name: byName is written as "by_name".
  static constexpr auto fields = std::tuple{
      field("name", &R::name, "Request name"),
      field("files", &R::files, "Files to read"),
      field("counts", &R::counts),
      field("verbose", &R::verbose, "Verbose output"),
      fieldOmitEmpty("tags", &R::tags),
      field("extra", &R::extra, "Anything at all"),
      field("raw", &R::raw),
      field("owner", &R::owner),
      field("backup", &R::backup),
      field("ratio", &R::ratio),
      field("small", &R::small),
      field("by_name", &R::byName),
  };
};

namespace quenra::record {
namespace {

using rec_test::FileEntry;
using rec_test::Request;

TEST(RecordEncode, EmptyRecordWritesEmptyContainersAndLeavesOutAbsentOnes) {
  Request r;
  Json j = toJson(r);
  // A Json member that was never set is written as null, whereas an optional without a value is
  // left out together with its key.
  EXPECT_EQ(dumpJson(j), R"({"by_name":{},"counts":{},"extra":null,"files":[],"name":"","owner":{"name":""},)"
                        R"("ratio":0.0,"raw":null,"small":0})");
  EXPECT_EQ(j["files"], Json::array());
  EXPECT_EQ(j["counts"], Json::object());
  EXPECT_EQ(j["by_name"], Json::object());
  EXPECT_FALSE(j.contains("verbose"));
  EXPECT_FALSE(j.contains("backup"));
  EXPECT_FALSE(j.contains("tags")) << "omit-empty field";
  // The extra parentheses keep the preprocessor from splitting the braced value at its comma into
  // several macro arguments.
  EXPECT_EQ(j["owner"], (Json{{"name", ""}}));
  EXPECT_EQ(j["small"], 0);
}

TEST(RecordEncode, FullRecord) {
  Request r;
  r.name = "n";
  r.files = {{"/a", 1, std::nullopt}, {"/b", 2, 10}};
  r.counts = {{"x", 1}};
  // An optional that holds false still counts as present, so the key must appear in the output.
  r.verbose = false;
  r.tags = {"t"};
  r.extra = Json{{"k", {1, 2}}};
  r.owner.name = "o";
  r.backup = rec_test::Owner{"b"};
  r.ratio = 0.5;
  // Above INT32_MAX (2147483647), so the value would turn negative if it passed through a signed
  // 32-bit integer.
  r.small = 4000000000u;
  r.byName["one"] = {"/c", 3, std::nullopt};
  EXPECT_EQ(dumpJson(toJson(r)),
            R"({"backup":{"name":"b"},"by_name":{"one":{"offset":3,"path":"/c"}},"counts":{"x":1},)"
            R"("extra":{"k":[1,2]},"files":[{"offset":1,"path":"/a"},{"limit":10,"offset":2,"path":"/b"}],)"
            R"("name":"n","owner":{"name":"o"},"ratio":0.5,"raw":null,"small":4000000000,"tags":["t"],)"
            R"("verbose":false})");
}

TEST(RecordEncode, ConsumingGivesTheSameJsonAndTakesTheTextsOut) {
  Request r;
  r.name = std::string(100, 'n');
  r.files = {{std::string(100, 'p'), 1, 3}};
  r.extra = Json{{"k", std::string(100, 'e')}};
  r.byName["one"] = {"/c", 3, std::nullopt};
  // The copying encoder has to run first: toJsonConsuming empties the strings of r, so nothing
  // would be left to compare with.
  const Json copied = toJson(r);
  EXPECT_EQ(quenra::record::toJsonConsuming(r), copied);
  EXPECT_TRUE(r.name.empty());
  EXPECT_TRUE(r.files[0].path.empty());
  EXPECT_TRUE(r.extra.is_null());
}

TEST(RecordDecode, RoundTrip) {
  // 9007199254740993 is 2^53 + 1, which a double can't hold; it survives only if integers are
  // never converted to floating point on the way. The ratio is given as the integer 2 to show that
  // a double field takes whole numbers too.
  auto parsed = parseJson(R"({"name":"n","files":[{"path":"/a","offset":-3},{"path":"/b","limit":5}],)"
                          R"("counts":{"x":9007199254740993},"verbose":true,"tags":["t","u"],)"
                          R"("extra":[1,"two",null],"owner":{"name":"o"},"backup":{"name":"b"},)"
                          R"("ratio":2,"small":4294967295,"by_name":{"k":{"path":"/m"}}})");
  ASSERT_TRUE(parsed);
  auto r = fromJson<Request>(*parsed);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->name, "n");
  ASSERT_EQ(r->files.size(), 2u);
  EXPECT_EQ(r->files[0].offset, -3);
  EXPECT_FALSE(r->files[0].limit);
  EXPECT_EQ(r->files[1].offset, 7) << "absent keeps the default";
  EXPECT_EQ(r->files[1].limit, 5);
  EXPECT_EQ(r->counts.at("x"), 9007199254740993);
  EXPECT_EQ(r->verbose, true);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"t", "u"}));
  EXPECT_EQ(r->extra, (Json{1, "two", nullptr}));
  EXPECT_TRUE(r->raw.is_null());
  EXPECT_EQ(r->owner.name, "o");
  ASSERT_TRUE(r->backup);
  EXPECT_EQ(r->backup->name, "b");
  EXPECT_EQ(r->ratio, 2.0);
  EXPECT_EQ(r->small, 4294967295u);
  EXPECT_EQ(r->byName.at("k").path, "/m");
  // Encoding, decoding and encoding again must give the same JSON, which also covers the members
  // not compared one by one above.
  EXPECT_EQ(toJson(*r), toJson(*fromJson<Request>(toJson(*r))));
}

// An explicit null acts like a missing key: offset stays 7, name stays empty and the optionals
// stay without a value. The unknown keys sit both at the top level and inside a list element, so
// both depths are covered.
TEST(RecordDecode, NullLeavesDefaultAndUnknownKeysAreIgnored) {
  auto parsed = parseJson(R"({"name":null,"files":[{"path":"/a","offset":null,"surprise":1}],)"
                          R"("verbose":null,"backup":null,"whatever":{"deep":[1]}})");
  ASSERT_TRUE(parsed);
  auto r = fromJson<Request>(*parsed);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->name, "");
  ASSERT_EQ(r->files.size(), 1u);
  EXPECT_EQ(r->files[0].offset, 7);
  EXPECT_FALSE(r->verbose);
  EXPECT_FALSE(r->backup);
}

// An error must say where the bad value is, with list positions in brackets and map keys after a
// dot. For the first case the second file's offset of 1.5 gives "files[1].offset".
TEST(RecordDecode, TypeAndRangeErrorsNameThePath) {
  struct Case {
    Json input;
    std::string path;     // must appear in the message
    std::string snippet;  // and so must this
  };
  // Nothing is converted silently: 1.0 is no integer although its value is whole, and "1" is no
  // number. The range cases sit just outside the type: 2147483648 is INT32_MAX + 1, and
  // 18446744073709551615 is the largest uint64_t, too big for int64_t. 5000000000 comes both
  // signed and unsigned because Json stores the two differently.
  const Case cases[] = {
      {{{"files", {{{"path", "/a"}}, {{"path", "/b"}, {"offset", 1.5}}}}}, "files[1].offset", "integer"},
      {{{"files", {{{"path", "/a"}}, {{"path", "/b"}, {"offset", "1"}}}}}, "files[1].offset", "string"},
      {{{"files", {{{"path", "/a"}, {"offset", 1.0}}}}}, "files[0].offset", "integer"},
      {{{"files", {{{"path", "/a"}, {"limit", 2147483648LL}}}}}, "files[0].limit", "out of range"},
      {{{"files", {{{"path", "/a"}, {"limit", -2147483649LL}}}}}, "files[0].limit", "out of range"},
      {{{"files", {{{"path", "/a"}, {"offset", 18446744073709551615ULL}}}}}, "files[0].offset", "out of range"},
      {{{"small", -1}}, "small", "out of range"},
      {{{"small", int64_t{5000000000}}}, "small", "out of range"},
      {{{"small", uint64_t{5000000000}}}, "small", "out of range"},
      {{{"files", "x"}}, "files", "array"},
      {{{"files", {{{"path", 3}}}}}, "files[0].path", "string"},
      {{{"counts", {{"x", true}}}}, "counts.x", "integer"},
      {{{"by_name", {{"k", {{"offset", "no"}}}}}}, "by_name.k.offset", "integer"},
      {{{"verbose", "yes"}}, "verbose", "boolean"},
      {{{"ratio", "1"}}, "ratio", "number"},
      {{{"owner", {1}}}, "owner", "object"},
      {{{"name", 5}}, "name", "string"},
  };
  for (const auto& c : cases) {
    auto r = fromJson<Request>(c.input);
    ASSERT_FALSE(r) << c.input.dump();
    const std::string& text = r.error().text();
    EXPECT_NE(text.find(c.path), std::string::npos) << text;
    EXPECT_NE(text.find(c.snippet), std::string::npos) << text;
  }
  // At the top level there is no path to name, so just the expected type is looked for.
  auto top = fromJson<Request>(Json::array());
  ASSERT_FALSE(top);
  EXPECT_NE(top.error().text().find("object"), std::string::npos) << top.error().text();
}

// Counterpart of the range errors: the smallest and largest values themselves must pass.
TEST(RecordDecode, IntegerBoundsAreAccepted) {
  auto r = fromJson<FileEntry>(Json{{"path", "/"}, {"offset", INT64_MIN}, {"limit", INT32_MIN}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->offset, INT64_MIN);
  EXPECT_EQ(r->limit, INT32_MIN);
  // path is missing here and decoding still succeeds, so the schema's "required" list is not
  // enforced by fromJson.
  r = fromJson<FileEntry>(Json{{"offset", INT64_MAX}, {"limit", INT32_MAX}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->offset, INT64_MAX);
  EXPECT_EQ(r->limit, INT32_MAX);
}

// Without the option "NAME" is merely an unknown key, and name keeps its empty default. With it, a
// key spelled exactly still wins over one that differs in case, whichever of them the text gives
// first.
TEST(RecordDecode, CaseInsensitiveKeysOnlyWhenAsked) {
  DecodeOptions folding;
  folding.caseInsensitiveKeys = true;
  struct Case {
    const char* json;
    DecodeOptions opts;
    std::string wantName;
  };
  const Case cases[] = {
      {R"({"NAME":"fold"})", {}, ""},
      {R"({"NAME":"fold"})", folding, "fold"},
      {R"({"Name":"fold"})", folding, "fold"},
      {R"({"NAME":"fold","name":"exact"})", folding, "exact"},
      {R"({"name":"exact","nAmE":"fold"})", folding, "exact"},
  };
  for (const auto& c : cases) {
    auto parsed = parseJson(c.json);
    ASSERT_TRUE(parsed);
    auto r = fromJson<Request>(*parsed, c.opts);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->name, c.wantName) << c.json;
  }
}

TEST(RecordSchema, ObjectWithPropertiesRequiredAndNoExtras) {
  Json s = schemaFor<Request>();
  EXPECT_EQ(s["type"], "object");
  EXPECT_EQ(s["additionalProperties"], false);
  // verbose, backup and tags are missing from the list because the encoder may leave them out.
  EXPECT_EQ(s["required"], (Json{"name", "files", "counts", "extra", "raw", "owner", "ratio", "small", "by_name"}))
      << "required lists the non-optional, non-omit-empty fields in field order";

  const Json& p = s["properties"];
  EXPECT_EQ(p["name"], (Json{{"type", "string"}, {"description", "Request name"}}));
  EXPECT_EQ(p["verbose"], (Json{{"type", "boolean"}, {"description", "Verbose output"}}));
  EXPECT_EQ(p["tags"], (Json{{"type", "array"}, {"items", {{"type", "string"}}}}));
  EXPECT_EQ(p["extra"], (Json{{"description", "Anything at all"}}));
  // With neither a type nor a description to state, the schema is the bare value true, which
  // accepts anything; extra above has a description and so becomes an object.
  EXPECT_EQ(p["raw"], Json(true));
  EXPECT_EQ(p["counts"], (Json{{"type", "object"}, {"additionalProperties", {{"type", "integer"}}}}));
  EXPECT_EQ(p["ratio"], (Json{{"type", "number"}}));
  // The schema carries no minimum or maximum, so the 32-bit limits show up first as decoding
  // errors.
  EXPECT_EQ(p["small"], (Json{{"type", "integer"}}));

  Json fileSchema = {{"type", "object"},
                     {"properties",
                      {{"path", {{"type", "string"}, {"description", "File path"}}},
                       {"offset", {{"type", "integer"}, {"description", "Byte offset"}}},
                       {"limit", {{"type", "integer"}}}}},
                     {"required", {"path", "offset"}},
                     {"additionalProperties", false}};
  EXPECT_EQ(schemaFor<FileEntry>(), fileSchema);
  // The description belongs to the array; the element schema inside it is the same as FileEntry's
  // own.
  EXPECT_EQ(p["files"], (Json{{"type", "array"}, {"items", fileSchema}, {"description", "Files to read"}}));
  EXPECT_EQ(p["by_name"], (Json{{"type", "object"}, {"additionalProperties", fileSchema}}));

  Json ownerSchema = {{"type", "object"},
                      {"properties", {{"name", {{"type", "string"}}}}},
                      {"required", {"name"}},
                      {"additionalProperties", false}};
  EXPECT_EQ(p["owner"], ownerSchema);
  // An optional struct has the same schema as a plain one. That it may be absent is expressed
  // solely by its absence from "required".
  EXPECT_EQ(p["backup"], ownerSchema);
}

TEST(RecordNoFields, EmptyObjectBothWays) {
  EXPECT_EQ(dumpJson(toJson(rec_test::NoFields{})), "{}");
  // With no fields the "required" key is left out altogether instead of being an empty list.
  EXPECT_EQ(schemaFor<rec_test::NoFields>(),
            (Json{{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}}));
  EXPECT_TRUE(fromJson<rec_test::NoFields>(Json{{"ignored", 1}}));
  EXPECT_FALSE(fromJson<rec_test::NoFields>(Json("text")));
}

TEST(RecordSharedTypes, TruncationInfoAndItemError) {
  TruncationInfo t;
  t.truncated = true;
  EXPECT_EQ(dumpJson(toJson(t)), R"({"truncated":true})");
  // Zero is a known count, so once set it must be written, unlike the unset count in the text
  // above.
  t.totalCount = 0;
  t.savedPath = "/tmp/x";
  EXPECT_EQ(dumpJson(toJson(t)), R"({"saved_path":"/tmp/x","total_count":0,"truncated":true})");
  Json ts = schemaFor<TruncationInfo>();
  // The braces make a list with one element, not a plain string.
  EXPECT_EQ(ts["required"], Json{"truncated"});
  EXPECT_EQ(ts["properties"]["total_count"]["description"], "Total count before truncation (if known)");
  EXPECT_EQ(ts["properties"]["saved_path"]["description"], "Path to the full output file (if saved to disk)");

  Json is = schemaFor<ItemError>();
  EXPECT_EQ(is["required"], (Json{"code", "message"}));
  EXPECT_EQ(is["properties"]["code"]["description"],
            "Error category (validation, not_found, io, timeout, permission, too_large, binary)");
  EXPECT_EQ(dumpJson(toJson(ItemError{"io", "m"})), R"({"code":"io","message":"m"})");
}

}  // namespace
}  // namespace quenra::record
