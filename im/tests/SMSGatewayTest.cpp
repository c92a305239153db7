// The SMS gateway threads and their queue: queue files and their names,
// which thread takes which part and in what order, retries, lifetimes and
// notices on a stepped clock, the template language of HTTP gateways, and a
// modem gateway against the fake modem (permanent errors, re-initialisation,
// multi-part messages received).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnitCore.h"
#include "im/SMSEntries.h"
#include "im/SMSGatewayUnit.h"
#include "im/SMSService.h"
#include "im/SMSSettings.h"
#include "im/tests/FakeModem.h"
#include "db/StructureUnit.h"
#include "db/StructureUnitTexts.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitLog.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitEntries.h"
#include "smtp/SMTPUnitSettings.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/SMSTestHost.h"
#include "testsupport/ScopedSettings.h"
#include "testsupport/TestCertificates.h"
#include "testsupport/TestServer.h"
#include "testsupport/WebServers.h"

namespace gs {
namespace {

constexpr TDateTime kMinute = 1.0 / 1440.0;

std::atomic<TDateTime> gNow{0};
TDateTime SteppedNow() { return gNow.load(); }

// A part as the submission builds it: a 7-bit SMS-SUBMIT, split parts with
// their concatenation element.
TSMSStruct Part(const std::string& text, int32_t seq = 0, int32_t count = 0, const std::string& uid = "u1") {
  TGSMSMSClass sms;
  sms.Number = "+420123456789";
  sms.Data = text;
  sms.DCS = 0;
  if (seq > 0) sms.UDH = std::string("\x00\x03\x2A", 3) + static_cast<char>(count) + static_cast<char>(seq);
  TSMSStruct part;
  part.Data = sms.GetPDU();
  part.Number = sms.Number;
  part.Sender = "alice@example.com";
  part.Time = gNow.load();
  part.MsgID = "<m1@example.com>";
  part.AuthID = "alice@example.com";
  part.SeqNum = seq;
  part.UID = uid;
  return part;
}

std::vector<std::string> QueueNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The SMS service with a queue folder, a stepped clock and the SMS log in
// a folder of its own.
class SMSGatewayTest : public ::testing::Test {
protected:
  void SetUp() override {
    gNow = NowLocal();
    FSavedClock = SetSMSClock(SteppedNow);
    FServer->LogTexts[lxLogPath] = FTemp / "log/";
    FServer->Log[lsSMSLogMode] = 1;
  }
  void TearDown() override {
    FHost.Stop();
    SetSMSClock(FSavedClock);
  }
  void StartHost(std::vector<TSMSGatewayStruct> gateways = {}) {
    ASSERT_TRUE(FHost.Start({.QueueFolder = FTemp / "queue", .Gateways = std::move(gateways)})) << FHost.Error();
  }
  std::string Folder() const { return SMSService()->QueueFolder; }
  std::string Log() {
    FlushLogBuffers();
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(FTemp / "log", ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }
  // Queues a part for any gateway (or one) with the file date given.
  std::string Queue(TSMSStruct part, const std::string& gateway, TDateTime date) {
    EXPECT_TRUE(WriteQueueFile(part, Folder(), gateway, false));
    EXPECT_TRUE(FileSetDateUtf8(part._FileName, DateTimeToFileDate(date), true));
    return part._FileName.substr(part._FileName.rfind('/') + 1);
  }

  test::TempDir FTemp;
  test::TScopedSettings FServer;
  test::TSMSTestHost FHost;
  TSMSClock FSavedClock = nullptr;
};

TEST_F(SMSGatewayTest, QueueFileRoundTripAndNames) {
  StartHost();
  TSMSStruct part = Part("hello", 1, 2, "uid-7");
  part.MultiData = "hello world\r\nline two";
  part.Name = "Bob";
  part.Warning = 1;
  part.Time = std::floor(gNow.load() * 86400) / 86400;  // whole seconds survive
  ASSERT_TRUE(WriteQueueFile(part, Folder(), "gw_1", false));
  const std::string name = part._FileName.substr(Folder().size());
  EXPECT_EQ(QueueFileGatewayID(name), "gw_1");
  // Nothing but the part itself is left in the folder.
  EXPECT_EQ(QueueNames(Folder()), std::vector<std::string>{name});
  EXPECT_EQ(name.substr(name.size() - 9), "_gw_1.tmp");

  TSMSStruct back;
  ASSERT_TRUE(ReadQueueFile(part._FileName, back));
  EXPECT_EQ(back.Data, part.Data);
  EXPECT_EQ(back.MultiData, part.MultiData);
  EXPECT_EQ(back.Name, "Bob");
  EXPECT_EQ(back.UID, "uid-7");
  EXPECT_EQ(back.SeqNum, 1);
  EXPECT_EQ(back.Warning, 1);
  EXPECT_NEAR(back.Time, part.Time, 1.0 / 86400);
  std::ifstream in(part._FileName, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12);
  EXPECT_EQ(text.substr(0, 3), "0\r\n");

  // A rewrite in place keeps the name and leaves nothing beside it.
  back._FileName = part._FileName;
  back.Warning = 0;
  ASSERT_TRUE(WriteQueueFile(back, Folder(), "gw_1", true));
  EXPECT_EQ(QueueNames(Folder()), std::vector<std::string>{name});
  ASSERT_TRUE(ReadQueueFile(part._FileName, back));
  EXPECT_EQ(back.Warning, 0);

  // Gateway ids that could not name a file are refused; a file without a
  // gateway is for any.
  for (const char* bad : {"a.b", "a/b", "a b", "é", "a%41"}) {
    TSMSStruct refused = Part("x");
    EXPECT_FALSE(WriteQueueFile(refused, Folder(), bad, false)) << bad;
  }
  EXPECT_EQ(QueueFileGatewayID("/q/2026123100000001.tmp"), "");
  EXPECT_EQ(QueueFileGatewayID("/q/2026123100000001_Modem-2.tmp"), "Modem-2");
  EXPECT_EQ(QueueFileGatewayID("/q/2026123100000001_a%2Eb.tm$"), "a.b");
  EXPECT_EQ(QueueFileGatewayID("/q/x_y"), "");
  EXPECT_EQ(QueueNames(Folder()).size(), 1u);
}

// Malformed and short files read as far as they go: missing lines empty,
// numbers by their leading digits.
TEST(SMSQueueFileText, MalformedFilesReadAsFarAsTheyGo) {
  struct TCase {
    const char* Text;
    int32_t SeqNum, Warning;
    std::string Number, UID, MultiData;
    bool TimeZero;
  } const cases[] = {
      {"", 0, 0, "", "", "", true},
      {"0\n", 0, 0, "", "", "", true},
      {"0\r\nAB\r\n+1\r\n", 0, 0, "+1", "", "", true},
      {"x\nAB\n +42 \t\nme\n!!!!\n12abc\n7x\nid\nauth\nname\nuid\n3rd\n", 3, 7, "+42", "uid", "", false},
      {"0\nAB\n1\n\naGk=\n-5\n99999999999999999999\n\n\n\nu\n-2147483649\n", INT32_MIN, INT32_MAX, "1", "u", "hi",
       false},
      {"0\nA\nB\nC\n\n0\n\n\n\n\n\n1\nextra line\n", 1, 0, "B", "", "", true},
  };
  for (const TCase& c : cases) {
    TSMSStruct data;
    data.SeqNum = 99;
    ParseQueueFileText(c.Text, data);
    EXPECT_EQ(data.SeqNum, c.SeqNum) << c.Text;
    EXPECT_EQ(data.Warning, c.Warning) << c.Text;
    EXPECT_EQ(data.Number, c.Number) << c.Text;
    EXPECT_EQ(data.UID, c.UID) << c.Text;
    EXPECT_EQ(data.MultiData, c.MultiData) << c.Text;
    EXPECT_EQ(data.Time == 0, c.TimeZero) << c.Text;
  }
  TSMSStruct data;
  EXPECT_FALSE(ReadQueueFile("/nonexistent/queue/file.tmp", data));
}

TEST_F(SMSGatewayTest, ClaimingByNameAndAge) {
  StartHost();
  TSMSGateway modem({.ID = "modem"}, false), web({.ID = "Web", .Type_ = smsgtHTTP}, false);
  const TDateTime now = gNow.load();
  const std::string forWebLower = Queue(Part("a"), "web", now - 30 * kMinute);
  const std::string any = Queue(Part("b"), "", now - 20 * kMinute);
  const std::string forWeb = Queue(Part("c"), "Web", now - 10 * kMinute);

  // "web" is nobody's: the modem takes the part for any gateway, then none.
  TSMSStruct data;
  ASSERT_TRUE(modem.Get(data, true));
  EXPECT_EQ(data._FileName, Folder() + any.substr(0, any.size() - 4) + ".tm$");
  EXPECT_FALSE(modem.Get(data, true));
  // "Web" takes only its own, the oldest first once another is queued.
  const std::string older = Queue(Part("d"), "", now - 40 * kMinute);
  ASSERT_TRUE(web.Get(data, false));
  EXPECT_EQ(data._FileName, Folder() + older);
  ASSERT_TRUE(web.Get(data, true));
  ASSERT_TRUE(web.Get(data, true));
  EXPECT_EQ(data._FileName, Folder() + forWeb.substr(0, forWeb.size() - 4) + ".tm$");
  EXPECT_FALSE(web.Get(data, true));
  EXPECT_TRUE(FileExistsUtf8(Folder() + forWebLower, true));
  EXPECT_NE(Log().find("modem: Get "), std::string::npos);
}

// Many parts, two gateways taking them at once: each part is taken once.
TEST_F(SMSGatewayTest, TwoThreadsNeverTakeOnePartTwice) {
  StartHost();
  TSMSGateway a({.ID = "a"}, false), b({.ID = "b"}, false);
  constexpr int kParts = 60;
  for (int i = 0; i < kParts; ++i) Queue(Part("p" + std::to_string(i)), "", gNow.load());
  std::mutex lock;
  std::vector<std::string> taken;
  auto drain = [&](TSMSGateway& gateway) {
    TSMSStruct data;
    while (gateway.Get(data, true)) {
      std::lock_guard guard(lock);
      taken.push_back(data._FileName);
    }
  };
  std::thread first(drain, std::ref(a)), second(drain, std::ref(b));
  first.join();
  second.join();
  EXPECT_EQ(taken.size(), static_cast<size_t>(kParts));
  EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(), static_cast<size_t>(kParts));
}

// An HTTP gateway that nobody answers (a closed port): parts are retried,
// moved behind later ones, warned about once, and given up at the end of
// their lifetime; a later part waits for its first one and expires with it.
TEST_F(SMSGatewayTest, RetriesOrderAndLifetimeOnAStoppedClock) {
  StartHost();
  const int port = test::FreeLoopbackPort();
  TSMSGatewayStruct settings{.ID = "web", .Type_ = smsgtHTTP};
  settings.COMURL = "http://127.0.0.1:" + std::to_string(port) + "/send?to=%number%&text=%data%";
  TSMSGateway web(settings, false);
  const TDateTime start = gNow.load();
  TSMSStruct first = Part("one", 1, 2, "m");
  first.MultiData = "one two";
  Queue(first, "", start - 2 * kMinute);
  Queue(Part("two", 2, 2, "m"), "", start - 2 * kMinute);
  const std::string later = Queue(Part("later"), "", start - kMinute);

  // Part 2 is not ready: the first one goes, fails and goes to the back.
  TSMSStruct data;
  ASSERT_TRUE(web.Get(data, true));
  EXPECT_EQ(data.SeqNum, 1);
  EXPECT_FALSE(web.Send(data));
  EXPECT_EQ(web.LastResponseCode, -1);
  ASSERT_TRUE(web.Get(data, true));
  EXPECT_EQ(data._FileName.substr(Folder().size(), later.size() - 4), later.substr(0, later.size() - 4));
  EXPECT_FALSE(web.Send(data));

  // Past the delay warning time: one warning, written into the part.
  gNow = start + (SMTPEngineSettings().DelayWarningMinutes + 1) * kMinute;
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(web.Get(data, true));
    EXPECT_EQ(data.SeqNum, 1) << "the part retried last is taken again only after the others";
    EXPECT_FALSE(web.Send(data));
    TSMSStruct stored;
    ASSERT_TRUE(ReadQueueFile(data._FileName, stored));
    EXPECT_EQ(stored.Warning, 1);
    ASSERT_TRUE(web.Get(data, true));  // "later"
    EXPECT_FALSE(web.Send(data));
  }

