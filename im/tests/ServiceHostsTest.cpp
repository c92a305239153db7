// The IM and SMS services as the test hosts play them: the holders they make
// and free, the IM command over the real command pipe (and its refusal of
// another user's peer), sessions served on wake-up, the SMS gateways and
// queue folder, and which submissions keep "authenticated".
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "im/IMService.h"
#include "im/SMSService.h"
#include "net/ServiceCommand.h"
#include "platform/RuntimeFolder.h"
#include "platform/ServiceControl.h"
#include "runtime/CommandUnitServer.h"
#include "runtime/ServiceUnit.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/IMTestHost.h"
#include "testsupport/SMSTestHost.h"

namespace gs {
namespace {

template <class F>
bool Eventually(F cond, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Each test gets a run-time folder of its own for the pipes.
class ServiceHosts : public ::testing::Test {
protected:
  void SetUp() override {
    FSavedFolder = RuntimeFolder();
    SetRuntimeFolder(FTemp / "run");
    ASSERT_TRUE(EnsureRuntimeFolder());
  }
  void TearDown() override {
    IM.Stop();
    SMS.Stop();
    SetRuntimeFolder(FSavedFolder);
  }

  test::TempDir FTemp;
  std::string FSavedFolder;
  test::TIMTestHost IM;
  test::TSMSTestHost SMS;
};

TEST_F(ServiceHosts, WithoutAHostEveryLookupFindsNothing) {
  EXPECT_EQ(IMService(), nullptr);
  EXPECT_EQ(SMSService(), nullptr);
  // The calendar services of the groupware records may serve requests;
  // the SMS host does not until it starts.
  EXPECT_NE(ServiceRequests(), static_cast<IServiceRequests*>(&SMS));
  EXPECT_FALSE(SendSMSOverHTTP("+420123", "text", "a@example.com", "a@example.com", "", ""));
  std::string reply;
  EXPECT_FALSE(CallIMCommand(reply, test::kIMSendMessageCommand, "b@example.com", "a@example.com", "<message/>", "",
                             100, nullptr));
}

// "IMSendMessage" crosses the real pipe and is recorded with its target,
// sender and element; other commands get the replies the test sets.
TEST_F(ServiceHosts, IMSendMessageOverThePipeIsRecorded) {
  ASSERT_TRUE(IM.Start({.DialbackSeed = 12345})) << IM.Error();
  ASSERT_NE(IMService(), nullptr);
  EXPECT_EQ(IMService()->DialbackSeed, 12345);
  struct stat folder{};
  ASSERT_EQ(stat(RuntimeFolder().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  std::string reply;
  bool pipeError = true;
  ASSERT_TRUE(CallIMCommand(reply, test::kIMSendMessageCommand, "bob@example.com", "alice@example.com",
                            "<message to='bob@example.com'><body>hi</body></message>", "", 5000, &pipeError));
  EXPECT_FALSE(pipeError);
  EXPECT_EQ(reply, "1");
  IM.SetReply("SIPMeetingCheckConfiguration", "1");
  ASSERT_TRUE(CallIMCommand(reply, "SIPMeetingCheckConfiguration", "", "", "", "", 5000, nullptr));
  EXPECT_EQ(reply, "1");

  const std::vector<test::TIMHostCommand> commands = IM.Commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].Command, kIMCommand);
  EXPECT_EQ(commands[0].Args[0], test::kIMSendMessageCommand);
  EXPECT_EQ(commands[0].Args[1], "bob@example.com");
  EXPECT_EQ(commands[0].Args[2], "alice@example.com");
  EXPECT_EQ(commands[0].Args[3], "<message to='bob@example.com'><body>hi</body></message>");
  EXPECT_EQ(commands[1].Args[0], "SIPMeetingCheckConfiguration");

  IM.Stop();
  EXPECT_EQ(IMService(), nullptr);
  EXPECT_FALSE(CallIMCommand(reply, test::kIMSendMessageCommand, "b", "a", "<m/>", "", 100, nullptr));
}

// A peer of another user reaches the socket (folder and socket opened up for
// the test) but is refused on its credentials; nothing it sent is recorded.
TEST_F(ServiceHosts, APipePeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  GS_REQUIRE_TOOL("socat");
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_TRUE(IM.Start()) << IM.Error();
  const std::string socketPath = ServiceSocketPath(ServiceTypeName(stIM, false, false));
  ASSERT_EQ(chmod(FTemp.Path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(RuntimeFolder().c_str(), 0755), 0);
  ASSERT_EQ(chmod(socketPath.c_str(), 0666), 0);

  TServiceCommandArgs args;
  args.A[0] = test::kIMSendMessageCommand;
  args.A[1] = "bob@example.com";
  test::TChildProcess peer;
  TSpawnOptions options;
  options.PipeStdin = true;
  options.Uid = static_cast<int>(nobody->pw_uid);
  options.Gid = static_cast<int>(nobody->pw_gid);
  ASSERT_TRUE(peer.Start({test::FindTool("socat"), "-u", "STDIN", "UNIX-CONNECT:" + socketPath}, options));
  peer.Write(ServiceCommandFrame(kIMCommand, args, false));
  peer.CloseInput();
  EXPECT_TRUE(Eventually([&] { return IM.Pipe().Refused() == 1; }));
  EXPECT_EQ(IM.Pipe().RefusedUid(), nobody->pw_uid);
  EXPECT_TRUE(IM.Commands().empty());
  std::string reply;
  EXPECT_TRUE(CallIMCommand(reply, test::kIMSendMessageCommand, "b", "a", "<m/>", "", 5000, nullptr));
  EXPECT_EQ(IM.Commands().size(), 1u);
}

// Waking a user's sessions serves their queues and the account's pending.dat
// (removed once delivered); another user's sessions are left alone.
TEST_F(ServiceHosts, WakingSessionsDeliversWhatWaits) {
  ASSERT_TRUE(IM.Start()) << IM.Error();
  IM.AddSession("Bob@Example.com/phone");
  IM.AddSession("bob@example.com/desk");
  IM.AddSession("carol@example.com/desk");
  EXPECT_EQ(IM.Sessions("BOB@example.com").size(), 2u);
  EXPECT_TRUE(IM.Sessions("nobody@example.com").empty());
  IM.Queue("bob@example.com", "<presence/>", 1);
  const std::string account = FTemp / "bob";
  ASSERT_EQ(mkdir(account.c_str(), 0700), 0);
  std::ofstream(account + "/" + test::kPendingFileName) << "<message id='stored'/>\r\n";

  EXPECT_EQ(IM.Wake("bob@example.com", account), 2);
  for (const test::TIMHostSession& session : IM.Sessions("bob@example.com")) {
    EXPECT_EQ(session.Delivered, "<presence/><message id='stored'/>\r\n") << session.JID;
    EXPECT_TRUE(session.PendingXML.empty());
    EXPECT_EQ(session.PendingFlags, 0u);
  }
  EXPECT_NE(access((account + "/" + test::kPendingFileName).c_str(), F_OK), 0);
  EXPECT_EQ(IM.Sessions("carol@example.com")[0].Delivered, "");
  EXPECT_EQ(IM.Wake("bob@example.com", account), 0) << "nothing waits any more";
}

// The seed comes from the kernel's generator unless given; start, stop and
// start again leave one holder at a time and nothing behind.
TEST_F(ServiceHosts, StartStopAndStartAgain) {
  ASSERT_TRUE(IM.Start()) << IM.Error();
  const int32_t first = IMService()->DialbackSeed;
  test::TIMTestHost second;
  EXPECT_FALSE(second.Start());
  EXPECT_NE(second.Error().find("holder exists"), std::string::npos) << second.Error();
  IM.Stop();
  IM.Stop();
  ASSERT_TRUE(IM.Start()) << IM.Error();
  EXPECT_NE(IMService()->DialbackSeed, first);

  // A queue folder that cannot be made fails the SMS start and leaves nothing.
  std::ofstream(FTemp / "file") << "x";
  EXPECT_FALSE(SMS.Start({.QueueFolder = FTemp / "file/queue"}));
  EXPECT_EQ(SMSService(), nullptr);
  EXPECT_NE(ServiceRequests(), static_cast<IServiceRequests*>(&SMS));
  SMS.Stop();
  ASSERT_TRUE(SMS.Start({.QueueFolder = FTemp / "queue"})) << SMS.Error();
  SMS.Stop();
}

// The gateway list keeps disabled gateways, one thread runs per enabled one,
// and the queue folder has its reply folder; stop clears the active flag and
// joins the threads.
TEST_F(ServiceHosts, SMSGatewaysAndQueueFolder) {
  ASSERT_TRUE(SMS.Start({.QueueFolder = FTemp / "queue",
                         .Gateways = {{.ID = "modem"}, {.ID = "spare", .Disabled = true}, {.ID = "web", .Type_ = smsgtHTTP}}}))
      << SMS.Error();
  ASSERT_NE(SMSService(), nullptr);
  EXPECT_TRUE(SMSService()->Active);
  EXPECT_EQ(SMSService()->QueueFolder, FTemp / "queue/");
  struct stat reply{};
  EXPECT_EQ(stat((FTemp / "queue/_reply").c_str(), &reply), 0);
  EXPECT_TRUE(S_ISDIR(reply.st_mode));
  EXPECT_EQ(SMS.Gateways().size(), 3u);
  EXPECT_TRUE(Eventually([&] { return SMS.RunningGateways() == 2; }));
  SMS.Stop();
  EXPECT_EQ(SMS.RunningGateways(), 0);
  EXPECT_EQ(SMSService(), nullptr);
}

// "authenticated" stays only on what the server itself sends: the runtime's
// SendSMSOverHTTP and the command pipe keep it, a web form loses it however
// its name is written.
TEST_F(ServiceHosts, OnlyTheServerItselfVouchesForTheUser) {
  std::mutex lock;
  struct TSubmitted {
    std::string Parameters;
    bool Internal, FromServer;
  };
  std::vector<TSubmitted> submitted;
  SMS.SetSubmit([&](const std::string& parameters, bool internal, bool fromServer) {
    std::lock_guard guard(lock);
    submitted.push_back({parameters, internal, fromServer});
    return true;
  });
  ASSERT_TRUE(SMS.Start({.QueueFolder = FTemp / "queue"})) << SMS.Error();

  ASSERT_TRUE(SendSMSOverHTTP("+420123456?authenticated=1", "hello", "alice@example.com", "alice@example.com", "",
                              ""));
  TServiceCommandArgs args;
  args.A[0] = kSMSCommandName;
  args.A[1] = "data=piped&number=%2B1&authenticated=1&user=alice%40example.com";
  std::string reply;
  ASSERT_TRUE(CallServiceCommand(stSMS, kControlCommand, reply, args, nullptr, 5000, nullptr, false, nullptr));
  EXPECT_EQ(reply, "1");
  ASSERT_TRUE(SMS.SubmitWebForm("data=web&authenticated=1&number=%2B1&AUTHENTICATED=1&authentic%61ted=1& "
                                "authenticated =1&user=alice%40example.com"));

  std::lock_guard guard(lock);
  ASSERT_EQ(submitted.size(), 3u);
  for (const TSubmitted& s : submitted) EXPECT_FALSE(s.Internal) << s.Parameters;
  EXPECT_NE(submitted[0].Parameters.find("&authenticated=1&"), std::string::npos) << submitted[0].Parameters;
  EXPECT_NE(submitted[0].Parameters.find("&user=alice%40example.com"), std::string::npos) << submitted[0].Parameters;
  EXPECT_EQ(submitted[1].Parameters, args.A[1]);
  EXPECT_EQ(submitted[2].Parameters, "data=web&number=%2B1&user=alice%40example.com");
  // The two "SMSHTTP" roads come from the server, the web form does not.
  EXPECT_TRUE(submitted[0].FromServer);
  EXPECT_TRUE(submitted[1].FromServer);
  EXPECT_FALSE(submitted[2].FromServer);
}

}  // namespace
}  // namespace gs
