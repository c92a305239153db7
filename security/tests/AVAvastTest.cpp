// The Avast adapter against the engine's stand-in library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "Components/Lib/StringUnitCore.h"
#include "platform/DateTimeCore.h"
#include "security/AV_Avast.h"
#include "security/tests/AVTestSupport.h"

namespace gs {
namespace {

class AVAvastTest : public test::AVEngineTest {
protected:
  std::string InstallAvast(const std::string& script = std::string()) {
    return InstallEngine(kAvastFolder, kDefaultAvastLibrary, script);
  }
};

// Formats the expected date with the process's own short date setting, so the test holds whatever
// day and month order is in force.
std::string ShortDate(int year, int month, int day) {
  TDateTime date = 0;
  EXPECT_TRUE(TryEncodeDate(year, month, day, date));
  return FormatDateTimeAnsi(FormatSettings().ShortDateFormat, date);
}

TEST_F(AVAvastTest, LoadsByAbsolutePathAndTellsTheEngineItsFolder) {
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  const std::string folder = InstallAvast();
  ASSERT_TRUE(AvastLoad(""));
  EXPECT_TRUE(AvastLoaded());
  EXPECT_TRUE(AvastLoad("")) << "a second load keeps the first";
  char after[4096];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after) << "the working folder is the process's, not the engine's";
  // A single recorded call also proves that the second load did not reach the engine again.
  EXPECT_EQ(Calls(folder), std::vector<std::string>{"avast.datapath " + folder});
}

// Runs through three states in order: no engine folder, a folder without the library, and a
// relative install path. The first check must come before the folder is created, because the
// silence it expects depends on the folder being absent.
TEST_F(AVAvastTest, MissingLibraryIsLoggedOnlyWhenItsFolderExists) {
  EXPECT_FALSE(AvastLoad(""));
  EXPECT_EQ(ErrorLog().find("LoadLibrary"), std::string::npos) << "no folder: nothing to say";

  std::filesystem::create_directories(Install() + kAvastFolder);
  EXPECT_FALSE(AvastLoad(""));
  EXPECT_NE(ErrorLog().find("function LoadLibrary(" + Install() + "avast/aswengin.so)"), std::string::npos)
      << ErrorLog();

  FSettings->InstallPath = "relative/";
  EXPECT_FALSE(AvastLoad("")) << "a folder that is not absolute is never handed to the loader";
}

TEST_F(AVAvastTest, VerdictsFromTheFileCallback) {
  struct TCase {
    const char* Script;
    // Sets AVRejectPasswordProtected for the row. The two "a448" rows differ only in this: the
    // flag is reported both times, but the scan result turns true only when refusal is on.
    bool Refuse;
    bool Result;
    int32_t Flags;
    // Compared only when Result is true, so the empty names of the other rows are not checked. The
    // first row's script ends in two blanks that the expected name lacks, which covers trimming.
    const char* Name;
  } cases[] = {
      {"avast.hit f 7 0 0\navast.name 7 Win32:Evil-A [Trj]  ", false, true, kAVFlagVirus, "Win32:Evil-A [Trj]"},
      // Only the first 30 bytes of the record name the virus.
      {"avast.hit f 9 0 0\navast.name 9 EICAR-Test-File-Signature-Long-Name", false, true, kAVFlagVirus,
       "EICAR-Test-File-Signature-Long"},
      {"avast.hit f 5 0 0", false, true, kAVFlagVirus, kAVUnknownVirus},
      {"avast.hit f 5 0 1", false, false, 0, ""},
      {"avast.hit f 0 a448 0", false, false, kAVFlagPasswordProtected, ""},
      {"avast.hit f 0 a448 0", true, true, kAVFlagPasswordProtected, kAVPasswordProtected},
      // The callback stops the scan at the first virus.
      {"avast.hit f 3 0 0\navast.hit f 4 0 0\navast.name 3 First\navast.name 4 Second", false, true, kAVFlagVirus,
       "First"},
      {"", true, false, 0, ""},
  };
  const std::string folder = InstallAvast();
  TContentSecuritySettings settings;
  ASSERT_TRUE(AvastLoad(""));
  const std::string file = File("f");
  // The library stays loaded across the rows; each one replaces the script and passes its settings
  // on before scanning.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Script);
    Script(folder, c.Script);
    settings.AVRejectPasswordProtected = c.Refuse;
    Engines(settings);
    // Starts with stale text, so a detection that forgot to set the name would fail.
    std::string name = "old";
    int32_t flags = 0;
    EXPECT_EQ(AvastScanFile(file, name, flags), c.Result);
    EXPECT_EQ(flags, c.Flags);
    if (c.Result) EXPECT_EQ(name, c.Name);
  }
}

