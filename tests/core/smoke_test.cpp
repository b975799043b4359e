/*
 * Takes a small struct with an optional and a nested list to JSON and back, as a quick check that
 * the record mapping works from end to end.
 */
#include <gtest/gtest.h>

#include "core/record.h"
#include "core/tool_types.h"
#include "core/validation.h"

namespace {
struct Inner {
  std::string name;
};
struct Outer {
  std::string path;
  std::optional<int64_t> depth;
  std::vector<Inner> items;
};
}  // namespace

template <>
struct quenra::record::Describe<Inner> {
  static constexpr auto fields = std::tuple{field("name", &Inner::name, "The name")};
};
template <>
struct quenra::record::Describe<Outer> {
  static constexpr auto fields = std::tuple{field("path", &Outer::path, "Path"), field("depth", &Outer::depth),
                                            field("items", &Outer::items)};
};

TEST(RecordSmoke, RoundTrip) {
  Outer o{"/x", 3, {{"a"}}};
  auto j = quenra::record::toJson(o);
  // The keys come out sorted, so depth precedes path although path is declared first.
  EXPECT_EQ(j.dump(), R"({"depth":3,"items":[{"name":"a"}],"path":"/x"})");
  auto back = quenra::record::fromJson<Outer>(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->items[0].name, "a");
}
