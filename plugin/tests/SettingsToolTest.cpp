// The administrator's settings tool: a new file of defaults, fields read and
// set by name, values refused against their field's type and length without
// a byte written, and a file it made read by the loaded library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/PrivateFile.h"
#include "db/StructureUnit.h"
#include "imap/IMAPFolderSettings.h"
#include "mailflow/MailFlowSettings.h"
#include "platform/ProcessSpawn.h"
#include "plugin/tests/LibraryTestSupport.h"
#include "plugin/tests/PluginTestPaths.h"
#include "voip/VoIPSettings.h"

namespace gs {
namespace {

struct TToolRun {
  int Code;
  std::string Output;
};

class SettingsToolTest : public test::LibraryTest {
protected:
  // The two insertions at the front give the order emulator, tool, --config, folder, then the
  // test's own arguments. Each call starts a new process, so nothing but the files in the config
  // folder carries over from one call to the next.
  TToolRun Tool(std::vector<std::string> args) const {
    args.insert(args.begin(), {GS_SETTINGS_TOOL_PATH, "--config", ConfigFolder()});
    if (std::string(GS_HOST_EMULATOR).size()) args.insert(args.begin(), GS_HOST_EMULATOR);
    TToolRun run{};
    run.Code = RunProgram(args, &run.Output, 20000);
    return run;
  }
  // Raw bytes of the whole file, with a limit of 1048576, so that tests can compare its state
  // before and after byte for byte.
  std::string File() const {
    std::string bytes;
    ReadSmallFile(Config("settings.cfg"), bytes, 1 << 20);
    return bytes;
  }
};

TEST_F(SettingsToolTest, MakesReadsAndSetsTheFile) {
  // This has to run before the first --new, as it expects the folder to hold no settings file yet.
  const TToolRun missing = Tool({"--get", "SIPPort"});
  EXPECT_EQ(missing.Code, 2);
  EXPECT_NE(missing.Output.find("make one with --new"), std::string::npos) << missing.Output;

  ASSERT_EQ(Tool({"--new"}).Code, 0);
  EXPECT_EQ(File().size(), TMailServer::kSize);
  // Values come back one to a line in the order asked, with a Boolean printed as 0 or 1.
  EXPECT_EQ(Tool({"--get", "SIPPort", "--get", "SpamFolderName", "--get", "TarpitSMTP"}).Output, "5060\nSpam\n0\n");
  const TToolRun again = Tool({"--new"});
  EXPECT_EQ(again.Code, 2) << "a new file never replaces one";
  EXPECT_NE(again.Output.find("exists"), std::string::npos) << again.Output;

  // A number, a Boolean and a text go through one run; "on" is stored as true and reads back as 1
  // below.
  ASSERT_EQ(Tool({"--set", "SIPPort=5070", "--set", "SIPRequireAuthentication=on", "--set", "SpamFolderName=Junk"}).Code,
            0);
  EXPECT_EQ(Tool({"--get", "SIPPort", "--get", "SIPRequireAuthentication", "--get", "SpamFolderName"}).Output,
            "5070\n1\nJunk\n");
  const std::string listing = Tool({"--list"}).Output;
  EXPECT_NE(listing.find("SIPPort\t8847\t16-bit unsigned number\t5070\n"), std::string::npos);
  EXPECT_NE(listing.find("SIPTLSPort\t38350\t32-bit signed number\t0\n"), std::string::npos);
}

// One refused value writes nothing, not even the values given before it.
TEST_F(SettingsToolTest, RefusesValuesThatDoNotFitTheirField) {
  ASSERT_EQ(Tool({"--new"}).Code, 0);
  // Every case is compared with this one snapshot, so a write by any earlier case would show up
  // too.
  const std::string before = File();
  struct TCase {
    std::vector<std::string> Args;
    const char* Reason;
  };
  // In the first case 5070 is valid and 70000 exceeds 65535, so the port must stay as it was. The
  // 32 letters are one over the limit of 31, and "sipport" shows that field names are
  // case-sensitive.
  const TCase cases[] = {
      {{"--set", "SIPPort=5070", "--set", "SIPPort=70000"}, "SIPPort: \"70000\" is not a 16-bit unsigned number"},
      {{"--set", "SIPPort=-1"}, "is not a 16-bit unsigned number"},
      {{"--set", "SIPRequireAuthentication=yes"}, "is not a Boolean"},
      {{"--set", "ServerSender=" + std::string(32, 'a')}, "is not a text of at most 31 characters"},
      {{"--set", "TarpitPeriod=ten"}, "is not a 32-bit signed number"},
      {{"--set", "NoSuchField=1"}, "has no field \"NoSuchField\""},
      {{"--get", "sipport"}, "has no field \"sipport\""},
      {{"--set", "SIPPort"}, "--set takes NAME=VALUE"},
      {{"--bogus"}, "usage: gatesifter-settings"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args.back());
    const TToolRun run = Tool(c.Args);
    EXPECT_EQ(run.Code, 2);
    EXPECT_NE(run.Output.find(c.Reason), std::string::npos) << run.Output;
    EXPECT_EQ(File(), before);
  }
}

// What the tool sets is what the library's readers see once it loads.
TEST_F(SettingsToolTest, TheLibraryReadsWhatTheToolWrote) {
  ASSERT_EQ(Tool({"--new", "--set", "SIPPort=5070", "--set", "SIPRequireAuthentication=1", "--set", "TarpitSMTP=1",
                  "--set", "TarpitPeriod=-1", "--set", "SpamFolders=1", "--set", "AntispamEnabled=1"})
                .Code,
            0);
  // The checks below ask the library's own settings, not the file, so the restart must come
  // between the tool's write and the checks.
  Restart();
  EXPECT_EQ(VoIPSettings().SIPPort, 5070);
  EXPECT_TRUE(VoIPSettings().SIPRequireAuthentication);
  EXPECT_TRUE(MailFlowSettings().TarpitSMTP);
  EXPECT_EQ(MailFlowSettings().TarpitPeriod, -1);
  EXPECT_TRUE(IMAPFolderSettings().SpamFolders);
  EXPECT_TRUE(IMAPFolderSettings().Antispam);
}

}  // namespace
}  // namespace gs
