// The Symantec adapter against the scan client's stand-in library.
#include <gtest/gtest.h>

#include "security/AV_Symantec.h"
#include "security/tests/AVTestSupport.h"

namespace gs {
namespace {

class AVSymantecTest : public test::AVEngineTest {
protected:
  std::string InstallSymantec(const std::string& script = std::string()) {
    return InstallEngine(kSymantecFolder, kDefaultSymantecLibrary, script);
  }
};

// The list is taken whole or not at all: one bad item, even an empty one after a trailing ";",
// empties the result. Blanks and line ends are trimmed at the outer edges but refused inside.
// Ports run from 1 to 65535, and an address containing colons needs brackets.
TEST(AVSymantecServers, ListIsServerHostPortItems) {
  const struct {
    const char* Text;
    const char* List;
  } cases[] = {
      {"server:127.0.0.1:1344", "server:127.0.0.1:1344"},
      {" \r\nserver:scan-1.example.org:1344;server:10.0.0.2:1345\r\n", "server:scan-1.example.org:1344;server:10.0.0.2:1345"},
      {"server:[::1]:1344", "server:[::1]:1344"},
      {"", ""},
      {"127.0.0.1:1344", ""},
      {"server:127.0.0.1", ""},
      {"server::1344", ""},
      {"server:host:0", ""},
      {"server:host:65536", ""},
      {"server:host:1344;", ""},
      {"server:host:1344;;server:b:1", ""},
      {"server:ho st:1344", ""},
      {"server:host\r\nserver:evil:1:1344", ""},
      {"server:[::1;x]:1344", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SymantecServerList(c.Text), c.List) << c.Text;
}

TEST_F(AVSymantecTest, ServerListComesFromItsFile) {
  const std::string folder = InstallSymantec();
  test::WriteAll(folder + kSymantecServersFile, "server:10.1.1.1:1344;server:scan.example:1345\r\n");
  ASSERT_TRUE(SymantecLoad());
  EXPECT_TRUE(SymantecReady());
  EXPECT_EQ(SymantecServers(), "server:10.1.1.1:1344;server:scan.example:1345");
  std::string name;
  int32_t flags = 0;
  // The first scan starts the client up, which is when the list is passed on.
  EXPECT_FALSE(SymantecScanFile(File("f"), name, flags));
  EXPECT_EQ(Calls(folder).front(), "sym.startup server:10.1.1.1:1344;server:scan.example:1345");
}

TEST_F(AVSymantecTest, MalformedOrOversizedListFileKeepsTheDefault) {
  // The first text has a valid item followed by a second line, the other is simply too long.
  // Neither is used in part.
  for (const std::string& text : {std::string("server:a:1344\r\nPARM x"), std::string(5000, 'x')}) {
    const std::string folder = InstallSymantec();
    test::WriteAll(folder + kSymantecServersFile, text);
    ASSERT_TRUE(SymantecLoad());
    EXPECT_EQ(SymantecServers(), kDefaultSymantecServers);
    SymantecUnload();
  }
  EXPECT_NE(ErrorLog().find("symcsapi.dat is not a list of server:host:port items"), std::string::npos)
      << ErrorLog();
}

// In the script the first number is the scan's result, the second tells whether a results handle
// comes back. With a handle, -1 and -3 both report a virus. Every handle received is freed, even
// for result 0, and a startup that succeeded is matched by a shutdown. After a failed startup
// nothing more is called.
TEST_F(AVSymantecTest, ScanResults) {
  const struct {
    const char* Script;
    bool Result;
    const char* Name;
    std::vector<std::string> Calls;
  } cases[] = {
      {"sym.startup 3", false, "", {"sym.startup server:127.0.0.1:1344"}},
      {"sym.scan f -1 1\nsym.problem 0  W32.Evil.B  ", true, "W32.Evil.B",
       {"sym.startup server:127.0.0.1:1344", "sym.scan f f ScanOnly:1", "sym.problems", "sym.problem 0 1 512",
        "sym.free", "sym.shutdown"}},
      {"sym.scan f -3 1\nsym.problem 0 Trojan.Gen", true, "Trojan.Gen",
       {"sym.startup server:127.0.0.1:1344", "sym.scan f f ScanOnly:1", "sym.problems", "sym.problem 0 1 512",
        "sym.free", "sym.shutdown"}},
      {"sym.scan f -1 1\nsym.problem 7 ignored", true, kAVUnknownVirus,
       {"sym.startup server:127.0.0.1:1344", "sym.scan f f ScanOnly:1", "sym.problems", "sym.problem 0 1 512",
        "sym.free", "sym.shutdown"}},
      // -1 without a results handle reports nothing.
      {"sym.scan f -1 0", false, "",
       {"sym.startup server:127.0.0.1:1344", "sym.scan f f ScanOnly:1", "sym.shutdown"}},
      {"sym.scan f 0 1", false, "",
       {"sym.startup server:127.0.0.1:1344", "sym.scan f f ScanOnly:1", "sym.free", "sym.shutdown"}},
  };
  const std::string file = File("f");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Script);
    const std::string folder = InstallSymantec(c.Script);
    // The whole log is compared, so calls from the round before must not remain in it.
    std::filesystem::remove(folder + "standin.calls");
    ASSERT_TRUE(SymantecLoad());
    std::string name;
    int32_t flags = 0;
    EXPECT_EQ(SymantecScanFile(file, name, flags), c.Result);
    EXPECT_EQ(flags, c.Result ? kAVFlagVirus : 0);
    // The name comes trimmed; if the library cannot deliver it, the placeholder is used and the
    // virus is still reported.
    EXPECT_EQ(name, c.Name);
    EXPECT_EQ(Calls(folder), c.Calls);
    SymantecUnload();
    EXPECT_FALSE(SymantecReady());
  }
}

}  // namespace
}  // namespace gs
