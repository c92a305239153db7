// Change notifications against socat as two UDP listeners, on 127.0.0.1 and
// ::1, each writing every datagram it gets to a file; the notification line
// on its own; the external notification library and the phone-system
// integration by service and process kind.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "groupware/records/NotificationMessagesUnit.h"
#include "groupware/records/tests/RecordsTestSupport.h"
#include "net/SocketsUnit.h"
#include "net/tests/LoopbackPeer.h"
#include "runtime/ExternalNotificationUnit.h"
#include "runtime/ServiceUnit.h"
#include "smtp/SMTPUnitServices.h"

// The runtime's test plug-in (groupware/records/CMakeLists.txt).
namespace gs::test {
extern const char* const kNotificationGood;
}  // namespace gs::test

namespace gs {
namespace {

// Rows pair a service number with its tag in the line: 0 gives SMTP, 4 gives GW and 8 gives IMAP.
// Empty Params still leave the fourth ";" in place, so a reader can count on four separators
// before the closing CRLF.
TEST(NotificationLineTest, ActionsObjectsAndServices) {
  const struct {
    int32_t Service;
    TNotificationAction Action;
    TNotificationType Object;
    std::string Params;
    std::string Line;
  } cases[] = {
      {0, naAdd, ntItem, "f1.imap;INBOX", "SMTP;ann@example.org;add;item;f1.imap;INBOX\r\n"},
      {8, naDelete, ntItem, "", "IMAP;ann@example.org;delete;item;\r\n"},
      {4, naUpdate, ntItem, "x", "GW;ann@example.org;update;item;x\r\n"},
      {4, naSetDefault, ntFolder, "f", "GW;ann@example.org;set-default;folder;f\r\n"},
      {4, naStart, ntWebMeeting, "m1", "GW;ann@example.org;start;webmeeting;m1\r\n"},
      {4, naStop, ntWebMeeting, "m1", "GW;ann@example.org;stop;webmeeting;m1\r\n"},
      // Params go as they are, ";" and all.
      {4, naAdd, ntGWQueue, "id;F;Documents;x", "GW;ann@example.org;add;gw-queue;id;F;Documents;x\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(NotificationLine(c.Service, "ann@example.org", c.Action, c.Object, c.Params), c.Line);
}

// One socat listening on Address and port, every datagram appended to a file.
class TUDPListener {
public:
  TUDPListener(bool IPv6, uint16_t Port) : FIPv6(IPv6) {
    FPeer.Port = Port;
    FFile = FPeer.File("got.txt", "");
  }
  // UDP has no handshake, so a running socat does not yet mean a bound socket. Probes are
  // therefore sent again and again until one shows up in the file, and only then is the listener
  // usable; false means socat did not start, the probe socket did not open, or nothing arrived.
  bool Start() {
    const std::string port = std::to_string(FPeer.Port);
    const std::string address = FIPv6 ? "UDP6-RECV:" + port + ",bind=[::1]" : "UDP4-RECV:" + port + ",bind=127.0.0.1";
    // With -u data flows one way, from the UDP address into the file, and append puts each
    // datagram behind the ones before it.
    if (!FPeer.Start("socat", {"-u", address, "OPEN:" + FFile + ",creat,append"}, "")) return false;
    // Bound once a probe arrives; the probe is left out of Lines.
    TCustomWinSocket probe;
    // The type has to be set before WinsockOpen, which opens the socket by it; a result of 0 is
    // success.
    probe.SetSocketType(stUDP);
    if (probe.WinsockOpen("", FIPv6 ? "::1" : "127.0.0.1", FPeer.Port, true) != 0) return false;
    // At most 100 rounds of 50 ms, so a listener that stays silent is given up after about five
    // seconds.
    for (int i = 0; i < 100 && Text().empty(); ++i) {
      probe.WriteData("probe\r\n", 7);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Byte offset behind the probes seen so far: two probes of 7 bytes give 14. A probe still
    // under way can land behind this mark, which is why Split drops "probe" lines as well.
    FSkip = Text().size();
    return FSkip > 0;
  }
  // Reads the whole file anew on each call; binary mode keeps the "\r\n" that Split looks for.
  std::string Text() const {
    std::ifstream in(FFile, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // What came after the probes, waiting up to a second for Count lines.
  std::vector<std::string> Lines(size_t Count) const {
    std::vector<std::string> lines;
    // Polls 100 times at 10 ms. When time runs out, the lines found so far are returned, so a
    // missing line shows up as a failed comparison in the test and not as a hang.
    for (int i = 0; i < 100; ++i) {
      lines = Split(Text().substr(FSkip));
      // More lines than asked for also end the wait and are all returned, so a test comparing the
      // full vector notices surplus lines that are already there.
      if (lines.size() >= Count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
  }
  const std::string& Error() const { return FPeer.Error(); }
  uint16_t Port() const { return FPeer.Port; }

private:
  // Takes complete lines only: text after the last "\r\n" is left out and picked up by a later
  // poll once its line end is there.
  static std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      const std::string line = text.substr(start, end - start);
      if (line != "probe") lines.push_back(line);
    }
    return lines;
  }
  bool FIPv6;
  test::TLoopbackPeer FPeer;
  std::string FFile;
  size_t FSkip = 0;
};

// The phone-system notices, recorded.
std::vector<std::string>& PhoneCalls() {
  // A function-local static, because the callback below is a plain function and has no test object
  // to store its calls in.
  static std::vector<std::string> calls;
  return calls;
}
void RecordPhoneCall(const std::string& Account, const std::string& Params, int32_t Flags) {
  PhoneCalls().push_back(Account + "|" + Params + "|" + std::to_string(Flags));
}

// Runs two live listeners for each test and puts the published settings back afterwards. Tests
// choose their listeners through Use and read the outcome with Lines.
class NotificationTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!V4.Start() || !V6.Start()) {
      const std::string error = "socat as UDP listener: " + V4.Error() + V6.Error();
      // Without a working socat the tests are skipped on a developer's machine, but fail under CI,
      // where a silent skip would hide that nothing was tested.
      if (test::UnderCI()) FAIL() << error;
      GTEST_SKIP() << error;
    }
    FSavedService = CurrentServiceType();
  }
  // The process kind and the phone-system callback outlive a test object, so both are reset here;
  // otherwise later tests would still reach RecordPhoneCall.
  void TearDown() override {
    SetCurrentServiceType(FSavedService);
    SetPhoneSystemNotification(nullptr);
  }
  // The IPv6 address stands in brackets to keep its own colons apart from the one before the port.
  // The closing ";" adds no listener of its own: the tests expect a count of 2 for this text.
  std::string Listeners() const {
    return "127.0.0.1:" + std::to_string(V4.Port()) + "; [::1]:" + std::to_string(V6.Port()) + ";";
  }
  // Sets all three values on every call, so nothing from an earlier Use in the same test stays in
  // force. Publishing comes last, as it hands over the record as it is at that moment.
  void Use(const std::string& listeners, bool local = false, uint16_t port = 0) {
    MailServer().Set(TMailServer::NotificationListeners, listeners);
    MailServer().Set(TMailServer::NotifyLocalServer, local);
    MailServer().Set(TMailServer::NotificationPort, port);
    Scoped.Publish(Settings);
  }

  TUDPListener V4{false, static_cast<uint16_t>(test::FreeLoopbackPort())};
  TUDPListener V6{true, static_cast<uint16_t>(test::FreeLoopbackPort())};
  TGroupwareRecordsSettings Settings;
  // Has to stay declared after Settings: members are built in order of declaration, and this
  // constructor already publishes Settings.
  test::TScopedRecordsSettings Scoped{Settings};
  TServiceType FSavedService = stNone;
};

// Sends by two routes, the SMTP engine's interface and the direct call, and expects both lines at
// both listeners in the order sent.
TEST_F(NotificationTest, EveryListenerGetsTheSameLine) {
  Use(Listeners());
  EXPECT_EQ(ConnectNotificationListeners(), 2);
  // Through the SMTP engine's interface, served at the units' start-up.
  EXPECT_TRUE(SMTPGroupware().SendNotificationMessage(0, "ann@example.org", naAdd, ntItem, "1.imap;INBOX", 0));
  EXPECT_TRUE(SendNotificationMessage(4, "ann@example.org", naSetDefault, ntFolder, "a;b;c", 0));
  const std::vector<std::string> expected = {"SMTP;ann@example.org;add;item;1.imap;INBOX",
                                             "GW;ann@example.org;set-default;folder;a;b;c"};
  EXPECT_EQ(V4.Lines(2), expected);
  EXPECT_EQ(V6.Lines(2), expected);
}

// Covers the cases that return false without a line going out: no listeners, a list of blanks and
// separators only, and an empty account.
TEST_F(NotificationTest, NothingGoesWithoutAccountOrListeners) {
  Use("");
  EXPECT_FALSE(SendNotificationMessage(0, "ann@example.org", naAdd, ntItem, "p", 0));
  EXPECT_EQ(ConnectNotificationListeners(), 0);
  Use(" ; ;");
  EXPECT_FALSE(SendNotificationMessage(0, "ann@example.org", naAdd, ntItem, "p", 0));
  Use(Listeners());
  EXPECT_FALSE(SendNotificationMessage(0, "", naAdd, ntItem, "empty account", 0));
  // This line acts as a marker. Had the call with the empty account sent anything, it would stand
  // before "after" in V4's file.
  EXPECT_TRUE(SendNotificationMessage(0, "bob@example.org", naDelete, ntItem, "after", 0));
  EXPECT_EQ(V4.Lines(1), std::vector<std::string>{"SMTP;bob@example.org;delete;item;after"});
}

TEST_F(NotificationTest, TheServersOwnHostNameAtTheNotificationPort) {
  // Without an own address the host name ("localhost") stands in: it may
  // resolve to either loopback address, so both listen at the port.
  TUDPListener v6{true, V4.Port()};
  ASSERT_TRUE(v6.Start()) << v6.Error();
  Use("", true, V4.Port());
  EXPECT_EQ(ConnectNotificationListeners(), 1);
  EXPECT_TRUE(SendNotificationMessage(8, "ann@example.org", naAdd, ntItem, "local", 0));
  // Only one of the two gets the line, so V4 is given its full second before the IPv6 side is
  // asked.
  std::vector<std::string> got = V4.Lines(1);
  if (got.empty()) got = v6.Lines(1);
  EXPECT_EQ(got, std::vector<std::string>{"IMAP;ann@example.org;add;item;local"});
}

// The .invalid domain is reserved and does not resolve. Its entry still counts, giving 3, and one
// failed listener makes the send return false although the other two get the line.
TEST_F(NotificationTest, AListenerThatCannotBeReachedKeepsItsSlot) {
  Use("no-such-host.invalid:5000;" + Listeners());
  EXPECT_EQ(ConnectNotificationListeners(), 3);
  EXPECT_FALSE(SendNotificationMessage(0, "ann@example.org", naAdd, ntItem, "p", 0));
  EXPECT_EQ(V4.Lines(1), std::vector<std::string>{"SMTP;ann@example.org;add;item;p"});
  EXPECT_EQ(V6.Lines(1), std::vector<std::string>{"SMTP;ann@example.org;add;item;p"});
}

// The first line goes to both listeners, then the list shrinks to V6 alone within the same
// process, and the second line must go by the new list.
TEST_F(NotificationTest, ChangedListenersTakeEffectWithoutARestart) {
  Use(Listeners());
  EXPECT_TRUE(SendNotificationMessage(0, "ann@example.org", naAdd, ntItem, "first", 0));
  Use("[::1]:" + std::to_string(V6.Port()));
  EXPECT_EQ(ConnectNotificationListeners(), 1);
  EXPECT_TRUE(SendNotificationMessage(0, "ann@example.org", naAdd, ntItem, "second", 0));
  EXPECT_EQ(V6.Lines(2), (std::vector<std::string>{"SMTP;ann@example.org;add;item;first",
                                                   "SMTP;ann@example.org;add;item;second"}));
  // Lines(1) returns as soon as V4 has its first line, so a wrongly sent "second" is given 100 ms
  // to arrive before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(V4.Lines(1), std::vector<std::string>{"SMTP;ann@example.org;add;item;first"});
}

// Four threads send 25 lines each, 100 different lines in all. Lengths run from 40 to 64 and each
// thread has its own letter, so a mixed or cut line would match no expected one.
TEST_F(NotificationTest, LinesFromManyThreadsArriveWhole) {
  Use(Listeners());
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kEach; ++k)
      expected.insert("GW;user" + std::to_string(t) + "@example.org;update;item;" + std::string(40 + k, 'a' + t));
    threads.emplace_back([t] {
      for (int k = 0; k < kEach; ++k)
        SendNotificationMessage(4, "user" + std::to_string(t) + "@example.org", naUpdate, ntItem,
                                std::string(40 + k, 'a' + t), 0);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (TUDPListener* listener : {&V4, &V6}) {
    const std::vector<std::string> lines = listener->Lines(expected.size());
    // Threads interleave freely, so the lines are compared as sets. The size check after it
    // catches duplicates, which a set would swallow.
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
    EXPECT_EQ(lines.size(), expected.size());
  }
}

TEST_F(NotificationTest, LibraryAndPhoneSystemByServiceAndProcessKind) {
  TExternalNotificationLibrary* library = ExternalNotificationLibrary();
  ASSERT_NE(library, nullptr);
  ASSERT_TRUE(library->InitFromFile(test::kNotificationGood));
  // RTLD_NOLOAD yields a handle only when the plug-in is already loaded. The test thus asks the
  // very instance that InitFromFile set up, not a fresh copy; the dlclose at the end gives back
  // this extra reference.
  void* handle = dlopen(test::kNotificationGood, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  using TLastCall = void (*)(char*, size_t);
  const auto lastCall = reinterpret_cast<TLastCall>(dlsym(handle, "TestNotificationLastCall"));
  ASSERT_NE(lastCall, nullptr);
  auto libraryCall = [&] {
    char buffer[512] = {};
    lastCall(buffer, sizeof(buffer));
    return std::string(buffer);
  };
  SetPhoneSystemNotification(RecordPhoneCall);
  Use(Listeners());

  // Service is what the caller passes and Process is the kind this process runs as. Only an item
  // of service 4 in stCalendar reaches the library, and only one of service 8 in stPOP3 reaches
  // the phone system.
  const struct {
    const char* Name;
    int32_t Service;
    TServiceType Process;
    TNotificationType Object;
    std::string Account;
    bool Library, Phone;
  } cases[] = {
      {"groupware item in the groupware service", 4, stCalendar, ntItem, "ann@example.org", true, false},
      {"groupware folder", 4, stCalendar, ntFolder, "ann@example.org", false, false},
      {"groupware item elsewhere", 4, stSMTP, ntItem, "ann@example.org", false, false},
      {"IMAP item in the POP3/IMAP service", 8, stPOP3, ntItem, "ann@example.org", false, true},
      {"IMAP item elsewhere", 8, stCalendar, ntItem, "ann@example.org", false, false},
      {"IMAP folder", 8, stPOP3, ntFolder, "ann@example.org", false, false},
      {"SMTP item", 0, stPOP3, ntItem, "ann@example.org", false, false},
      {"no account", 4, stCalendar, ntItem, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SetCurrentServiceType(c.Process);
    PhoneCalls().clear();
    // Overwrites the plug-in's record of its last call. If "mark|" is still there after the send,
    // the library was not called.
    library->CallFunction("mark", "");
    SendNotificationMessage(c.Service, c.Account, naDelete, c.Object, "f 1;x", 3);
    // The library gets its values percent-encoded, "@" as %40, the blank as %20 and ";" as %3B,
    // with naDelete as na=1. The phone system gets the same params unencoded.
    EXPECT_EQ(libraryCall(), c.Library ? "objchanged|account=ann%40example.org&na=1&params=f%201%3Bx&flags=3" : "mark|");
    EXPECT_EQ(PhoneCalls(), c.Phone ? std::vector<std::string>{"ann@example.org|f 1;x|3"} : std::vector<std::string>{});
  }
  dlclose(handle);
}

}  // namespace
}  // namespace gs