  // The lifetime ends: the parts fail for good, part 2 is dropped unsent.
  gNow = start + (SMSSettings().ExpireMins + 1) * kMinute;
  while (web.Get(data, true)) EXPECT_FALSE(web.Send(data));
  EXPECT_TRUE(QueueNames(Folder()).empty());
  const std::string log = Log();
  EXPECT_NE(log.find("web: Http Request http://127.0.0.1:" + std::to_string(port) + "/send?to=%2B420123456789&text=one%20two -1"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("text=two"), std::string::npos) << "part 2 was never sent";
}

// The mail the SMTP engine was handed, as text with its recipients.
std::vector<std::string> gMailed;

bool RecordForward(TSMTPConnection& c, const std::string& recipients, const std::string&, bool, bool, bool) {
  std::ifstream in(c.FileName, std::ios::binary);
  gMailed.push_back(recipients + "\n" + std::string(std::istreambuf_iterator<char>(in), {}));
  return true;
}

// The sender hears of a part once when it is late and once when it failed;
// a part without a sender makes no notices.
TEST_F(SMSGatewayTest, DelayAndFailureNoticesGoToTheSender) {
  TSMTPDeliveryEntries entries = SMTPDeliveryEntries();
  entries.HandleForwards = RecordForward;
  const TSMTPDeliveryEntries saved = SetSMTPDeliveryEntries(entries);
  gMailed.clear();
  StartHost({{.ID = "web", .Disabled = true, .Type_ = smsgtHTTP, .Desc = "Test gateway"}});
  TSMSGatewayStruct settings{.ID = "web", .Type_ = smsgtHTTP};
  settings.COMURL = "http://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) + "/?t=%data%";
  TSMSGateway web(settings, false);
  const TDateTime start = gNow.load();
  Queue(Part("late"), "", start);
  TSMSStruct silent = Part("silent");
  silent.Sender.clear();
  Queue(silent, "", start);

  TSMSStruct data;
  gNow = start + (SMTPEngineSettings().DelayWarningMinutes + 1) * kMinute;
  for (int pass = 0; pass < 4; ++pass)
    if (web.Get(data, true)) EXPECT_FALSE(web.Send(data));
  gNow = start + (SMSSettings().ExpireMins + 1) * kMinute;
  while (web.Get(data, true)) EXPECT_FALSE(web.Send(data));
  SetSMTPDeliveryEntries(saved);

  ASSERT_EQ(gMailed.size(), 2u);
  for (const std::string& mail : gMailed) {
    EXPECT_EQ(mail.rfind("<alice@example.com>", 0), 0u) << mail;
    EXPECT_NE(mail.find("SMS service was not able to deliver your text message (Test gateway)."), std::string::npos)
        << mail;
  }
  EXPECT_NE(gMailed[0].find("Action: delayed"), std::string::npos) << gMailed[0];
  EXPECT_NE(gMailed[0].find(FormatAnsi(kMsgWillKeepTrying, {std::to_string(SMSSettings().ExpireMins / 60)})),
            std::string::npos)
      << "the warning states the parts' lifetime, not the mail queue's";
  EXPECT_NE(gMailed[1].find("Action: failed"), std::string::npos) << gMailed[1];
  EXPECT_NE(gMailed[1].find("late"), std::string::npos) << "the text goes back with the notice";
}

// A part left claimed by a thread that died goes back into the queue once
// it is older than the stale-claim time, and a running gateway sends it.
TEST_F(SMSGatewayTest, StaleClaimsGoBackAtStart) {
  StartHost();
  TSMSStruct part = Part("stale");
  ASSERT_TRUE(WriteQueueFile(part, Folder(), "", false));
  const std::string claimed = part._FileName.substr(0, part._FileName.size() - 4) + ".tm$";
  ASSERT_EQ(rename(part._FileName.c_str(), claimed.c_str()), 0);
  TSMSStruct fresh = Part("fresh");
  ASSERT_TRUE(WriteQueueFile(fresh, Folder(), "", false));
  const std::string freshClaim = fresh._FileName.substr(0, fresh._FileName.size() - 4) + ".tm$";
  ASSERT_EQ(rename(fresh._FileName.c_str(), freshClaim.c_str()), 0);
  ASSERT_TRUE(FileSetDateUtf8(claimed, DateTimeToFileDate(gNow.load() - 31 * kMinute), true));

  EXPECT_EQ(ReclaimStaleParts(Folder(), nullptr), 1);
  EXPECT_TRUE(FileExistsUtf8(part._FileName, true));
  EXPECT_TRUE(FileExistsUtf8(freshClaim, true)) << "a recent claim may still be sending";
  EXPECT_NE(Log().find("Requeued "), std::string::npos);
}

// Template tokens and their modifiers, value by value.
TEST(SMSTemplates, TokensAndModifiers) {
  struct TCase {
    const char* Template;
    const char* Name;
    std::string Value;
    TSMSEncodeState State;
    int32_t DCS;
    const char* Expected;
  } const cases[] = {
      {"to=%number;interprefix=00%", "number", "+420123", sesPlain, 0, "to=00420123"},
      {"to=%number;interprefix=00%", "number", "420123", sesPlain, 0, "to=420123"},
      {"t=%data%", "data", "a b-c./_~", sesPlain, 0, "t=a%20b-c./_%7E"},
      {"t=%data;unicode;hex%", "data", "Ahoj", sesPlain, 8, "t=00410068006F006A"},
      {"t=%data;entity%", "data", "\xC5\x98", sesPlain, 8, "t=%26%23344%3B"},
      {"%condition;isunicode;value=8%", "condition", "", sesPlain, 8, "8"},
      {"%condition;isunicode;value=8%", "condition", "", sesPlain, 0, ""},
      {"%condition;isbinary;value=1%%condition;isascii;value=2%", "condition", "", sesPlain, 4, "1"},
      {"b=%data%", "data", "\xFB\xFF", sesBase64, 4, "b=%2B/8%3D"},
      {"b=%data;b64%&h=%data;hex%", "data", "hi", sesPlain, 0, "b=aGk%3D&h=6869"},
      {"u=%data;unicode%", "data", "\xC5\x98x y", sesPlain, 8, "u=%u0158x%20y"},
      {"l=%data;len;hex%", "data", "abc", sesPlain, 0, "l=03616263"},
      {"c=%data;charset=iso-8859-2;hex%", "data", "\xC5\x98", sesPlain, 8, "c=D8"},
      {"v=%data;value=&x=1%", "data", "a", sesPlain, 0, "v=a&x=1"},
      {"%data%%data%%DATA%", "data", "x", sesPlain, 0, "xx%DATA%"},
      // An unclosed token stays; a value that holds a token is not expanded again.
      {"a=%data;hex", "data", "x", sesPlain, 0, "a=%data;hex"},
      {"a=%data%", "data", "%data%", sesPlain, 0, "a=%25data%25"},
  };
  for (const TCase& c : cases) {
    std::string text = c.Template;
    ExpandVariable(text, c.Name, c.Value, c.State, c.DCS);
    EXPECT_EQ(text, c.Expected) << c.Template;
  }
  EXPECT_EQ(EntityEncode("a\xC5\x98\xF0\x9F\x98\x80"), "a&#344;&#55357;&#56832;");
}

TEST(SMSTemplates, LoggedURLsHideSecrets) {
  EXPECT_EQ(MaskedGatewayURL("https://user:pw@sms.example/send?user=u&Password=p%20q&apikey=k&to=1#frag"),
            "https://***@sms.example/send?user=u&Password=***&apikey=***&to=1#frag");
  EXPECT_EQ(MaskedGatewayURL("http://sms.example/a@b?token=t"), "http://sms.example/a@b?token=***");
  EXPECT_EQ(MaskedGatewayURL("http://sms.example/"), "http://sms.example/");
}

// Templates that are not web requests, or whose text would break the request
// line, are refused before anything is sent, for good.
TEST_F(SMSGatewayTest, RefusedRequestsFailAtOnce) {
  StartHost();
  for (const char* url : {"file:///etc/passwd?%data%", "http://127.0.0.1:1/?x=%data%\r\nX: y"}) {
    TSMSGatewayStruct settings{.ID = "web", .Type_ = smsgtHTTP, .COMURL = url};
    TSMSGateway web(settings, false);
    Queue(Part("x"), "", gNow.load());
    TSMSStruct data;
    ASSERT_TRUE(web.Get(data, true));
    EXPECT_FALSE(web.Send(data));
    EXPECT_EQ(web.LastResponseCode, kSMSRequestRefused) << url;
    EXPECT_TRUE(QueueNames(Folder()).empty()) << url;
  }
}

// ---- a modem gateway on the fake modem ----------------------------------------------

class SMSModemGatewayTest : public SMSGatewayTest {
protected:
  void StartModem(std::vector<std::string> script) {
    std::string error;
    FDevice = test::StartFakeModem(FModem, FTemp / "modem.log", script, error);
    ASSERT_FALSE(FDevice.empty()) << error;
  }
  std::vector<std::string> Received() {
    std::ifstream in(FTemp / "modem.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  size_t Count(const std::string& command) {
    const std::vector<std::string> lines = Received();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), command));
  }

