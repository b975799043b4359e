/*
 * Checks that loadLibrary tries its names in order, that librarySymbol finds a function or returns
 * null, and that a total failure reports the names tried.
 */
#include "platform/dynamic_library.h"

#include <gtest/gtest.h>

namespace quenra::platform {
namespace {

TEST(DynamicLibraryTest, TheFirstNameThatLoadsIsTaken) {
  // The first name does not exist, so success proves that the search went on to the second.
  auto library = loadLibrary({"libquenra-no-such-library.so.7", "libm.so.6"});
  ASSERT_TRUE(library) << library.error().text();
  using Cosine = double (*)(double);
  auto cosine = reinterpret_cast<Cosine>(librarySymbol(*library, "cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(librarySymbol(*library, "quenra_no_such_symbol"), nullptr);
}

TEST(DynamicLibraryTest, ALibraryThatCannotBeLoadedIsAnErrorNamingEachTry) {
  auto library = loadLibrary({"libquenra-missing-a.so.1", "libquenra-missing-b.so.2"});
  ASSERT_FALSE(library);
  const std::string text = library.error().text();
  EXPECT_NE(text.find("libquenra-missing-a.so.1"), std::string::npos) << text;
  EXPECT_NE(text.find("libquenra-missing-b.so.2"), std::string::npos) << text;
}

}  // namespace
}  // namespace quenra::platform
