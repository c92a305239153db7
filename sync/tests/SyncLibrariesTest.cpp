// Outside synchronisation libraries: test libraries built in the tree with
// different sets of exports are copied into a temporary installation's
// "externalsync/" folder and driven through the account code's calls. Each
// test uses library names of its own, since a loaded library stays loaded.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "accounts/AccountUnitCalls.h"
#include "accounts/AccountUnitSave.h"
#include "db/StructureUnit.h"
#include "platform/DateTimeCore.h"
#include "platform/LibraryLoader.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitLog.h"
#include "sync/CiscoCUCMHelper.h"
#include "sync/GeneralSyncUnit.h"
#include "sync/SyncSettings.h"
#include "testsupport/TestSupport.h"

// The test libraries' build folder, ending in "/" (sync/CMakeLists.txt).
namespace gs::test {
extern const char* const kSyncLibDir;
}  // namespace gs::test

namespace gs {
namespace {

namespace fs = std::filesystem;

class SyncLibrariesTest : public ::testing::Test {
protected:
  void SetUp() override {
    FSavedRecord = MailServer();
    FSavedInstall = InstallPath();
    FSavedConfig = ConfigPath();
    Install = FDir / "install/";
    fs::create_directories(Install + kSyncLibraryFolder);
    SetInstallPath(Install);
    SetConfigPath(FDir / "config/");
    MailServer().Set(TMailServer::LogPath, FDir / "logs/");
    MailServer().Set(TMailServer::ADSyncLogMode, 1);
    PublishMailServerSettings();
    PublishSyncSettings(MailServer());
    ASSERT_TRUE(SynchronizationLibraries());
  }
  void TearDown() override {
    FlushLogBuffers();
    MailServer() = FSavedRecord;
    PublishMailServerSettings();
    PublishSyncSettings(MailServer());
    SetInstallPath(FSavedInstall);
    SetConfigPath(FSavedConfig);
  }
  // Copies the variant's build into the folder under the name; the file the
  // server loads.
  std::string Place(const std::string& variant, const std::string& name) {
    const std::string file = Install + kSyncLibraryFolder + name + kSyncLibrarySuffix;
    fs::copy_file(std::string(test::kSyncLibDir) + "gs_test_synclib_" + variant + ".so", file);
    return file;
  }
  // The test's own handle on a placed library, to read what it was given.
  static std::string Calls(TLoadedLibrary& library) {
    const char* (*calls)() = nullptr;
    if (!library.Bind(calls, "TestCalls")) return "no TestCalls";
    return calls();
  }
  std::string Log() {
    FlushLogBuffers();
    std::string stem;
    LogFileStem(ltADsync, stem, 1, false, false);
    std::ifstream in(DailyLogFileName(stem, std::floor(NowLocal())), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string Install;

private:
  test::TempDir FDir;
  TMailServer FSavedRecord;
  std::string FSavedInstall, FSavedConfig;
};

// Which entry points each variant's exports lead to.
TEST_F(SyncLibrariesTest, ExportMatrix) {
  struct TCase {
    const char* Variant;
    const char* Name;
    bool Usable;
    const char* Init;        // the first line the library records, or "" when never started
    const char* AuthLine;    // what an authentication with the good password records
    const char* ChangeLine;  // what a password change records ("" when not reaching the library)
  };
  const std::string install = Install, config = ConfigPath();
  const TCase cases[] = {
      {"full", "MatrixFull", true, "InitializeEx|", "AuthenticateEx|bob|secret|10.0.0.1|IMAP", "ChangePassword|bob|abcd"},
      {"basic", "Matrix_Basic", true, "Initialize|", "Authenticate|bob|secret", ""},
      {"noedit", "Matrix-NoEdit", false, "", "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Variant);
    const std::string file = Place(c.Variant, c.Name);
    TLoadedLibrary own;
    ASSERT_TRUE(own.Load(std::vector<std::string>{file})) << own.LastError();
    const std::string value = std::string(c.Name) + ";bob";
    EXPECT_EQ(ExternalAuthenticate("bob@example.org", value, "secret", "10.0.0.1", "IMAP"), c.Usable);
    const std::string calls = Calls(own);
    if (!c.Usable) {
      EXPECT_EQ(calls, "");
      EXPECT_FALSE(ExternalChangePassword("bob@example.org", value, "abcd"));
      continue;
    }
    EXPECT_EQ(calls.rfind(c.Init, 0), 0u) << calls;
    if (std::string(c.Init) == "InitializeEx|")
      EXPECT_NE(calls.find("InitializeEx|" + install + "|" + config + "\n"), std::string::npos) << calls;
    else
      EXPECT_NE(calls.find("Initialize|" + install + "\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find(std::string(c.AuthLine) + "\n"), std::string::npos) << calls;
    EXPECT_FALSE(ExternalAuthenticate("bob@example.org", value, "wrong", "10.0.0.1", "IMAP"));
    Calls(own);

    EXPECT_TRUE(ExternalChangePassword("bob@example.org", value, "abcd"));
    EXPECT_EQ(Calls(own), *c.ChangeLine ? std::string(c.ChangeLine) + "\n" : std::string());
    if (*c.ChangeLine) {
      // The library's own answer counts.
      EXPECT_FALSE(ExternalChangePassword("bob@example.org", value, "abc"));
    } else {
      EXPECT_NE(Log().find(FormatAnsi(kSyncLibNoChangePassword, {"bob"})), std::string::npos);
    }
  }
  const std::string log = Log();
  EXPECT_NE(log.find("Authenticating MatrixFull - bob"), std::string::npos) << log;
  EXPECT_NE(log.find("Authenticated MatrixFull;bob"), std::string::npos) << log;
  EXPECT_NE(log.find("Could not authenticate Matrix-NoEdit;bob"), std::string::npos) << log;
  EXPECT_NE(log.find("Password Changed MatrixFull;bob"), std::string::npos) << log;
  EXPECT_NE(log.find("Could not Change Password MatrixFull;bob"), std::string::npos) << log;
  // The libraries' own lines reach the directory synchronisation log.
  EXPECT_NE(log.find("test library started ex"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

TEST_F(SyncLibrariesTest, LibraryThatRefusesToStartIsTriedAgain) {
  const std::string file = Place("initfails", "Refusing");
  TLoadedLibrary own;
  ASSERT_TRUE(own.Load(std::vector<std::string>{file}));
  EXPECT_FALSE(ExternalAuthenticate("a@example.org", "Refusing;a", "secret", "", ""));
  EXPECT_FALSE(ExternalAuthenticate("a@example.org", "Refusing;a", "secret", "", ""));
  // Started twice and never asked to authenticate.
  EXPECT_EQ(Calls(own), "Initialize|" + Install + "\nInitialize|" + Install + "\n");
}

TEST_F(SyncLibrariesTest, AccountListIsCopiedAndHandedBack) {
  const std::string file = Place("basic", "Lister");
  TLoadedLibrary own;
  ASSERT_TRUE(own.Load(std::vector<std::string>{file}));
  TSynchronizationLibrary* library = SynchronizationLibraries()->InitLibrary("Lister");
  ASSERT_TRUE(library);
  Calls(own);
  bool full = false;
  std::string data = "old";
  ASSERT_TRUE(library->GetAccountList("cfg.xml", 5, 20, full, data));
  EXPECT_EQ(data, "<accounts>cfg.xml</accounts>");
  EXPECT_TRUE(full);
  EXPECT_EQ(Calls(own), "GetAccountList|cfg.xml|5|20\nDestroyString|<accounts>cfg.xml</accounts>\n");
  EXPECT_FALSE(library->GetAccountList("none", 0, 1, full, data));
  EXPECT_EQ(data, "");
  EXPECT_EQ(Calls(own), "GetAccountList|none|0|1\n");
  EXPECT_NE(Log().find(kSyncLibNoAccountList), std::string::npos);
  EXPECT_TRUE(library->EditConfiguration("cfg.xml"));

  TSynchronizationLibrary unstarted;
  EXPECT_FALSE(unstarted.GetAccountList("cfg.xml", 0, 1, full, data));
  EXPECT_NE(Log().find(kSyncLibNotInitialized), std::string::npos);
  EXPECT_FALSE(unstarted.Authenticate("a", "secret", "", ""));
  EXPECT_FALSE(unstarted.ChangePassword("a", "abcd"));
  EXPECT_FALSE(unstarted.EditConfiguration("x"));
}

// The library name and login an account's value leads to.
TEST_F(SyncLibrariesTest, AuthModeValueSplitting) {
  MailServer().Set(TMailServer::DefaultSyncLibrary, "DefaultLib");
  PublishSyncSettings(MailServer());
  const struct {
    const char* Value;
    const char* LibName;
    const char* Login;
  } cases[] = {
      {"Lib;login", "Lib", "login"},       {" Lib ; a;b ", "Lib", "a;b"}, {"Lib", "Lib", "me@example.org"},
      {";login", "DefaultLib", "login"},  {"", "DefaultLib", "me@example.org"}, {"Lib;", "Lib", "me@example.org"},
  };
  for (const auto& c : cases) {
    std::string lib, login;
    SplitAuthModeValue("me@example.org", c.Value, lib, login);
    EXPECT_EQ(lib, c.LibName) << c.Value;
    EXPECT_EQ(login, c.Login) << c.Value;
  }

  const std::string file = Place("full", "DefaultLib");
  TLoadedLibrary own;
  ASSERT_TRUE(own.Load(std::vector<std::string>{file}));
  // Through the account code's call, as an account with an empty value.
  EXPECT_TRUE(AccountCalls().SyncLibraryAuthenticate("me@example.org", "", "secret", "::1", "SMTP"));
  EXPECT_NE(Calls(own).find("AuthenticateEx|me@example.org|secret|::1|SMTP\n"), std::string::npos);
  // Once loaded, another spelling of the name finds the same library.
  EXPECT_TRUE(AccountSaveCalls().ChangeLibraryPassword("me@example.org", "DEFAULTLIB;x", "abcd"));
  EXPECT_EQ(Calls(own), "ChangePassword|x|abcd\n");
}

TEST_F(SyncLibrariesTest, RefusedNamesAndFiles) {
  Place("basic", "Good");
  fs::create_symlink(std::string(test::kSyncLibDir) + "gs_test_synclib_basic.so",
                     Install + kSyncLibraryFolder + "Linked" + kSyncLibrarySuffix);
  fs::create_directories(Install + "other");
  fs::copy_file(std::string(test::kSyncLibDir) + "gs_test_synclib_basic.so",
                Install + "other/Up" + kSyncLibrarySuffix);
  for (const char* name : {"../other/Up", "other/Up", "Good.so", "Go\nod", "Linked", "Missing", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(IsSyncLibraryName(name) && std::string(name) != "Linked" && std::string(name) != "Missing");
    EXPECT_EQ(SynchronizationLibraries()->InitLibrary(name), nullptr);
  }
  EXPECT_TRUE(IsSyncLibraryName("Good"));
  EXPECT_NE(SynchronizationLibraries()->InitLibrary("Good"), nullptr);
  EXPECT_EQ(SyncLibraryFile("Good"), Install + "externalsync/Good" + kSyncLibrarySuffix);
}

TEST_F(SyncLibrariesTest, OneLoadForManyThreads) {
  const std::string file = Place("full", "Shared");
  TLoadedLibrary own;
  ASSERT_TRUE(own.Load(std::vector<std::string>{file}));
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&accepted] {
      for (int j = 0; j < 20; ++j)
        if (ExternalAuthenticate("t@example.org", "Shared;t", "secret", "127.0.0.1", "POP3")) ++accepted;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 160);
  const std::string calls = Calls(own);
  size_t starts = 0;
  for (size_t at = calls.find("InitializeEx|"); at != std::string::npos; at = calls.find("InitializeEx|", at + 1))
    ++starts;
  EXPECT_EQ(starts, 1u);
}

TEST_F(SyncLibrariesTest, BuiltInLibraryOverTheIntegration) {
  ASSERT_TRUE(CiscoHelper());
  // Before the built-in library is in the table, only the exact spelling
  // is recognised; another one looks for a file.
  EXPECT_EQ(SynchronizationLibraries()->InitLibrary("Cisco Call Manager"), nullptr);
  TSynchronizationLibrary* builtIn = SynchronizationLibraries()->InitLibrary(kBuiltInSyncLibrary);
  ASSERT_TRUE(builtIn);
  EXPECT_FALSE(builtIn->LB.Loaded());
  EXPECT_EQ(SynchronizationLibraries()->InitLibrary("Cisco Call Manager"), builtIn);
  EXPECT_FALSE(builtIn->EditConfiguration("x"));
  // No password change of its own: taken as accepted.
  EXPECT_TRUE(builtIn->ChangePassword("example.org;bob", "new"));
  // A domain without integration: no user, and an empty account list.
  EXPECT_FALSE(ExternalAuthenticate("bob@none.test", "cisco call manager;none.test;bob", "pw", "", ""));
  bool full = true;
  std::string data = "old";
  EXPECT_TRUE(builtIn->GetAccountList(ConfigPath() + "none.test/users.cfg", 0, 10, full, data));
  EXPECT_EQ(data, "");
  EXPECT_FALSE(full);
}

}  // namespace
}  // namespace gs
