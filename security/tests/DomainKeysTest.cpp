// DKIM signing: canonical forms of headers and bodies, the signature header,
// and every signature we write checked by dkimpy (Debian python3-dkim) with
// keys made by openssl; then signing through the domain's key file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/RawHeaders.h"
#include "accounts/DomainUnit.h"
#include "platform/DateTimeCore.h"
#include "platform/ProcessSpawn.h"
#include "runtime/CommandUnit.h"
#include "security/DomainKeys.h"
#include "security/DomainKeysUnit.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ScopedSettings.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

constexpr char kDKIMPython[] = "/usr/bin/python3";

std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& name, const std::string& text) { std::ofstream(name, std::ios::binary) << text; }

// A key pair made by openssl: the PKCS #1 private key with its armour and
// the public key as dkimpy reads it from DNS (Base64 of its DER).
struct TKeyPair {
  std::string Private;
  std::string Public;
};

class DomainKeysTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    const std::string openssl = test::FindTool("openssl");
    std::string out;
    FPeersMissing = openssl.empty() ||
                    RunProgram({kDKIMPython, "-c", "import dkim"}, &out, 60000) != 0;
    if (FPeersMissing) return;
    test::TempDir dir;
    for (int i = 0; i < 2; ++i) {
      const std::string pem = dir / ("key" + std::to_string(i) + ".pem");
      const std::string der = dir / ("pub" + std::to_string(i) + ".der");
      if (RunProgram({openssl, "genrsa", "-traditional", "-out", pem, "2048"}, &out, 120000) != 0 ||
          RunProgram({openssl, "rsa", "-in", pem, "-pubout", "-outform", "DER", "-out", der}, &out, 60000) != 0) {
        FPeersMissing = true;
        return;
      }
      FKeys[i].Private = ReadFile(pem);
      FKeys[i].Public = Base64EncodeStr(ReadFile(der));
    }
  }

  void SetUp() override {
    if (FPeersMissing) {
      if (test::UnderCI()) FAIL() << "openssl or python3-dkim is missing";
      GTEST_SKIP() << "openssl or python3-dkim is missing";
    }
  }

  // dkimpy's verdict on every signature of the file.
  std::string Verify(const std::string& file) {
    std::string out;
    RunProgram({kDKIMPython, std::string(GS_TEST_DATA_DIR) + "/dkim_verify.py", file, "sel1=" + FKeys[0].Public,
                "sel2=" + FKeys[1].Public},
               &out, 60000);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  std::string Message(const std::string& name, const std::string& text) {
    const std::string file = FDir / name;
    WriteFile(file, text);
    return file;
  }

  static bool FPeersMissing;
  static TKeyPair FKeys[2];
  test::TempDir FDir;
};

bool DomainKeysTest::FPeersMissing = false;
TKeyPair DomainKeysTest::FKeys[2];

// Headers the list leaves out, a folded header, tabs and trailing blanks, two
// Subjects, dot-stuffed lines and three empty lines at the end.
const std::string kAwkwardMessage =
    "Received: from a by b\r\nReceived: from c by d\r\nFrom: Alice <alice@example.org>\r\n"
    "To: bob@example.net,\r\n\tcarol@example.net  \r\nSubject: first\r\nSubject:  Hello   World  \r\n"
    "Date: Mon, 14 Dec 2026 18:00:00 +0000\r\nMessage-ID: <1@example.org>\r\n\r\n"
    "Hello\t there  \r\n..dot line\r\n.\r\n  \r\nlast line\r\n\r\n\r\n\r\n";

