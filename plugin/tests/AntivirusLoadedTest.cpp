// The antivirus dispatcher in the started library: with the AVG engine
// switched on in the published settings, a scan reaches the daemon, and the
// library's unload takes the engines down.
#include <gtest/gtest.h>

#include <fstream>

#include "db/StructureUnit.h"
#include "plugin/UnitTable.h"
#include "security/AVPluginUnit.h"
#include "security/AV_AVG.h"
#include "security/ContentSecuritySettings.h"
#include "smtp/tests/SMTPScriptedPeer.h"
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

}  // namespace
}  // namespace gs
