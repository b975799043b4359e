/*
 * Checks validateAgainstSchema, which returns a reason only if a value breaks its schema, and
 * applySchemaDefaults, which changes a value in place. Both are driven by tables that hold schemas
 * and values as JSON text, parsed afresh for each row so that rows share no state. Validation rows
 * become separate tests named after the row, while the rows for defaults run in a loop inside one
 * test. Covering another case usually takes just a new row in the right table.
 */
#include "mcp/schema_validator.h"

#include <gtest/gtest.h>

namespace quenra::mcp {
namespace {

struct ValidationCase {
  // Becomes part of the test's name, so it must be unique in the table and use only letters,
  // digits and underscores, as GoogleTest requires.
  const char* name;
  const char* schema;
  // JSON text, so a string value needs quotes of its own: "5" is the number five, while R"("5")"
  // is a string.
  const char* value;
  // Empty: the value must be valid. Otherwise the reason must start with this text, which begins
  // with the JSON pointer of the offending value.
  const char* reasonPrefix;
};

// Several rows sit on an edge. 5.0 passes as an integer and 2.0 equals the enum's 2, so numbers
// compare by value. -9007199254740993 is one past 2^53 in size, which a double cannot hold
// exactly. "é" takes two bytes in UTF-8 but has length 1, so it fails minLength 2, and the four
// bytes of "éé" pass maxLength 2. In the oneOf row 3 is both a number and an integer, hence two
// matches. In a pointer "/" inside a key becomes ~1 and "~" becomes ~0, so a/b and c~d give
// /a~1b/c~0d.
const ValidationCase kCases[] = {
    // boolean schemas
    {"true_schema_accepts_anything", "true", R"({"x":[1,null]})", ""},
    {"false_schema_rejects_everything", "false", "1", "/: false schema"},
    {"false_schema_on_a_property", R"({"properties":{"x":false}})", R"({"x":1})", "/x: false schema"},

    // types
    {"string_ok", R"({"type":"string"})", R"("a")", ""},
    {"string_rejects_number", R"({"type":"string"})", "1", "/: type: 1 has type \"integer\", want \"string\""},
    {"boolean_rejects_string", R"({"type":"boolean"})", R"("true")", "/: type:"},
    {"null_ok", R"({"type":"null"})", "null", ""},
    {"object_rejects_array", R"({"type":"object"})", "[]", "/: type: [] has type \"array\", want \"object\""},
    {"array_rejects_object", R"({"type":"array"})", "{}", "/: type:"},
    {"integer_accepts_integer", R"({"type":"integer"})", "5", ""},
    {"integer_accepts_integral_float", R"({"type":"integer"})", "5.0", ""},
    {"integer_rejects_fraction", R"({"type":"integer"})", "5.5", "/: type: 5.5 has type \"number\", want \"integer\""},
    {"integer_rejects_string", R"({"type":"integer"})", R"("5")", "/: type:"},
    {"number_accepts_integer", R"({"type":"number"})", "5", ""},
    {"number_accepts_fraction", R"({"type":"number"})", "5.5", ""},
    {"negative_integer", R"({"type":"integer"})", "-9007199254740993", ""},
    {"type_list_ok", R"({"type":["string","null"]})", "null", ""},
    {"type_list_rejects", R"({"type":["string","null"]})", "3", "/: type: 3 has type \"integer\", want one of"},

    // required and additionalProperties
    {"required_present", R"({"type":"object","required":["a"]})", R"({"a":1})", ""},
    {"required_missing", R"({"type":"object","required":["a","b"]})", R"({"a":1})",
     "/: required: missing properties: [\"b\"]"},
    {"additional_false_rejects", R"({"type":"object","properties":{"a":{}},"additionalProperties":false})",
     R"({"a":1,"zz":2})", "/: additionalProperties: unexpected property \"zz\""},
    {"additional_false_allows_known", R"({"type":"object","properties":{"a":{}},"additionalProperties":false})",
     R"({"a":1})", ""},
    {"additional_schema_checks_extra_values", R"({"type":"object","additionalProperties":{"type":"integer"}})",
     R"({"k":"v"})", "/k: type:"},
    {"additional_absent_allows_extra", R"({"type":"object","properties":{"a":{}}})", R"({"b":1})", ""},
    {"nested_required", R"({"properties":{"o":{"type":"object","required":["inner"]}}})", R"({"o":{}})",
     "/o: required: missing properties: [\"inner\"]"},

    // arrays
    {"items_ok", R"({"type":"array","items":{"type":"string"}})", R"(["a","b"])", ""},
    {"items_bad_element", R"({"type":"array","items":{"type":"string"}})", R"(["a",2])", "/1: type:"},
    {"nested_items_pointer",
     R"({"properties":{"rows":{"type":"array","items":{"type":"object","properties":{"n":{"type":"integer"}}}}}})",
     R"({"rows":[{"n":1},{"n":"x"}]})", "/rows/1/n: type:"},
    {"min_items_ok", R"({"type":"array","minItems":1})", "[0]", ""},
    {"min_items_fails", R"({"type":"array","minItems":1})", "[]", "/: minItems: got 0 items, want at least 1"},
    {"max_items_fails", R"({"type":"array","maxItems":1})", "[1,2]", "/: maxItems:"},

    // ranges
    {"minimum_equal_ok", R"({"type":"integer","minimum":1})", "1", ""},
    {"minimum_fails", R"({"type":"integer","minimum":1})", "0", "/: minimum: 0 is less than 1"},
    {"maximum_equal_ok", R"({"type":"integer","maximum":1000000})", "1000000", ""},
    {"maximum_fails", R"({"properties":{"max_lines":{"type":"integer","maximum":1000000}}})",
     R"({"max_lines":2000000})", "/max_lines: maximum: 2000000 exceeds 1000000"},
    {"maximum_float", R"({"type":"number","maximum":1.5})", "1.6", "/: maximum: 1.6 exceeds 1.5"},
    {"exclusive_minimum_fails", R"({"type":"number","exclusiveMinimum":0})", "0", "/: exclusiveMinimum:"},
    {"exclusive_maximum_fails", R"({"type":"number","exclusiveMaximum":10})", "10", "/: exclusiveMaximum:"},
    {"ranges_ignore_other_types", R"({"minimum":5})", R"("text")", ""},

    // strings: lengths count characters
    {"min_length_counts_characters", R"({"type":"string","minLength":2})", R"("é")", "/: minLength: length 1"},
    {"max_length_counts_characters", R"({"type":"string","maxLength":2})", R"("éé")", ""},
    {"max_length_fails", R"({"type":"string","maxLength":2})", R"("abc")", "/: maxLength: length 3 exceeds 2"},

    // enum and const
    {"enum_ok", R"({"type":"string","enum":["debug","info"]})", R"("info")", ""},
    {"enum_fails", R"({"properties":{"level":{"type":"string","enum":["debug","info"]}}})", R"({"level":"loud"})",
     "/level: enum: \"loud\" is not one of [\"debug\",\"info\"]"},
    {"enum_numbers", R"({"enum":[1,2]})", "2.0", ""},
    {"const_fails", R"({"const":"x"})", R"("y")", "/: const:"},

    // combinators
    {"any_of_ok", R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", "3", ""},
    {"any_of_fails", R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", "true", "/: anyOf:"},
    {"one_of_two_matches", R"({"oneOf":[{"type":"number"},{"type":"integer"}]})", "3",
     "/: oneOf: the value matches 2 alternatives, want 1"},

    // JSON pointer escaping of keys
    {"pointer_escapes", R"({"properties":{"a/b":{"properties":{"c~d":{"type":"string"}}}}})", R"({"a/b":{"c~d":1}})",
     "/a~1b/c~0d: type:"},

    // unknown keywords are ignored
    {"unknown_keywords", R"({"type":"string","format":"email","x-extra":1})", R"("not an email")", ""},
};

// Empty on purpose: it only ties the parameter type to the suite name that TEST_P and the
// instantiation use.
class SchemaValidatorTest : public testing::TestWithParam<ValidationCase> {};

TEST_P(SchemaValidatorTest, ValidatesOrGivesReasonWithPointer) {
  const auto& c = GetParam();
  auto reason = validateAgainstSchema(Json::parse(c.schema), Json::parse(c.value));
  // Turned into a std::string to test the text; comparing the bare pointers would compare
  // addresses.
  if (std::string(c.reasonPrefix).empty()) {
    // The streamed *reason is evaluated only if the check fails, which means a reason exists, so
    // an empty result is not dereferenced.
    EXPECT_FALSE(reason) << *reason;
  } else {
    // ASSERT rather than EXPECT, because the next check dereferences the reason and must not run
    // without one.
    ASSERT_TRUE(reason) << "the value was accepted";
    // With start position 0, rfind can match only at the beginning, so this is a "starts with"
    // test. A row may stop at "/: maxItems:" and leave the rest of the wording open.
    EXPECT_EQ(reason->rfind(c.reasonPrefix, 0), 0u) << *reason;
  }
}

// ValuesIn takes the whole array, so a new row is picked up without a change here. The lambda
// replaces the default numbering, and a failing row can be run by name through the test filter.
INSTANTIATE_TEST_SUITE_P(Cases, SchemaValidatorTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ValidationCase>& info) { return info.param.name; });

// The suite name differs from SchemaValidatorTest because GoogleTest does not let plain TESTs
// share a suite with a fixture class.
TEST(SchemaValidator, LongValuesAreShortenedInReasons) {
  std::string longText(500, 'x');
  auto reason = validateAgainstSchema(Json::parse(R"({"type":"integer"})"), Json(longText));
  ASSERT_TRUE(reason);
  // Type reasons quote the value, so the 500 characters alone would break this bound if they were
  // copied in full. 200 leaves room for the wording without fixing where the cut falls.
  EXPECT_LT(reason->size(), 200u) << *reason;
}

// The value is given before and after the defaults are applied; equal texts mean it must stay
// untouched.
struct DefaultsCase {
  const char* name;
  const char* schema;
  const char* before;
  const char* after;
};

// Only an absent key is filled: an explicit null counts as given and stays. Property b has no
// default and so is not added. Defaults inside a nested object are left out, so {"o":{}} does not
// gain x. A value that is no object, or a schema that is just true, changes nothing and is no
// error.
const DefaultsCase kDefaultCases[] = {
    {"fills_missing", R"({"properties":{"a":{"default":1},"b":{"type":"string"}}})", "{}", R"({"a":1})"},
    {"keeps_given", R"({"properties":{"a":{"default":1}}})", R"({"a":2})", R"({"a":2})"},
    {"keeps_given_null", R"({"properties":{"a":{"default":1}}})", R"({"a":null})", R"({"a":null})"},
    {"only_top_level", R"({"properties":{"o":{"properties":{"x":{"default":1}}}}})", R"({"o":{}})", R"({"o":{}})"},
    {"not_an_object", R"({"properties":{"a":{"default":1}}})", "[]", "[]"},
    {"boolean_schema", "true", "{}", "{}"},
};

TEST(SchemaValidator, AppliesTopLevelDefaults) {
  for (const auto& c : kDefaultCases) {
    Json value = Json::parse(c.before);
    applySchemaDefaults(Json::parse(c.schema), value);
    // Compared as parsed JSON, so key order and spacing do not matter. All rows share this one
    // test, so the name is needed to tell which one failed, and EXPECT lets the remaining rows
    // run.
    EXPECT_EQ(value, Json::parse(c.after)) << c.name;
  }
}

}  // namespace
}  // namespace quenra::mcp