TEST(DomainKeysCanonTest, RelaxedAndNoFwsHeadersAndBodyLines) {
  const struct {
    TCanonMethod method;
    const char* text;
    bool header;
    const char* canonical;
  } cases[] = {
      {cmRelaxed, "Subject :  Hello   World  \r\n", true, "subject:Hello World\r\n"},
      {cmRelaxed, "To: a,\r\n\tb  \r\n", true, "to:a, b\r\n"},
      {cmRelaxed, "X-Mixed\t:\tv\r\n", true, "x-mixed:v\r\n"},
      {cmRelaxed, "  a \t b  \r\n", false, " a b\r\n"},
      {cmRelaxed, "\r\n", false, "\r\n"},
      {cmNoFws, "Subject :  Hello   World  \r\n", true, "Subject:HelloWorld\r\n"},
      {cmNoFws, "To: a,\r\n\tb\r\n", true, "To:a,b\r\n"},
      {cmNoFws, "  a \t b  \r\n", false, "ab\r\n"},
      {cmSimple, "Subject :  Hello \r\n", true, "Subject :  Hello \r\n"},
      {cmSimpleHTTP, " a \r\n", false, " a \r\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DKIMCanonicalizeLine(c.method, c.text, c.header), c.canonical) << c.text << " " << int(c.method);
  EXPECT_EQ(TrimTrailingLineBreaks("a\r\n\r\n"), "a");
  EXPECT_EQ(DKIMCanonName(cmNoFws), "nofws");
  EXPECT_EQ(DKIMCanonName(cmSimpleHTTP), "simple-http");
}

TEST(DomainKeysCanonTest, SignsTheLowestSubjectOnceAndLeavesReceivedOut) {
  test::TempDir dir;
  WriteFile(dir / "m.eml", kAwkwardMessage);
  std::string headers, body, hList;
  ASSERT_TRUE(DKIMCanonicalizeMessage(dir / "m.eml", cmRelaxed, kDKIMDefaultHeaders, headers, body, hList));
  EXPECT_EQ(hList, ":From:Subject:Date:Message-ID:To");
  EXPECT_EQ(headers,
            "from:Alice <alice@example.org>\r\nsubject:Hello World\r\ndate:Mon, 14 Dec 2026 18:00:00 +0000\r\n"
            "message-id:<1@example.org>\r\nto:bob@example.net, carol@example.net\r\n\r\n");
  // Dot-stuffing undone, blank-only lines kept inside, the empty ones at the end dropped.
  EXPECT_EQ(body, "Hello there\r\n.dot line\r\n\r\n\r\nlast line\r\n");
  ASSERT_TRUE(DKIMCanonicalizeMessage(dir / "m.eml", cmSimple, kDKIMDefaultHeaders, headers, body, hList));
  EXPECT_EQ(body, "Hello\t there  \r\n.dot line\r\n\r\n  \r\nlast line\r\n");

  // A name listed twice signs the one above the last, and a third time nothing.
  ASSERT_TRUE(DKIMCanonicalizeMessage(dir / "m.eml", cmSimple, "Subject:Subject:Subject", headers, body, hList));
  EXPECT_EQ(hList, ":Subject:Subject:Subject");
  EXPECT_EQ(headers, "Subject:  Hello   World  \r\nSubject: first\r\n\r\n");

  EXPECT_FALSE(DKIMCanonicalizeMessage(dir / "missing.eml", cmSimple, kDKIMDefaultHeaders, headers, body, hList));
  EXPECT_EQ(headers + body + hList, "");
}

TEST(DomainKeysCanonTest, EmptyBodies) {
  test::TempDir dir;
  const struct {
    const char* body;
    TCanonMethod method;
    const char* canonical;
  } cases[] = {
      {"", cmSimple, "\r\n"},          {"", cmRelaxed, ""},         {"\r\n\r\n", cmSimple, "\r\n"},
      {"\r\n \r\n", cmRelaxed, ""},     {"x", cmRelaxed, "x\r\n"},   {"x", cmSimple, "x\r\n"},
      {" \r\n", cmSimple, " \r\n"},
  };
  for (const auto& c : cases) {
    WriteFile(dir / "m.eml", std::string("From: a@b\r\n\r\n") + c.body);
    std::string headers, body, hList;
    ASSERT_TRUE(DKIMCanonicalizeMessage(dir / "m.eml", c.method, kDKIMDefaultHeaders, headers, body, hList));
    EXPECT_EQ(body, c.canonical) << int(c.method) << " [" << c.body << "]";
  }
}

TEST(DomainKeysCanonTest, DigestInfoPadding) {
  const std::string digest(32, '\x5a');
  const std::string em = PKCS1DigestInfoEncode(digest, 256);
  ASSERT_EQ(em.size(), 255u);
  EXPECT_EQ(em[0], '\x01');
  EXPECT_EQ(em.find_first_not_of('\xff', 1), 255u - 52u);
  EXPECT_EQ(em.substr(255 - 51, 19), test::Bytes({0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                                  0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20}));
  EXPECT_EQ(em.substr(255 - 32), digest);
  EXPECT_EQ(PKCS1DigestInfoEncode(digest, 61), "") << "no room for eight padding bytes";
  EXPECT_EQ(PKCS1DigestInfoEncode("short", 256), "");
}

TEST_F(DomainKeysTest, DkimpyVerifiesOurSignatures) {
  const struct {
    const char* what;
    std::string text;
  } messages[] = {
      {"awkward", kAwkwardMessage},
      {"empty body", "From: alice@example.org\r\nSubject: nothing\r\n\r\n"},
      {"no body at all", "From: alice@example.org\r\nSubject: nothing\r\n"},
      {"only empty lines", "From: alice@example.org\r\n\r\n\r\n\r\n"},
  };
  for (const auto& m : messages) {
    for (TCanonMethod method : {cmRelaxed, cmSimple}) {
      const std::string file = Message("m.eml", m.text);
      const std::string signedFile = DKIMSign(file, "sel1", "example.org", FKeys[0].Private, method);
      ASSERT_EQ(signedFile, file + ".eml") << m.what;
      EXPECT_EQ(Verify(signedFile), "ok 1") << m.what << " " << DKIMCanonName(method) << "\n" << ReadFile(signedFile);
      // The rest of the message is copied as it was.
      const std::string text = ReadFile(signedFile);
      EXPECT_EQ(text.substr(text.find("\r\n", text.find("   b=")) + 2), m.text) << m.what;
    }
  }
}

TEST_F(DomainKeysTest, TheSignatureHeader) {
  const std::string file = Message("m.eml", kAwkwardMessage);
  const int64_t now = 1'800'000'000;
  const std::string signedFile = DKIMSign(file, "sel1", "example.org", FKeys[0].Private, cmNoFws, now);
  ASSERT_FALSE(signedFile.empty());
  const std::string text = ReadFile(signedFile);
  ASSERT_EQ(text.rfind("DKIM-Signature: a=rsa-sha256; t=1800000000; x=1800604800; s=sel1; d=example.org; "
                       "c=nofws/nofws; v=1; bh=",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("; h=From:Subject:Date:Message-ID:To;\r\n   b="), std::string::npos) << text;
  const std::string b = text.substr(text.find("   b=") + 5, text.find("\r\n", text.find("   b=")) - text.find("   b=") - 5);
  EXPECT_EQ(Base64DecodeStr(b).size(), 256u) << "a 2048-bit signature is 256 bytes";
}

TEST_F(DomainKeysTest, KeysWithAndWithoutArmour) {
  std::string base64;
  std::istringstream lines(FKeys[0].Private);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("-----", 0) != 0) base64 += line;
  const struct {
    const char* what;
    std::string key;
    bool signs;
  } keys[] = {
      {"armour on its own lines", FKeys[0].Private, true},
      {"armour on the key's one line", "-----BEGIN RSA PRIVATE KEY-----" + base64 + "-----END RSA PRIVATE KEY-----", true},
      {"bare Base64", base64, true},
      {"not a key", "bm90IGEga2V5", false},
      {"empty", "", false},
      {"a public key only", FKeys[0].Public, false},
  };
  for (const auto& k : keys) {
    const std::string file = Message(std::string(k.what) + ".eml", kAwkwardMessage);
    const std::string signedFile = DKIMSign(file, "sel1", "example.org", k.key, cmRelaxed);
    EXPECT_EQ(!signedFile.empty(), k.signs) << k.what;
    if (k.signs) EXPECT_EQ(Verify(signedFile), "ok 1") << k.what;
    else EXPECT_FALSE(FileExistsUtf8(file + ".eml", true)) << k.what;
  }
}

// Signing through the domain's key file: a served domain, its alias, the
// configuration folder of a test.
class DomainKeyFileTest : public DomainKeysTest {
protected:
  void SetUp() override {
    DomainKeysTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (int32_t i = 0; i < GetDomainCount(); ++i) FSavedDomains.push_back(DomainByIndex(i));
    ClearDomainList();
    AddDomain("example.org", 1);
    AddDomain("alias.example", 1);
    SetDomainAliasGroups({{0, 1}});
    FSettings->ConfigPath = FDir.Path() + "/config/";
    FSettings->LogTexts[lxLogPath] = FDir.Path() + "/logs/";
    mkdir((FDir / "config").c_str(), 0700);
    mkdir((FDir / "config/example.org").c_str(), 0700);
  }
  void TearDown() override {
    ClearDomainList();
    for (const std::string& name : FSavedDomains) AddDomain(name, 1);
  }

  void SaveKey(const std::string& selector, int keyIndex, int32_t method = cmRelaxed, bool active = true,
               const std::string& domain = std::string()) {
    TDomainKey key;
    key.Active = active;
    key.Selector = selector;
    key.Domain = domain;
    key.Method = method;
    key.PrivateKey = FKeys[keyIndex].Private;
    ASSERT_TRUE(SaveDomainKey(KeyFile(), key));
  }
  std::string KeyFile() { return FDir / "config/example.org/domainkey.dat"; }

  static std::vector<std::string> Selectors(const std::string& file) {
    std::vector<std::string> selectors;
    const std::string text = ReadFile(file);
    for (size_t at = text.find("DKIM-Signature: "); at != std::string::npos; at = text.find("DKIM-Signature: ", at + 1))
      selectors.push_back(text.substr(text.find("s=", at) + 2, 4));
    return selectors;
  }

  std::vector<std::string> ErrorLog() {
    FlushLogBuffers();
    std::string stem;
    LogFileStem(ltError, stem, 1, false, false);
    std::vector<std::string> lines;
    std::ifstream in(DailyLogFileName(stem, std::floor(NowLocal())), std::ios::binary);
    for (std::string line; std::getline(in, line);)
      if (line.find("DKIM") != std::string::npos) lines.push_back(line);
    return lines;
  }

  test::TScopedSettings FSettings;
  std::vector<std::string> FSavedDomains;
};

TEST_F(DomainKeyFileTest, SignsForTheSendersDomainAndReplacesItsOwnSelector) {
  SaveKey("sel1", 0);
  struct stat st {};
  ASSERT_EQ(stat(KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  TDomainKey read;
  ASSERT_TRUE(LoadDomainKey(KeyFile(), read));
  EXPECT_TRUE(read.Active);
  EXPECT_EQ(read.Selector, "sel1");
  // The key goes on one line, as the file's format has it.
  std::string oneLine;
  std::istringstream lines(FKeys[0].Private);
  for (std::string line; std::getline(lines, line);) oneLine += line;
  EXPECT_EQ(read.PrivateKey, oneLine);

  std::string file = Message("m.tmp", kAwkwardMessage);
  const std::string original = file;
  ASSERT_TRUE(DKIMSignMessageFile(file));
  EXPECT_FALSE(FileExistsUtf8(original, true));
  EXPECT_EQ(Selectors(file), std::vector<std::string>{"sel1"});
  EXPECT_NE(ReadFile(file).find("d=example.org;"), std::string::npos);
  EXPECT_EQ(Verify(file), "ok 1");

  // The same selector again: one signature.
  ASSERT_TRUE(DKIMSignMessageFile(file));
  EXPECT_EQ(Selectors(file), std::vector<std::string>{"sel1"});
  EXPECT_EQ(Verify(file), "ok 1");

  // Another selector: both, the new one on top.
  SaveKey("sel2", 1, cmSimple);
  ASSERT_TRUE(DKIMSignMessageFile(file));
  EXPECT_EQ(Selectors(file), (std::vector<std::string>{"sel2", "sel1"}));
  EXPECT_EQ(Verify(file), "ok 2");
}

TEST_F(DomainKeyFileTest, SenderHeaderAliasDomainAndSigningDomain) {
  SaveKey("sel1", 0, cmRelaxed, true, "signer.example");
  std::string file =
      Message("m.tmp", "From: someone@elsewhere.example\r\nSender: list@ALIAS.example\r\nSubject: s\r\n\r\nbody\r\n");
  ASSERT_TRUE(DKIMSignMessageFile(file));
  EXPECT_NE(ReadFile(file).find("d=signer.example;"), std::string::npos);
  EXPECT_EQ(Verify(file), "ok 1");
}

TEST_F(DomainKeyFileTest, LeavesTheMessageUnsigned) {
  const std::string message = "From: alice@example.org\r\nSubject: s\r\n\r\nbody\r\n";
  const auto unsignedAfter = [&](const char* what) {
    std::string file = Message("m.tmp", message);
    EXPECT_FALSE(DKIMSignMessageFile(file)) << what;
    EXPECT_EQ(file, FDir / "m.tmp") << what;
    EXPECT_EQ(ReadFile(file), message) << what;
  };
  unsignedAfter("no key file");
  SaveKey("sel1", 0, cmRelaxed, false);
  unsignedAfter("key off");
  SaveKey("sel1", 0, 7);
  unsignedAfter("method 7");
  WriteFile(KeyFile(), "1\r\nsel1\r\n\r\n0\r\nnot a key\r\n");
  chmod(KeyFile().c_str(), 0600);
  unsignedAfter("a key that does not load");
  EXPECT_FALSE(ErrorLog().empty()) << "the unusable key is logged";

  SaveKey("sel1", 0);
  std::string foreign = Message("f.tmp", "From: alice@foreign.example\r\n\r\nbody\r\n");
  EXPECT_FALSE(DKIMSignMessageFile(foreign));
  std::string noSender = Message("n.tmp", "Subject: s\r\n\r\nbody\r\n");
  EXPECT_FALSE(DKIMSignMessageFile(noSender));
}

TEST_F(DomainKeyFileTest, AKeyFileOthersMayReadIsLoggedOnce) {
  SaveKey("sel1", 0);
  chmod(KeyFile().c_str(), 0644);
  const size_t before = ErrorLog().size();
  TDomainKey key;
  ASSERT_TRUE(LoadDomainKey(KeyFile(), key));
  ASSERT_TRUE(LoadDomainKey(KeyFile(), key));
  const std::vector<std::string> after = ErrorLog();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_NE(after.back().find(KeyFile()), std::string::npos);
  EXPECT_EQ(after.back().find("PRIVATE"), std::string::npos);
  // Saving again makes it private.
  SaveKey("sel1", 0);
  struct stat st {};
  ASSERT_EQ(stat(KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace gs