TEST_F(AVAvastTest, FirstHandleIsKeptUntilUnloadOthersAreClosed) {
  const std::string folder = InstallAvast();
  ASSERT_TRUE(AvastLoad(""));
  std::string name;
  int32_t flags = 0;
  const std::string file = File("clean");
  EXPECT_FALSE(AvastScanFile(file, name, flags));
  EXPECT_FALSE(AvastScanFile(file, name, flags));
  AvastUnload();
  EXPECT_FALSE(AvastLoaded());
  // The order matters: handle 100 from the first scan stays open while 101 is opened, used and
  // closed, then unloading closes 100 and only after that cleans up the engine.
  const std::vector<std::string> expected = {
      "avast.datapath " + folder,
      // Arguments, then the size callback's answers above 16 MiB with and without a limit.
      "avast.init 100 0 ffffffff 80fd 820000 32 01",
      "avast.scan 100 clean",
      "avast.init 101 0 ffffffff 80fd 820000 32 01",
      "avast.scan 101 clean",
      "avast.close 101",
      "avast.close 100",
      "avast.cleanup",
  };
  EXPECT_EQ(Calls(folder), expected);
}

TEST_F(AVAvastTest, FailedInitialisationGivesTheKeptSlotBack) {
  // The scripted "avast.init 5" makes the first scan's initialisation fail; the empty script set
  // later lets the second one succeed.
  const std::string folder = InstallAvast("avast.init 5");
  ASSERT_TRUE(AvastLoad(""));
  std::string name;
  int32_t flags = 0;
  const std::string file = File("f");
  EXPECT_FALSE(AvastScanFile(file, name, flags));
  Script(folder, "");
  EXPECT_FALSE(AvastScanFile(file, name, flags));
  AvastUnload();
  const std::vector<std::string> calls = Calls(folder);
  // A kept slot still holding its placeholder value 1 would show up as "avast.close 1" during
  // unload.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "avast.close 1"), 0) << "the mark never reaches the engine";
  EXPECT_EQ(calls.back(), "avast.cleanup");
  // The call just before the cleanup closes handle 100, so the slot was free again after the
  // failure and the second scan could claim it.
  EXPECT_EQ(calls[calls.size() - 2], "avast.close 100") << "the next scan kept its handle";
}

TEST_F(AVAvastTest, DatabaseInformation) {
  const std::string folder = InstallAvast("avast.vps 123456 4242 10.05.2024");
  TAVDBInfo info;
  // Before the library is loaded there is nothing to ask, so the query fails even though the
  // script already holds an answer.
  EXPECT_FALSE(AvastDBInfo(info));
  ASSERT_TRUE(AvastLoad(""));
  ASSERT_TRUE(AvastDBInfo(info));
  // The low byte follows the dash and the rest precedes it: 123456 >> 8 is 482, or 1e2, and the
  // remaining 64 is 40.
  EXPECT_EQ(info.Version, "1e2-40");  // 123456 = 0x1E240
  EXPECT_EQ(info.Count, 4242);
  EXPECT_EQ(info.Date, ShortDate(2024, 5, 10));

  // The script changes without a reload, so the second query has to read the engine again. 255
  // fits in the low byte, which leaves 0 before the dash.
  Script(folder, "avast.vps 255 0 31.02.2024");
  ASSERT_TRUE(AvastDBInfo(info));
  EXPECT_EQ(info.Date, "31.02.2024") << "no such day: the text stays";
  EXPECT_EQ(info.Version, "0-ff");
}

}  // namespace
}  // namespace gs
