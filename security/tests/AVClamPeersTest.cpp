// The scan driver's program filters against real scanners: clamd (reached
// through clamdscan on a Unix socket) and clamscan, both reading a
// signature database the test writes (the MD5 of the EICAR test file), so
// nothing is downloaded.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "security/AntiVirusUnit.h"
#include "security/tests/AVTestSupport.h"
#include "testsupport/TestServer.h"

namespace gs {
namespace {

// The 68-byte EICAR test file and its MD5.
constexpr const char* kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
constexpr const char* kEicarSignature = "44d88612fea8a8f36de82e1278abb02f:68:GS-Test-Eicar\n";

bool SocketAnswers(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    close(fd);
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
}

class AVClamPeersTest : public test::AVEngineTest {
protected:
  void SetUp() override {
    AVEngineTest::SetUp();
    const std::string clamd = test::FindTool("clamd");
    test::TTestServer::TConfig config;
    config.Name = "clamd";
    config.Prepare = [](test::TTestServer& server) {
      test::WriteAll(server / "db/gs-test.hdb", kEicarSignature);
      // The daemon's scratch files stay in its own folder (the tests' temporary
      // folder is not open to its account).
      std::filesystem::create_directories(server / "scratch");
      test::WriteAll(server / "clamd.conf", "Foreground yes\nLocalSocket " + (server / "clamd.sock") +
                                                "\nDatabaseDirectory " + (server / "db") +
                                                "\nTemporaryDirectory " + (server / "scratch") + "\nBytecode no\n");
      return true;
    };
    config.Command = [clamd](const test::TTestServer& server) {
      return std::vector<std::string>{clamd, "--config-file=" + (server / "clamd.conf")};
    };
    config.Ready = [](const test::TTestServer& server) { return SocketAnswers(server / "clamd.sock"); };
    if (clamd.empty() || test::FindTool("clamdscan").empty() || test::FindTool("clamscan").empty()) {
      if (test::UnderCI()) FAIL() << "clamav, clamdscan or clamav-daemon is not installed";
      GTEST_SKIP() << "clamav, clamdscan or clamav-daemon is not installed";
    }
    GS_REQUIRE_SERVER(FClamd, config);
  }

  // clamdscan hands clamd the open file, which the daemon's account could
  // not open by its name.
  TAVExternalFilterDef Clamdscan() const {
    TAVExternalFilterDef def;
    def.FileName = test::FindTool("clamdscan");
    def.Parameters = "--config-file=" + (FClamd / "clamd.conf") + " --fdpass --no-summary %s";
    def.ReturnValues = "1";
    return def;
  }
  TAVExternalFilterDef Clamscan() const {
    TAVExternalFilterDef def;
    def.FileName = test::FindTool("clamscan");
    def.Parameters = "--no-summary -d " + (FClamd / "db") + " %s";
    def.ReturnValues = "1";
    return def;
  }

  bool Refused(const std::string& data, int32_t& code) {
    const std::string file = FRoot / "files/attachment.com";
    test::WriteAll(file, data);
    std::string name;
    int32_t flags = 0;
    code = -1;
    return AntivirusCheckFile(file, "attachment.com", static_cast<int64_t>(data.size()), name, flags, code, true, true,
                              0, false, "", "");
  }

  test::TTestServer FClamd;
};

TEST_F(AVClamPeersTest, TheDaemonAndTheScannerFindTheTestFile) {
  struct TCase {
    std::vector<TAVExternalFilterDef> Filters;
    int Programs;  // how many programs a clean file runs
  } cases[] = {{{Clamdscan()}, 1}, {{Clamscan()}, 1}, {{Clamdscan(), Clamscan()}, 2}};
  for (const TCase& c : cases) {
    TContentSecuritySettings settings;
    settings.AVExternalFilters = c.Filters;
    Engines(settings);
    int32_t code = 0;
    EXPECT_TRUE(Refused(kEicar, code)) << c.Filters[0].FileName;
    EXPECT_EQ(code, kAVCodeExternalFilter);
    const size_t before = AVLog().size();
    EXPECT_FALSE(Refused("plain text, no virus", code)) << c.Filters[0].FileName;
    const std::string log = AVLog().substr(before);
    int runs = 0;
    for (size_t at = log.find("Exit code: 0, Status: 0"); at != std::string::npos;
         at = log.find("Exit code: 0, Status: 0", at + 1))
      ++runs;
    EXPECT_EQ(runs, c.Programs) << log;
  }
  EXPECT_NE(AVLog().find("Exit code: 1, Status: 1"), std::string::npos);
}

}  // namespace
}  // namespace gs