  test::TChildProcess FModem;
  std::string FDevice;
};

TEST_F(SMSModemGatewayTest, InvalidPDUFailsAtOnceOtherErrorsRetryAndReinitialise) {
  StartModem({"--send-error", "+CMS ERROR: 304"});
  StartHost();
  TSMSGateway modem({.ID = "gsm", .COMURL = FDevice}, false);
  modem.SMS->ReadTimeout = 2000;
  Queue(Part("bad"), "", gNow.load());
  TSMSStruct data;
  ASSERT_TRUE(modem.Get(data, true));
  EXPECT_FALSE(modem.Send(data));
  EXPECT_TRUE(QueueNames(Folder()).empty()) << "failed for good";
  EXPECT_EQ(Count("AT"), 1u);
  FModem.Stop();

  StartModem({"--send-error", "+CMS ERROR: 500"});
  TSMSGateway other({.ID = "gsm", .COMURL = FDevice}, false);
  other.SMS->ReadTimeout = 2000;
  Queue(Part("retry"), "", gNow.load());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(other.Get(data, true));
    EXPECT_FALSE(other.Send(data));
    other.ProcessFailed(false);
  }
  EXPECT_EQ(QueueNames(Folder()).size(), 1u) << "kept for a retry";
  EXPECT_NE(Log().find("gsm: Device will be reinitialized"), std::string::npos);
  EXPECT_EQ(Count("AT"), 1u);
  ASSERT_TRUE(other.Get(data, true));
  other.Send(data);
  EXPECT_EQ(Count("AT"), 2u) << "the next send opened the device again";
}

