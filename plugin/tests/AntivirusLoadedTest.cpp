// The antivirus dispatcher in the started library: with the AVG engine
// switched on in the published settings, a scan reaches the daemon, and the
// library's unload takes the engines down.
#include <gtest/gtest.h>

#include <fstream>

#include "db/StructureUnit.h"
#include "plugin/UnitTable.h"
#include "security/AVPluginUnit.h"
#include "security/AV_AVG.h"
#include "security/AntiVirusUnit.h"
#include "security/ContentSecuritySettings.h"
#include "smtp/tests/SMTPScriptedPeer.h"
#include "testsupport/ScopedSettings.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

TEST(AntivirusLoadedTest, ScanReachesTheSwitchedOnEngineAndUnloadTakesItDown) {
  test::TempDir dir;
  // The AVG daemon's stand-in: a scripted line-protocol peer.
  test::TScriptedSMTPPeer daemon("220 Ready\n--\n403 File infected: Test-Virus");
  ASSERT_TRUE(daemon.Ok());
  TContentSecuritySettings engines;
  engines.AVGEnabled = true;
  engines.AVGPort = daemon.Port;
  PublishContentSecuritySettings(MailServer(), engines);

  const std::string file = dir / "attachment.bin";
  std::ofstream(file) << "data";
  std::string name;
  int32_t flags = 0, code = 21;
  EXPECT_TRUE(AVScanFile(file, name, flags, 0, &code, nullptr, ""));
  EXPECT_EQ(name, "Test-Virus");
  EXPECT_TRUE(AVEnginesReady());
  EXPECT_EQ(daemon.Received(), "SCAN \"" + file + "\"\n");

  FinalizeUnits();
  EXPECT_FALSE(AVEnginesReady());
  EXPECT_FALSE(AVGReady());
  InitializeUnits();
  EXPECT_FALSE(ContentSecuritySettings().AVGEnabled) << "a new load starts from the defaults";
}

// The scan driver in the started library: its rules from "avfilters.dat" in
// the configuration folder, its outside filters from the published settings.
TEST(AntivirusLoadedTest, DriverReadsTheRuleFileAndTheConfiguredFilters) {
  test::TempDir dir;
  test::TScopedSettings settings;
  settings->ConfigPath = dir / "";
  std::ofstream(dir / "avfilters.dat") << ".exe\r\n";
  TContentSecuritySettings security;
  TAVExternalFilterDef filter;
  filter.FileName = "/bin/sh";
  filter.Parameters = "-c \"exit 3\"";
  filter.ReturnValues = "3";
  security.AVExternalFilters = {filter};
  PublishContentSecuritySettings(MailServer(), security);

  const std::string file = dir / "attachment.bin";
  std::ofstream(file) << "data";
  std::string name;
  int32_t flags = 0, code = 0;
  EXPECT_TRUE(AntivirusCheckFile(file, "setup.exe", 4, name, flags, code, true, true, 0, false, "", ""));
  EXPECT_EQ(code, kAVCodeBlockedExtension);
  EXPECT_EQ(name, "blocked file type \"*.exe\"");
  EXPECT_TRUE(AntivirusCheckFile(file, "notes.txt", 4, name, flags, code, true, true, 0, false, "", ""));
  EXPECT_EQ(code, kAVCodeExternalFilter);

  FinalizeUnits();
  InitializeUnits();
  EXPECT_TRUE(ContentSecuritySettings().AVExternalFilters.empty()) << "a new load starts from the defaults";
  EXPECT_EQ(AVExtensionFilters().Count(), 0u) << "the rules are read on first use, not at load";
}

}  // namespace
}  // namespace gs
