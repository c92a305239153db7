// An administrator's filter library called through its second-version
// entry: the request it gets, the SMTP reply of a refusal, and its score
// applied to the message and its recipients. The library is a real one,
// built by the suite and scripted per case.
#include "security/FilterLibraryCall.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "db/StructureUnit.h"
#include "security/AntiSpamUnit.h"
#include "security/ContentSecuritySettings.h"
#include "smtp/SMTPUnit.h"
#include "smtp/SMTPUnitAttributes.h"
#include "smtp/tests/SMTPTestServices.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

class TFilterLibrary {
public:
  TFilterLibrary() {
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    Path = (exe.parent_path() / "libgs_test_mail_filter.so").string();
    FHandle = dlopen(Path.c_str(), RTLD_NOW);
    if (!FHandle) return;
    Entry = reinterpret_cast<TFilterPluginProc2>(dlsym(FHandle, kFilterProc2Name));
    FScript = reinterpret_cast<decltype(FScript)>(dlsym(FHandle, "FilterStandInScript"));
    FRequest = reinterpret_cast<decltype(FRequest)>(dlsym(FHandle, "FilterStandInRequest"));
  }
  ~TFilterLibrary() {
    if (FHandle) dlclose(FHandle);
  }
  bool Ok() const { return Entry && FScript && FRequest; }
  // The next call writes Reply, answers Result and reports Size (kKeep:
  // leaves the host's).
  static constexpr int32_t kKeep = INT32_MIN;
  void Script(const std::string& reply, int32_t result, int32_t size = kKeep) {
    FScript(reinterpret_cast<const uint8_t*>(reply.data()), static_cast<int32_t>(reply.size()), result,
            size != kKeep, size);
  }
  // The last request's items as "tag=value" (value without its zero).
  std::vector<std::string> Request() const {
    int32_t length = 0;
    const uint8_t* p = FRequest(&length);
    std::vector<std::string> items;
    for (size_t pos = 0; pos + 4 <= static_cast<size_t>(length);) {
      const uint16_t tag = static_cast<uint16_t>(p[pos] | (p[pos + 1] << 8));
      const size_t n = static_cast<size_t>(p[pos + 2] | (p[pos + 3] << 8));
      if (n == 0 || p[pos + 4 + n - 1] != 0) return {"bad item"};
      items.push_back(std::to_string(tag) + "=" + std::string(reinterpret_cast<const char*>(p + pos + 4), n - 1));
      pos += 4 + n;
    }
    return items;
  }
  std::string Path;
  TFilterPluginProc2 Entry = nullptr;

private:
  void* FHandle = nullptr;
  void (*FScript)(const uint8_t*, int32_t, int32_t, bool, int32_t) = nullptr;
  const uint8_t* (*FRequest)(int32_t*) = nullptr;
};

std::string Item(uint16_t tag, const std::string& data) {
  return std::string{static_cast<char>(tag & 0xFF), static_cast<char>(tag >> 8), static_cast<char>(data.size() & 0xFF),
                     static_cast<char>(data.size() >> 8)} +
         data;
}
std::string ScoreItem(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  return Item(kFilterTagScore, std::string{static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                                           static_cast<char>((u >> 16) & 0xFF), static_cast<char>(u >> 24)});
}
const std::string kEnd = Item(0, "");

// The 768-byte argument block with the message path in its third text.
std::vector<uint8_t> Args(const std::string& path) {
  std::vector<uint8_t> block(kFilterBlockSize, 0);
  std::memcpy(block.data() + 2 * kFilterTextSlot, path.data(), std::min(path.size(), kFilterTextSlot - 1));
  return block;
}

class FilterLibraryCallTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(Library.Ok()) << Library.Path;
    FSaved = MailServer();
    TAntiSpamTresholds t;
    t.Set(TAntiSpamTresholds::SpamAssassinScore, true);
    t.Set(TAntiSpamTresholds::SpamAssassinScoreValue, 5.0);
    MailServer().Set(TMailServer::AntiSpamTresholds, t);
    PublishContentSecuritySettings(MailServer());
  }
  void TearDown() override {
    MailServer() = FSaved;
    PublishContentSecuritySettings(MailServer());
  }
  // A session with two remote recipients (nothing to look up for them).
  static TSMTPConnection Session(const std::string& recipients = "<a@remote.net>;<b@remote.net>;") {
    TSMTPConnection c;
    c.FileName = "/var/spool/msg.eml";
    c.From = "<ann@sender.net>";
    c.DynamicHost = "mx.sender.net";
    c.RemoteAddress = "192.0.2.7";
    c.Auth = true;
    c.SSL = false;
    c.IsLocalIP = true;
    c.Recipient = recipients;
    for (char ch : recipients) c.Recipients += ch == ';';
    return c;
  }

  TFilterLibrary Library;
  const std::vector<uint8_t> FArgs = Args("/var/spool/msg.eml");

private:
  TMailServer FSaved;
};

TEST_F(FilterLibraryCallTest, RequestTagsInOrder) {
  TSMTPConnection c = Session();
  std::string reply = "x";
  Library.Script(kEnd, 0);
  EXPECT_EQ(FilterLibraryCallV2(Library.Entry, FArgs.data(), &c, reply), 0);
  EXPECT_EQ(Library.Request(),
            (std::vector<std::string>{"7=/var/spool/msg.eml", "1=" + GetRemoteIP(c), "2=<ann@sender.net>",
                                      "6=mx.sender.net", "9=mx.sender.net", "8=1", "10=1", "11=0",
                                      "3=<a@remote.net>;<b@remote.net>;", "12=" + GetLocalIP(c), "0="}));
  // No recipients: tag 3 still comes, as a lone zero byte.
  TSMTPConnection none = Session("");
  FilterLibraryCallV2(Library.Entry, FArgs.data(), &none, reply);
  EXPECT_EQ(Library.Request().at(8), "3=");
  // Without a connection: the file and the end only.
  FilterLibraryCallV2(Library.Entry, FArgs.data(), nullptr, reply);
  EXPECT_EQ(Library.Request(), (std::vector<std::string>{"7=/var/spool/msg.eml", "0="}));
  // Items built one by one are the same.
  std::string request;
  AddRequestTag(request, 7, "/x");
  AddRequestTag(request, 0, "");
  EXPECT_EQ(request, Item(7, std::string("/x\0", 3)) + Item(0, std::string(1, '\0')));
  // No entry: nothing called, 0.
  Library.Script(Item(502, "Rejected") + kEnd, 1);
  EXPECT_EQ(FilterLibraryCallV2(nullptr, FArgs.data(), &c, reply), 0);
  EXPECT_EQ(reply, "");
}

TEST_F(FilterLibraryCallTest, ReplyTexts) {
  const std::string full = Item(500, " 550 ") + Item(501, "5.7.1") + Item(502, "Rejected") + kEnd;
  // A record whose data would run past the 1,024-byte buffer.
  std::string pastBuffer = Item(1, std::string(1008, 'x'));
  pastBuffer += std::string{static_cast<char>(0xF6), 0x01, 100, 0} + "Rejected";
  struct TCase {
    const char* Name;
    std::string Reply;
    int32_t Result;
    int32_t Size;
    const char* Expected;
  };
  constexpr int32_t K = TFilterLibrary::kKeep;
  const TCase cases[] = {
      {"code, status and text", full, 1, K, "550 5.7.1 Rejected"},
      {"text alone", Item(502, "Rejected") + kEnd, 1, K, "554 5.7.1 Rejected"},
      {"code alone", Item(500, "550") + kEnd, 1, K, "550 "},
      {"no reply for a result of 0", full, 0, K, ""},
      {"first record is the end", kEnd + full, 1, K, ""},
      {"refusal without tags", Item(505, "abcd") + kEnd, 7, K, ""},
      {"first record of a tag counts", Item(502, "first") + Item(502, "second") + kEnd, 1, K, "554 5.7.1 first"},
      // One line only: a library cannot add a reply line of its own.
      {"line breaks end the text", Item(500, "550\r\n250 ok") + Item(502, std::string("Rejected\0 x", 11)) + kEnd,
       1, K, "550 Rejected"},
      {"text cut to 255", Item(502, std::string(400, 'r')) + kEnd, 1, K, nullptr},
      // Only what the library says it wrote is read.
      {"size 0", full, 1, 0, ""},
      {"negative size", full, 1, -5, ""},
      {"record past the size", Item(502, "Rejected") + kEnd, 1, 10, ""},
      {"size above the buffer", Item(502, "Rejected") + kEnd, 1, 5000, "554 5.7.1 Rejected"},
      {"record past the buffer", pastBuffer, 1, 5000, ""},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    Library.Script(k.Reply, k.Result, k.Size);
    TSMTPConnection c = Session();
    std::string reply = "stale";
    EXPECT_EQ(FilterLibraryCallV2(Library.Entry, FArgs.data(), &c, reply), k.Result);
    if (k.Expected)
      EXPECT_EQ(reply, k.Expected);
    else
      EXPECT_EQ(reply, "554 5.7.1 " + std::string(245, 'r'));
  }
}