struct TReceived {
  std::string Text, Number;
};
std::mutex gReceivedLock;
std::vector<TReceived> gReceived;

void RecordMessage(const TSMSGatewayStruct&, const std::string& text, const std::string& number) {
  std::lock_guard guard(gReceivedLock);
  gReceived.push_back({text, number});
}

// Stored PDUs of a split message from number, parts as listed.
std::string StoredPart(const std::string& number, uint8_t ref, uint8_t count, uint8_t index, const std::string& text) {
  TGSMSMSClass sms;
  sms.Number = number;
  sms.Data = text;
  sms.DCS = 0;
  sms.UDH = std::string("\x00\x03", 2) + static_cast<char>(ref) + static_cast<char>(count) + static_cast<char>(index);
  return sms.GetPDU();
}

TEST_F(SMSModemGatewayTest, SplitMessagesAreJoinedPerSenderOnceComplete) {
  const TSMSEntries saved = SetSMSEntries({.ProcessMessage = RecordMessage});
  gReceived.clear();
  StartHost();
  // Part 2 missing: nothing is taken or deleted.
  StartModem({"--pdu", StoredPart("+111", 7, 3, 1, "one "), "--pdu", StoredPart("+111", 7, 3, 3, "three")});
  {
    TSMSGateway modem({.ID = "gsm", .COMURL = FDevice}, false);
    modem.SMS->ReadTimeout = 2000;
    EXPECT_TRUE(modem.Check());
  }
  EXPECT_TRUE(gReceived.empty());
  EXPECT_EQ(Count("AT+CMGD=1") + Count("AT+CMGD=2"), 0u);
  FModem.Stop();

  // Complete, listed out of order, beside another sender's message with the
  // same reference, and a part count of 0.
  StartModem({"--pdu", StoredPart("+111", 7, 3, 3, "three"), "--pdu", StoredPart("+222", 7, 2, 2, "B2"), "--pdu",
              StoredPart("+111", 7, 3, 1, "one "), "--pdu", StoredPart("+222", 7, 2, 1, "B1 "), "--pdu",
              StoredPart("+111", 7, 3, 2, "two "), "--pdu", StoredPart("+333", 9, 0, 1, "alone")});
  {
    TSMSGateway modem({.ID = "gsm", .COMURL = FDevice}, false);
    modem.SMS->ReadTimeout = 2000;
    EXPECT_TRUE(modem.Check());
  }
  SetSMSEntries(saved);
  ASSERT_EQ(gReceived.size(), 3u);
  EXPECT_EQ(gReceived[0].Text, "one two three");
  EXPECT_EQ(gReceived[0].Number, "+111");
  EXPECT_EQ(gReceived[1].Text, "B1 B2");
  EXPECT_EQ(gReceived[1].Number, "+222");
  EXPECT_EQ(gReceived[2].Text, "alone");
  for (int slot = 1; slot <= 6; ++slot) EXPECT_EQ(Count("AT+CMGD=" + std::to_string(slot)), 1u) << slot;
}


