#include "platform/LibraryLoader.h"

#include <gtest/gtest.h>

#include <cstring>

namespace gs {
namespace {

TEST(LibraryLoader, TakesTheFirstNameThatLoadsAndBindsSymbols) {
  TLoadedLibrary lib;
  ASSERT_TRUE(lib.Load({"libgatesifter-missing.so.9", "libz.so.1"}));
  EXPECT_EQ(lib.Name(), "libz.so.1");
  const char* (*zlibVersion)() = nullptr;
  ASSERT_TRUE(lib.Bind(zlibVersion, "zlibVersion"));
  EXPECT_GT(std::strlen(zlibVersion()), 0u);
  int (*missing)() = nullptr;
  EXPECT_FALSE(lib.Bind(missing, "no_such_symbol_here"));
  EXPECT_EQ(missing, nullptr);
}

TEST(LibraryLoader, ReportsWhenNoNameLoads) {
  TLoadedLibrary lib;
  EXPECT_FALSE(lib.Load({"libgatesifter-missing.so.9", ""}));
  EXPECT_FALSE(lib.Loaded());
  EXPECT_NE(lib.LastError().find("libgatesifter-missing.so.9"), std::string::npos);
  EXPECT_EQ(lib.Symbol("zlibVersion"), nullptr);
}

TEST(LibraryLoader, MoveHandsTheLibraryOver) {
  TLoadedLibrary a;
  ASSERT_TRUE(a.Load({"libz.so.1"}));
  TLoadedLibrary b(std::move(a));
  EXPECT_FALSE(a.Loaded());
  EXPECT_TRUE(b.Loaded());
  EXPECT_NE(b.Symbol("zlibVersion"), nullptr);
}

}  // namespace
}  // namespace gs