TEST_F(FilterLibraryCallTest, GetReplyTagReadsInsideTheSize) {
  std::string buffer = Item(500, " 550 ") + Item(505, std::string("\x01\0\0\0", 4)) + kEnd;
  buffer.resize(kFilterReplySize, '\0');
  const auto* b = reinterpret_cast<const uint8_t*>(buffer.data());
  std::string value;
  GetReplyTag(value, b, 1024, 500, true);
  EXPECT_EQ(value, "550");
  GetReplyTag(value, b, 1024, 500, false);
  EXPECT_EQ(value, " 550 ");
  GetReplyTag(value, b, 1024, 505, false);
  EXPECT_EQ(value, std::string("\x01\0\0\0", 4));
  // The score's record ends at byte 17: a size of 16 cuts it off.
  GetReplyTag(value, b, 16, 505, false);
  EXPECT_EQ(value, "");
  GetReplyTag(value, b, 0, 500, false);
  EXPECT_EQ(value, "");
  GetReplyTag(value, b, 1 << 30, 502, false);
  EXPECT_EQ(value, "");
}

TEST_F(FilterLibraryCallTest, ScoresApplyToTheMessage) {
  struct TCase {
    const char* Name;
    std::string Reply;
    int32_t Result;
    int32_t Hits, Other;
    bool StaticFilter;
    const char* Verdict;  // of recipient 0, which an earlier check marked
  } cases[] = {
      // A lowered score re-decides every recipient and accepts what no
      // threshold catches.
      {"-200 with result 0", ScoreItem(-200) + kEnd, 0, 400, -200, true, "accept"},
      {"600 with result 0", ScoreItem(600) + kEnd, 0, 1200, 600, true, "mark"},
      {"600 with a refusal", Item(502, "no") + ScoreItem(600) + kEnd, 1, 1200, 600, true, "mark"},
      {"score record of 3 bytes", Item(kFilterTagScore, "abc") + kEnd, 0, 600, 0, false, "mark"},
      {"score after the end", kEnd + ScoreItem(-500), 0, 600, 0, false, "mark"},
      // A score at the end of the range does not wrap the sum.
      {"largest score", ScoreItem(INT32_MAX) + kEnd, 0, INT32_MAX, INT32_MAX, true, "mark"},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TSMTPConnection c = Session();
    c.SpamHits = 600;
    SetRecipientSpamMark(c, 0, 0, 0);
    Library.Script(k.Reply, k.Result);
    std::string reply;
    EXPECT_EQ(FilterLibraryCallV2(Library.Entry, FArgs.data(), &c, reply), k.Result);
    EXPECT_EQ(c.SpamHits, k.Hits);
    EXPECT_EQ(c.OtherScore, k.Other);
    EXPECT_EQ((GetSpamReason(c) & 0x10) != 0 || (GetRecipientSpamReason(c, 0) & 0x10) != 0, k.StaticFilter);
    EXPECT_EQ(GetRecipientSpamAction(c, 0), std::string(k.Verdict) == "accept" ? saAccept : saSpam);
    EXPECT_EQ(IsRecipientSpam(c, 0), std::string(k.Verdict) == "mark");
  }
  // Without a connection the score has nowhere to go.
  Library.Script(ScoreItem(900) + kEnd, 0);
  std::string reply;
  EXPECT_EQ(FilterLibraryCallV2(Library.Entry, FArgs.data(), nullptr, reply), 0);
}

}  // namespace
}  // namespace gs