// ---- HTTP gateways against nginx ------------------------------------------------------

class SMSHTTPGatewayTest : public SMSGatewayTest {
protected:
  static void SetUpTestSuite() {
    const test::TTestCertificates& certs = test::TTestCertificates::Get();
    if (!certs.Ok()) {
      FStartError = certs.Error;
      return;
    }
    FTLSPort = test::FreeLoopbackPort();
    FWrongHostPort = test::FreeLoopbackPort();
    FNginx = std::make_unique<test::TTestServer>();
    auto servers = [&certs](test::TTestServer& s) {
      std::ofstream(s / "good.pem") << std::ifstream(certs.Good).rdbuf();
      std::ofstream(s / "wrong.pem") << std::ifstream(certs.WrongHost).rdbuf();
      std::ofstream(s / "ca.pem") << std::ifstream(certs.CA).rdbuf();
      const std::string locations =
          "    location /send { return 200 \"OK: queued\"; }\n"
          "    location /missing { return 404; }\n"
          "    location /broken { return 500; }\n";
      return "  server {\n    listen 127.0.0.1:" + std::to_string(s.Port()) + ";\n" + locations + "  }\n" +
             "  server {\n    listen 127.0.0.1:" + std::to_string(FTLSPort) + " ssl;\n    ssl_certificate " +
             (s / "good.pem") + ";\n    ssl_certificate_key " + (s / "good.pem") + ";\n" +
             "    ssl_client_certificate " + (s / "ca.pem") + ";\n    ssl_verify_client on;\n" + locations + "  }\n" +
             "  server {\n    listen 127.0.0.1:" + std::to_string(FWrongHostPort) + " ssl;\n    ssl_certificate " +
             (s / "wrong.pem") + ";\n    ssl_certificate_key " + (s / "wrong.pem") + ";\n" + locations + "  }\n";
    };
    test::TTestServer::TConfig config;
    config.Name = "nginx";
    config.Prepare = [servers](test::TTestServer& s) {
      std::ofstream(s / "nginx.conf") << test::NginxConfigStart(s, s / "access.log") << servers(s) << "}\n";
      return s.GiveToServer(s.DataDir());
    };
    config.Command = test::NginxCommand;
    if (!FNginx->Start(config)) FStartError = FNginx->Error();
  }
  static void TearDownTestSuite() { FNginx.reset(); }
  void SetUp() override {
    if (!FStartError.empty()) {
      if (test::UnderCI()) FAIL() << FStartError;
      GTEST_SKIP() << FStartError;
    }
    SMSGatewayTest::SetUp();
    FSavedCA = MailServer().Get(TMailServer::SMSGatewayCAFile);
    MailServer().Set(TMailServer::SMSGatewayCAFile, test::TTestCertificates::Get().CA);
    PublishSMSSettings(MailServer());
    std::ofstream(*FNginx / "access.log", std::ios::trunc).close();
  }
  void TearDown() override {
    if (!FStartError.empty()) return;
    MailServer().Set(TMailServer::SMSGatewayCAFile, FSavedCA);
    PublishSMSSettings(MailServer());
    SMSGatewayTest::TearDown();
  }
  static std::string Url(int port, const std::string& path, bool tls = false) {
    return std::string(tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port) + path;
  }
  // The request lines nginx logged.
  std::vector<std::string> Requests() {
    std::ifstream in(*FNginx / "access.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      const size_t start = line.find("\"GET ");
      if (start != std::string::npos) lines.push_back(line.substr(start + 5, line.find(' ', start + 5) - start - 5));
    }
    return lines;
  }
  // Sends every queued part once through a gateway with this template.
  std::vector<bool> SendAll(const std::string& url, const std::string& clientCert = std::string()) {
    TSMSGatewayStruct settings{.ID = "web", .Type_ = smsgtHTTP, .COMURL = url};
    settings.ClientCert = clientCert;
    TSMSGateway web(settings, false);
    std::vector<bool> results;
    TSMSStruct data;
    // Each once: a retried part is at once the next in line again.
    for (size_t n = QueueNames(Folder()).size(); n > 0 && web.Get(data, true); --n) {
      results.push_back(web.Send(data));
      FCodes.push_back(web.LastResponseCode);
    }
    return results;
  }

  static inline std::unique_ptr<test::TTestServer> FNginx;
  static inline int FTLSPort = 0, FWrongHostPort = 0;
  static inline std::string FStartError;
  std::string FSavedCA;
  std::vector<int32_t> FCodes;
};

