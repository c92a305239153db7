/*
 * Exercises run-time loading of shared libraries, using zlib as a library the system must have.
 * The tests go from a list of candidate names to a bound symbol, then cover moving a loaded
 * object, a search folder for relative names, and keeping a library mapped after Unload. Two tests
 * locate zlib's file by passing one of its symbols to dladdr and copy it under a new name, which
 * gives them a library that nothing else has loaded. The search folder is a process-wide setting,
 * so the test that changes it also clears it.
 */
#include "platform/LibraryLoader.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <filesystem>

#include "testsupport/TestSupport.h"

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

TEST(LibraryLoader, RelativeNamesAreTriedInTheSearchFolder) {
  // A copy of zlib under a name the system's search cannot find.
  TLoadedLibrary z;
  ASSERT_TRUE(z.Load({"libz.so.1"}));
  Dl_info info{};
  ASSERT_NE(dladdr(z.Symbol("zlibVersion"), &info), 0);
  test::TempDir dir;
  // z must still be loaded here: dli_fname points to a string that belongs to the dynamic loader.
  std::filesystem::copy_file(info.dli_fname, dir / "libgs-search-test.so");

  TLoadedLibrary lib;
  EXPECT_FALSE(lib.Load({"libgs-search-test.so"}));
  // A folder that does not exist is refused, and the setting reads empty afterwards.
  EXPECT_FALSE(SetLibrarySearchDir(dir / "missing"));
  EXPECT_EQ(LibrarySearchDir(), "");
  ASSERT_TRUE(SetLibrarySearchDir(dir.Path()));
  EXPECT_TRUE(lib.Load({"libgs-search-test.so"}));
  EXPECT_EQ(lib.Name(), "libgs-search-test.so");
  // Names with a folder and names the folder lacks are loaded as before.
  EXPECT_TRUE(lib.Load({dir / "libgs-search-test.so"}));
  EXPECT_TRUE(lib.Load({"libz.so.1"}));
  lib.Unload();
  ASSERT_TRUE(SetLibrarySearchDir(""));
  EXPECT_FALSE(lib.Load({"libgs-search-test.so"}));
}

TEST(LibraryLoader, KeepLoadedOutlivesUnload) {
  test::TempDir dir;
  TLoadedLibrary z;
  ASSERT_TRUE(z.Load({"libz.so.1"}));
  Dl_info info{};
  ASSERT_NE(dladdr(z.Symbol("zlibVersion"), &info), 0);
  // A private copy, so nothing else in the process holds it.
  const std::string copy = dir / "libgs-keep-test.so";
  std::filesystem::copy_file(info.dli_fname, copy);
  auto mapped = [&] {
    // RTLD_NOLOAD yields a handle only if the file is already mapped. That handle counts as a
    // reference, so it is closed at once; otherwise the probe itself would keep the library in.
    void* h = dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
  };

  TLoadedLibrary plain;
  ASSERT_TRUE(plain.Load({copy}));
  plain.Unload();
  EXPECT_FALSE(mapped());

  TLoadedLibrary kept;
  // KeepLoaded needs a loaded library, so it fails before Load.
  EXPECT_FALSE(kept.KeepLoaded());
  ASSERT_TRUE(kept.Load({copy}));
  EXPECT_TRUE(kept.KeepLoaded());
  kept.Unload();
  EXPECT_TRUE(mapped());
}

}  // namespace
}  // namespace gs
