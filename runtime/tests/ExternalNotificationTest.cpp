// The notification plug-in interface against real libraries built with the
// suite: one ready plug-in, one that refuses to initialise.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <gnu/libc-version.h>

#include <filesystem>
#include <string>

#include "platform/LibraryLoader.h"
#include "runtime/ExternalNotificationUnit.h"
#include "testsupport/TestSupport.h"

// The two test plug-ins (runtime/CMakeLists.txt).
namespace gs::test {
extern const char* const kNotificationGood;
extern const char* const kNotificationBad;
}  // namespace gs::test

namespace gs {
namespace {

// A second handle on the plug-in (the loader shares one copy) to read what it saw.
struct TPluginProbe {
  explicit TPluginProbe(const char* path) {
    EXPECT_TRUE(Library.Load({path})) << Library.LastError();
    Library.Bind(LastCallFn, "TestNotificationLastCall");
    Library.Bind(OutstandingFn, "TestNotificationOutstanding");
    Library.Bind(FreedFn, "TestNotificationFreed");
  }
  std::string LastCall() const {
    char buffer[1024] = {};
    if (LastCallFn) LastCallFn(buffer, sizeof(buffer));
    return buffer;
  }
  int Outstanding() const { return OutstandingFn ? OutstandingFn() : -1; }
  int Freed() const { return FreedFn ? FreedFn() : -1; }

  TLoadedLibrary Library;
  void (*LastCallFn)(char*, size_t) = nullptr;
  int (*OutstandingFn)() = nullptr;
  int (*FreedFn)() = nullptr;
};

TEST(ExternalNotification, NotificationsReachALoadedPlugin) {
  TPluginProbe probe(test::kNotificationGood);
  {
    TExternalNotificationLibrary library;
    EXPECT_FALSE(library.ProcessNotification("a", 1, "b", 0)) << "nothing is loaded before InitFromFile";
    ASSERT_TRUE(library.InitFromFile(test::kNotificationGood));
    EXPECT_EQ(probe.LastCall(), "initialize|");
    EXPECT_TRUE(library.ProcessNotification("john doe@a.test", 3, "folder=inbox/x_y", 0));
    EXPECT_EQ(probe.LastCall(), "objchanged|account=john%20doe%40a.test&na=3&params=folder%3Dinbox/x_y&flags=0");
    EXPECT_TRUE(library.ProcessNotification("a", 4294967295u, "", -1));
    EXPECT_EQ(probe.LastCall(), "objchanged|account=a&na=4294967295&params=&flags=4294967295");

    // A null answer is not accepted and is not handed back to be freed.
    const int freed = probe.Freed();
    EXPECT_FALSE(library.ProcessNotification("a", 1, "", 7));
    EXPECT_EQ(probe.Freed(), freed);
    EXPECT_EQ(probe.Outstanding(), 0);
    EXPECT_EQ(library.CallFunction("other", "x"), "");

    // Once per object, whatever the path.
    EXPECT_TRUE(library.InitFromFile(test::kNotificationBad));
  }
  EXPECT_EQ(probe.LastCall(), "finalize|");
  EXPECT_EQ(probe.Outstanding(), 0);
}

TEST(ExternalNotification, RefusedOrMissingLibraryBindsNothing) {
  TPluginProbe probe(test::kNotificationBad);
  TExternalNotificationLibrary refused;
  EXPECT_FALSE(refused.InitFromFile(test::kNotificationBad));
  EXPECT_EQ(probe.LastCall(), "initialize|");
  EXPECT_FALSE(refused.ProcessNotification("a", 1, "b", 0));
  EXPECT_EQ(probe.LastCall(), "initialize|") << "an unloaded plug-in is never called";
  // No retry with a good library afterwards.
  EXPECT_FALSE(refused.InitFromFile(test::kNotificationGood));

  const struct {
    const char* Path;
  } cases[] = {{"/nonexistent/externalnotification.dll"},
               {"libc.so.6"},  // a bare name is never searched for
               {""}};          // no installation folder configured
  for (const auto& c : cases) {
    TExternalNotificationLibrary library;
    EXPECT_FALSE(library.InitFromFile(c.Path)) << c.Path;
    EXPECT_FALSE(library.ProcessNotification("a", 1, "b", 0));
  }
  // A library without the entry points: the C library, found through a
  // symbol only it exports.
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &info), 0);
  TExternalNotificationLibrary noEntries;
  EXPECT_FALSE(noEntries.InitFromFile(info.dli_fname)) << info.dli_fname;
}

TEST(ExternalNotification, EmptyPathUsesTheInstallationFolder) {
  test::TempDir folder;
  std::filesystem::copy_file(test::kNotificationGood, folder / kExternalNotificationLibrary);
  SetInstallationFolder(folder.Path() + "/");
  TExternalNotificationLibrary library;
  EXPECT_TRUE(library.InitFromFile(""));
  SetInstallationFolder("");
}

}  // namespace
}  // namespace gs