// A split message goes as one request at its first part, with the whole
// text and the number of parts; the later parts succeed without one.
TEST_F(SMSHTTPGatewayTest, SplitMessageIsOneRequest) {
  StartHost();
  const TDateTime now = gNow.load();
  for (int seq = 1; seq <= 3; ++seq) {
    TSMSStruct part = Part("piece" + std::to_string(seq), seq, 3, "split");
    part.MultiData = "the whole text";
    Queue(part, "", now - (4 - seq) * kMinute);
  }
  const std::vector<bool> results =
      SendAll(Url(FNginx->Port(), "/send?user=me&pass=secret&to=%number;interprefix=00%&text=%data%&n=%parts%"));
  EXPECT_EQ(results, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(Requests(), std::vector<std::string>{"/send?user=me&pass=secret&to=00420123456789&text=the%20whole%20text&n=3"});
  EXPECT_TRUE(QueueNames(Folder()).empty());
  const std::string log = Log();
  EXPECT_NE(log.find("Http Request " + Url(FNginx->Port(), "/send?user=me&pass=***&to=") + "00420123456789&text=the%20whole%20text&n=3 200 \"OK: queued\""),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

// 4xx and 5xx answers fail the part at once; an unknown server certificate
// name fails the request like an unreachable server (retried).
TEST_F(SMSHTTPGatewayTest, ErrorAnswersFailAtOnce) {
  StartHost();
  for (const char* path : {"/missing?t=%data%", "/broken?t=%data%"}) {
    Queue(Part("x"), "", gNow.load());
    EXPECT_EQ(SendAll(Url(FNginx->Port(), path)), std::vector<bool>{false}) << path;
    EXPECT_TRUE(QueueNames(Folder()).empty()) << path;
  }
  EXPECT_EQ(FCodes, (std::vector<int32_t>{404, 500}));
  EXPECT_EQ(Requests().size(), 2u);

  Queue(Part("x"), "", gNow.load());
  EXPECT_EQ(SendAll(Url(FWrongHostPort, "/send?t=%data%", true)), std::vector<bool>{false});
  EXPECT_EQ(FCodes.back(), -1);
  EXPECT_EQ(QueueNames(Folder()).size(), 1u) << "kept for a retry";
}

TEST_F(SMSHTTPGatewayTest, HTTPSSendsTheClientCertificate) {
  StartHost();
  Queue(Part("tls"), "", gNow.load());
  EXPECT_EQ(SendAll(Url(FTLSPort, "/send?t=%data%", true)), std::vector<bool>{false}) << "no certificate, no answer";
  EXPECT_EQ(FCodes.back(), 400);
  Queue(Part("tls"), "", gNow.load());
  EXPECT_EQ(SendAll(Url(FTLSPort, "/send?t=%data%", true), test::TTestCertificates::Get().Client),
            std::vector<bool>{true});
  EXPECT_EQ(Requests().back(), "/send?t=tls");
}

// A running gateway thread is woken by a new part and sends it at once,
// well before its five-second wait would end.
TEST_F(SMSHTTPGatewayTest, RunningGatewaySendsANewPartAtOnce) {
  TSMSGatewayStruct web{.ID = "web", .Type_ = smsgtHTTP};
  web.COMURL = Url(FNginx->Port(), "/send?t=%data%&id=%msgid%");
  StartHost({web, {.ID = "off", .Disabled = true, .Type_ = smsgtHTTP}});
  EXPECT_EQ(FindGatewayIndex("off"), 1) << "a disabled gateway stays listed";
  EXPECT_EQ(FindGatewayIndex("Web"), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the thread is waiting now
  TSMSStruct part = Part("wake up");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WriteQueueFile(part, Folder(), "web", false));
  while (!QueueNames(Folder()).empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(QueueNames(Folder()).empty());
  EXPECT_EQ(Requests(), std::vector<std::string>{"/send?t=wake%20up&id=%3Cm1%40example.com%3E"});
}

}  // namespace
}  // namespace gs

namespace gs {

// The later parts of a received message are found by reference, part number
// and sender, whatever else the listing holds, and joined in part order.
TEST(SMSReceivedParts, JoinedFromTheListing) {
  const std::string head = "00440B917421436587F9000421302141000000";
  const std::string otherSender = "00440B917421436587F8000421302141000000";
  auto part = [](const std::string& pdu, const char* udh, const char* text) {
    return pdu + "0B050003" + udh + text;
  };
  TGSMSMSClass first;
  TSMSSAR sar;
  ASSERT_TRUE(first.SetPDU(part(head, "CC0301", "48656C6C6F")) && first.ParseUDHSAR(sar));
  ASSERT_EQ(first.Data, "Hello");
  const std::vector<std::string> listing = {
      part(head, "CC0301", "48656C6C6F") + ";1",  part(otherSender, "CC0302", "5858585858") + ";2",
      part(head, "CD0302", "5959595959") + ";3",  part(head, "CC0303", "2121212121") + ";4",
      part(head, "CC0302", "576F726C64") + ";5",  "garbage;6"};
  std::string text = "kept";
  std::vector<int32_t> indices;
  ASSERT_TRUE(CollectReceivedParts(sar, first.Number, listing, text, indices));
  EXPECT_EQ(text, "World!!!!!");
  EXPECT_EQ(indices, (std::vector<int32_t>{5, 4}));

  // A part missing: nothing is joined and nothing given back.
  text = "kept";
  indices.clear();
  EXPECT_FALSE(CollectReceivedParts(sar, first.Number, {listing[0], listing[4]}, text, indices));
  EXPECT_EQ(text, "kept");
  EXPECT_TRUE(indices.empty());
}

}  // namespace gs
