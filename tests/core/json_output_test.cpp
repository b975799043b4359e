// The twin of a reply's JSON is that JSON escaped as a JSON string's inside, made as the JSON
// grows; past the limit only the size is kept.

#include "core/json_output.h"

#include <gtest/gtest.h>

#include <random>

#include "core/json.h"

namespace quenra::jsontext {
namespace {

std::string asStringInside(const std::string& json) {
  std::string quoted = dumpJson(Json(json));
  return quoted.substr(1, quoted.size() - 2);
}

TEST(JsonOutput, TheTwinIsTheJsonWrittenAsAString) {
  std::vector<std::string> texts = {"", "{}", R"({"a":"b\"c\\d"})", std::string(40, '"'), std::string(40, '\\')};
  // A quote or backslash at every place around the 16-byte blocks.
  for (size_t n = 0; n < 40; ++n) {
    for (size_t at = 0; at < n; ++at) {
      std::string t(n, 'x');
      t[at] = at % 2 == 0 ? '"' : '\\';
      texts.push_back(t);
    }
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 50; ++i) {
    std::string t;
    // What JSON text holds: valid UTF-8 and no control characters.
    static const char* const pieces[] = {"a", "b", "\"", "\\", "\xc3\xa9", "{", "}", ":", ","};
    for (int k = int(rng() % 300); k > 0; --k) t += pieces[rng() % 9];
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    std::string out = "prefix";
    appendEscapedJson(out, t);
    EXPECT_EQ(out, "prefix" + asStringInside(t)) << t;
  }
}

TEST(JsonOutput, ChecksTheLimitAtCheckpointsAndThenOnlyCounts) {
  const std::string element = R"({"path":"/a/\"b\"","n":12345},)";
  auto write = [&](Output& out, int elements) {
    for (int i = 0; i < elements; ++i) {
      out.text() += element;
      out.checkpoint();
    }
    out.finish();
  };
  const size_t twinOfOne = asStringInside(element).size();
  for (int elements : {1, 100, 10000}) {
    Output unlimited(true);
    write(unlimited, elements);
    const size_t whole = elements * (element.size() + twinOfOne);
    EXPECT_EQ(unlimited.size(), whole);
    EXPECT_FALSE(unlimited.overLimit());
    std::string text = unlimited.takeText();
    EXPECT_EQ(unlimited.takeTwin(), asStringInside(text));

    Output exact(true, whole);
    write(exact, elements);
    EXPECT_FALSE(exact.overLimit());
    Output over(true, whole - 1);
    write(over, elements);
    EXPECT_TRUE(over.overLimit());
    EXPECT_EQ(over.size(), whole);
    if (elements == 10000) {
      EXPECT_LT(over.takeText().size(), whole / 2);  // not held whole
    }
  }
}

}  // namespace
}  // namespace quenra::jsontext
