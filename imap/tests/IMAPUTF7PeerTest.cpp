// The modified UTF-7 codec against dovecot: its own converter turns a table
// of folder names both ways and must agree with ours, and its IMAP server
// lists folders created under our encodings with exactly those names.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "Components/Lib/StringUnitCore.h"
#include "imap/IMAPUnit.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/MailServers.h"
#include "testsupport/TestServer.h"

namespace gs {
namespace {

// Accents, CJK, characters beyond the BMP, "&" and "-" in many positions.
// (Control characters stay single bytes in our names, which dovecot
// refuses: they are left out.)
const std::vector<std::string>& FolderNames() {
  static const std::vector<std::string> names = {
      "Entwürfe",       "Gelöschte Elemente", "Éléments envoyés", "日本語のフォルダ", "邮件/草稿",
      "Emoji 😀🎉",     "a&b",                "&",                "&-",             "x-a-&-b-",
      "Ü-Boot&Co",           "ÿ~€",              "Ünïcödé/ßub/日",  "x&AGE",
  };
  return names;
}

std::string Utf8(const std::u16string& s) { return WideToStr(s, false); }

// Runs a program and gives its output lines; fails the test on a bad exit.
std::vector<std::string> RunLines(const std::vector<std::string>& argv) {
  test::TChildProcess child;
  TSpawnOptions options;
  options.CaptureOutput = true;
  options.MergeStderr = false;
  EXPECT_TRUE(child.Start(argv, options)) << argv[0];
  std::string output;
  child.ReadOutput(output, 30000);
  EXPECT_TRUE(child.Wait(30000));
  EXPECT_EQ(child.ExitCode(), 0) << output;
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(IMAPUTF7PeerTest, AgreesWithDovecotsConverter) {
  const std::string doveadm = test::FindTool("doveadm");
  if (doveadm.empty()) {
    if (test::UnderCI()) FAIL() << "doveadm is missing";
    GTEST_SKIP() << "doveadm is missing";
  }
  std::vector<std::string> toMUTF7 = {doveadm, "mailbox", "mutf7"};
  std::vector<std::string> toUTF8 = {doveadm, "mailbox", "mutf7", "-7"};
  for (const std::string& name : FolderNames()) {
    toMUTF7.push_back(name);
    toUTF8.push_back(EncodeIMAPUTF7(UTF8ToUTF16(name)));
  }
  const std::vector<std::string> theirs = RunLines(toMUTF7);
  ASSERT_EQ(theirs.size(), FolderNames().size());
  const std::vector<std::string> back = RunLines(toUTF8);
  ASSERT_EQ(back.size(), FolderNames().size());
  for (size_t i = 0; i < theirs.size(); ++i) {
    const std::string& name = FolderNames()[i];
    EXPECT_EQ(toUTF8[i + 4], theirs[i]) << name;
    EXPECT_EQ(back[i], name);
    EXPECT_EQ(Utf8(DecodeIMAPUTF7(theirs[i])), name);
  }
}

// Logs in, creates each folder given, then prints every listed name, one a
// line, as the server sends it.
constexpr const char* kClientScript = R"(
import imaplib, re, sys
port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
imap = imaplib.IMAP4("127.0.0.1", port)
imap.login(user, password)
for name in sys.argv[4:]:
    quoted = '"' + name.replace('\\', '\\\\').replace('"', '\\"') + '"'
    status, data = imap.create(quoted)
    if status != "OK":
        sys.exit("CREATE %s: %r" % (name, data))
status, data = imap.list()
for item in data:
    line = item.decode("ascii")
    match = re.match(r'\(.*?\) (?:NIL|"[^"]*") (.*)$', line)
    name = match.group(1)
    if name.startswith('"'):
        name = name[1:-1].replace('\\"', '"').replace('\\\\', '\\')
    print(name)
imap.logout()
)";

TEST(IMAPUTF7PeerTest, AnIMAPServerListsTheNamesWeWrite) {
  test::TDovecotIMAPSetup setup;
  test::TTestServer server;
  GS_REQUIRE_SERVER(server, test::DovecotIMAPServer(setup));
  std::vector<std::string> argv = {"python3", "-c", kClientScript, std::to_string(server.Port()), setup.User,
                                   setup.Password};
  std::vector<std::string> written;
  for (const std::string& name : FolderNames()) {
    if (name.find('/') != std::string::npos) continue;  // parents would be listed too
    written.push_back(EncodeIMAPUTF7(UTF8ToUTF16(name)));
    argv.push_back(written.back());
  }
  std::vector<std::string> listed = RunLines(argv);
  listed.erase(std::remove(listed.begin(), listed.end(), "INBOX"), listed.end());
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected = written;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected) << server.Output();
  for (const std::string& name : listed) {
    const std::u16string wide = DecodeIMAPUTF7(name);
    EXPECT_EQ(EncodeIMAPUTF7(wide), name);
  }
}

}  // namespace
}  // namespace gs
