/*
 * Runs service commands and notices against a peer played by the test itself, usually a
 * TPipeServer on a second thread that reads each frame and scripts the answer, while the main
 * thread makes the call. Frames, replies and error flags are compared with literal bytes, so a
 * change of wire format shows up here. What the peer thread records is read only after it is
 * joined, which is why no lock is used. The fixture supplies the service names and a temporary
 * runtime folder; the remaining tests cover calls answered in-process and the lifetime of the
 * session lists.
 */
#include "net/ServiceCommand.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <type_traits>
#include <vector>

#include "testsupport/ScopedSettings.h"
#include "Components/Lib/RuntimeHooks.h"
#include "net/PipeDataStream.h"
#include "platform/RuntimeFolder.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// The names returned below must equal those the tests give TPipeServer, or the calls find no peer.
// Any other service type gets an empty name.
constexpr uint8_t kIM = 3;
std::string Names(uint8_t service, bool, bool) {
  return service == kIM ? "TarnvekIM" : service == kServiceCalendar ? "TarnvekCalendar" : "";
}

// Reads one command frame: the command number and the payload.
bool ReadCommand(TPipe& pipe, int32_t& command, std::string& payload) {
  // The header is two little-endian 32-bit numbers, the command and a length that counts its own
  // four bytes. A payload of 11 bytes is thus announced as 15.
  std::string head;
  if (!pipe.ReadStr(head, 8, true) || head.size() != 8) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(head.data());
  // The top byte is widened to unsigned first, since shifting a value of 128 or more by 24 would
  // overflow an int.
  command = static_cast<int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24));
  const uint32_t len = b[4] | (b[5] << 8) | (b[6] << 16) | (uint32_t(b[7]) << 24);
  // A length below 4 is refused before len - 4 could wrap around. At exactly 4 there is no
  // payload, and the caller's string keeps its old content.
  return len >= 4 && (len == 4 || pipe.ReadStr(payload, len - 4, true));
}

TEST(ServiceCommandFrameTest, NormalAndRawFrames) {
  TServiceCommandArgs args;
  args.A[0] = "x";
  // Eight fields in base64 are joined by seven semicolons, and empty fields keep their separators:
  // "x" becomes eA==, giving 4 + 7 = 11 bytes.
  EXPECT_EQ(ServiceCommandPayload(args), "eA==;;;;;;;");
  EXPECT_EQ(ServiceCommandFrame(4112, args, false), std::string("\x10\x10\0\0\x0f\0\0\0", 8) + "eA==;;;;;;;");
  args.A[0] = "raw;text";
  args.A[1] = "ignored";
  // A raw frame carries A[0] alone, neither encoded nor separated, so its semicolon survives and
  // A[1] is dropped. The length is 4 + 8 = 12, and 4130 is 0x1022, low byte first.
  EXPECT_EQ(ServiceCommandFrame(4130, args, true), std::string("\x22\x10\0\0\x0c\0\0\0", 8) + "raw;text");
}

class ServiceCommandTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The old folder has to be saved before it is replaced, as TearDown puts it back.
    FOld = RuntimeFolder();
    SetRuntimeFolder(FTemp.Path());
    RuntimeHooks().ServiceTypeName = Names;
  }
  // Runs before the members are destroyed, so the runtime folder no longer points into FTemp when
  // that object goes.
  void TearDown() override {
    ResetRuntimeHooks();
    SetRuntimeFolder(FOld);
  }
  test::TScopedSettings FSettings;
  test::TempDir FTemp;
  std::string FOld;
};

TEST_F(ServiceCommandTest, OverThePipeWithAHolderAndToAStoppedService) {
  std::string reply;
  bool pipeError = false;
  TServiceCommandArgs args;
  args.A[0] = "who";
  // No server exists yet, so the call must fail and report it as a pipe error.
  EXPECT_FALSE(CallServiceCommand(kIM, 4111, reply, args, nullptr, 100, &pipeError, false, nullptr));
  EXPECT_TRUE(pipeError);
  EXPECT_TRUE(reply.empty());

  TPipeServer server("TarnvekIM", 0);
  std::thread answer([&] {
    // Two commands over one held connection.
    ASSERT_TRUE(server.Connect());
    for (int i = 0; i < 2; ++i) {
      std::string head, body;
      ASSERT_TRUE(server.ReadStr(head, 8, true));
      // Two length bytes are enough here because both payloads are far shorter than 64 KB.
      const uint32_t len = static_cast<unsigned char>(head[4]) | (static_cast<unsigned char>(head[5]) << 8);
      ASSERT_TRUE(server.ReadStr(body, len - 4, true));
      ASSERT_TRUE(server.WriteLenStr("re:" + body));
    }
  });
  std::unique_ptr<TPipeClient> holder;
  // The first call opens the connection and leaves it in holder. The server accepts only once, so
  // the second call gets its answer by using the same pipe.
  ASSERT_TRUE(CallServiceCommand(kIM, 4111, reply, args, &holder, 2000, &pipeError, false, nullptr));
  EXPECT_FALSE(pipeError);
  EXPECT_EQ(reply, "re:d2hv;;;;;;;");
  ASSERT_NE(holder, nullptr);
  EXPECT_TRUE(CallServiceCommand(kIM, 4130, reply, args, &holder, 2000, &pipeError, true, nullptr));
  EXPECT_EQ(reply, "re:who");
  answer.join();
}

// Whatever keeps the reply from coming whole: False, an empty reply, a pipe
// error, and a held connection given up, so that the next call opens anew.
TEST_F(ServiceCommandTest, AReplyNotObtainedLeavesNothingBehind) {
  struct TCase {
    const char* What;
    std::string Answer;  // written after the command was read
    bool HangUp;         // then closes, else waits for the caller to go
  };
  // The binary answers are built with explicit sizes because their zero bytes would otherwise end
  // the string. The third announces 10 and delivers three bytes; the fourth announces 0x7f000000.
  const TCase cases[] = {
      {"says nothing", "", false},
      {"hangs up", "", true},
      {"cuts its reply short", std::string("\x0a\0\0\0abc", 7), true},
      {"announces a reply beyond the frame limit", std::string("\0\0\0\x7f", 4), false},
  };
  TServiceCommandArgs args;
  args.A[0] = "q";
  for (const TCase& c : cases) {
    TPipeServer server("TarnvekIM", 2000);
    std::thread peer([&] {
      int32_t command = 0;
      std::string payload, rest;
      if (!server.Connect() || !ReadCommand(server, command, payload)) return;
      if (!c.Answer.empty()) server.WriteStr(c.Answer);
      // The caller sends no further byte, so this read keeps the peer waiting instead of
      // answering.
      if (!c.HangUp) server.ReadStr(rest, 1, true);
    });
    std::unique_ptr<TPipeClient> holder;
    // Starts non-empty, so that an empty reply afterwards proves the failed call cleared it.
    std::string reply = "old";
    bool pipeError = false;
    EXPECT_FALSE(CallServiceCommand(kIM, 4111, reply, args, &holder, 300, &pipeError, false, nullptr)) << c.What;
    EXPECT_TRUE(reply.empty()) << c.What;
    EXPECT_TRUE(pipeError) << c.What;
    EXPECT_FALSE(holder) << c.What;
    // Should the expectation above fail, closing the connection here still releases a peer waiting
    // in its read, so the join can return.
    holder.reset();
    peer.join();
  }
}

TEST_F(ServiceCommandTest, ALateReplyIsNotTakenForTheNextCall) {
  TPipeServer server("TarnvekIM", 2000);
  std::thread peer([&] {
    int32_t command = 0;
    std::string payload;
    ASSERT_TRUE(server.Connect());
    ASSERT_TRUE(ReadCommand(server, command, payload));
    // Sleeps past the 200 ms the first call allows, so the answer comes after that call has
    // failed. The second call, with 2000 ms, can wait out the rest of the sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    server.WriteLenStr("late");  // the caller gave up on it
    ASSERT_TRUE(server.Connect());
    ASSERT_TRUE(ReadCommand(server, command, payload));
    server.WriteLenStr("fresh");
  });
  TServiceCommandArgs args;
  std::unique_ptr<TPipeClient> holder;
  std::string reply;
  EXPECT_FALSE(CallServiceCommand(kIM, 4111, reply, args, &holder, 200, nullptr, false, nullptr));
  // The failed call gave up its connection, so this one opens another and cannot read "late" from
  // the old pipe.
  EXPECT_TRUE(CallServiceCommand(kIM, 4111, reply, args, &holder, 2000, nullptr, false, nullptr));
  EXPECT_EQ(reply, "fresh");
  server.Disconnect();  // a peer still waiting for a client gives up
  peer.join();
}

TEST(ServiceNoticeTest, FrameLayout) {
  // The frame is 36 bytes: a 4-byte command, then four 8-byte little-endian numbers, the last one
  // zero. The flag selects 0x1003 when true and 0x1000 when false.
  const std::string frame = NoticeFrame(true, 0x0401, 0x1122334455667788ull, 7);
  EXPECT_EQ(frame, std::string("\x03\x10\0\0\x01\x04\0\0\0\0\0\0", 12) +
                       std::string("\x88\x77\x66\x55\x44\x33\x22\x11\x07\0\0\0\0\0\0\0", 16) + std::string(8, '\0'));
  EXPECT_EQ(NoticeFrame(false, 1, 0, 0).substr(0, 4), std::string("\0\x10\0\0", 4));
}

TEST_F(ServiceCommandTest, NoticesAndTheirReplies) {
  // A stopped service: nothing to write to.
  EXPECT_EQ(NotifyServiceOverPipe(kIM, 1, 2, 3, false, 100), 0);

  // The reply of each exchange: none, 3 bytes (too short), a 32-bit value.
  const std::string replies[] = {std::string(), std::string("abc"), std::string("\xfe\xff\xff\xffrest", 8)};
  std::vector<std::string> received;
  TPipeServer server("TarnvekIM", 2000);
  std::thread peer([&] {
    for (const std::string& reply : replies) {
      if (!server.Connect()) return;  // the next client, in place of the last
      std::string notice;
      // 36 is the whole notice frame, as FrameLayout spells it out.
      if (!server.ReadStr(notice, 36, true)) return;
      received.push_back(notice);
      if (!reply.empty()) server.WriteStr(reply);
      // Nothing more comes: the client closes after its one exchange.
      std::string rest;
      EXPECT_FALSE(server.ReadStr(rest, 1, true));
    }
  });
  // The calls meet the replies in order. Without a reply wanted, a written notice gives 1. With
  // one wanted, three bytes are too few and give 0, while fe ff ff ff read as a signed
  // little-endian number gives -2 and the trailing "rest" is ignored.
  EXPECT_EQ(NotifyServiceOverPipe(kIM, 9, 1, 2, false, 2000), 1);
  EXPECT_EQ(NotifyServiceOverPipe(kIM, 9, 1, 2, true, 2000), 0);
  EXPECT_EQ(NotifyServiceOverPipe(kIM, 9, 1, 2, true, 2000), -2);
  server.Disconnect();  // a peer still waiting for a client gives up
  peer.join();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0], NoticeFrame(false, 9, 1, 2));
  EXPECT_EQ(received[2], NoticeFrame(true, 9, 1, 2));
}

TEST_F(ServiceCommandTest, WrappersAddressTheirServices) {
  TPipeServer server("TarnvekCalendar", 2000);
  std::vector<std::pair<int32_t, std::string>> seen;
  std::thread peer([&] {
    // Connects once for both commands, so the second wrapper call succeeds only over the pipe kept
    // from the first.
    ASSERT_TRUE(server.Connect());
    for (int i = 0; i < 2; ++i) {
      int32_t command = 0;
      std::string payload;
      ASSERT_TRUE(ReadCommand(server, command, payload));
      seen.emplace_back(command, payload);
      ASSERT_TRUE(server.WriteLenStr("ok" + std::to_string(i)));
    }
  });
  // Two groupware calls over one held connection.
  std::unique_ptr<TPipeClient> pipe;
  std::string reply;
  // Starts true, so that the successful call has to clear it.
  bool pipeError = true;
  ASSERT_TRUE(CallGroupWareCommandOnPipe(pipe, reply, "call", "a", "", "", "", "e", 2000, &pipeError));
  EXPECT_EQ(reply, "ok0");
  EXPECT_FALSE(pipeError);
  ASSERT_TRUE(CallGroupWareCommandOnPipe(pipe, reply, "next", "", "", "", "", "", 2000, &pipeError));
  EXPECT_EQ(reply, "ok1");
  peer.join();
  ASSERT_EQ(seen.size(), 2u);
  // "call" and "a" fill fields 0 and 1, three empty arguments follow, "e" lands in field 5, and
  // the last two fields stay empty.
  EXPECT_EQ(seen[0], std::make_pair(kGroupWareCommand, std::string("Y2FsbA==;YQ==;;;;ZQ==;;")));
  EXPECT_EQ(seen[1].second, "bmV4dA==;;;;;;;");

  // The IM service is not running: False, an empty reply and a pipe error.
  reply = "x";
  EXPECT_FALSE(CallIMCommand(reply, "q", "", "", "", "", 100, &pipeError));
  EXPECT_TRUE(reply.empty());
  EXPECT_TRUE(pipeError);
}

TEST_F(ServiceCommandTest, ControlCommandsInsideTheControlServiceNeverOpenAPipe) {
  FSettings->CurrentServiceType = kServiceControl;
  // The handler receives the same encoded payload that a pipe frame would carry, not the plain
  // arguments.
  SetControlCommandHandler([](const std::string& arguments, std::string& reply) { reply = "in:" + arguments; });
  TServiceCommandArgs args;
  args.A[0] = "x";
  std::string reply;
  EXPECT_TRUE(CallControlCommand(reply, args, 100, nullptr, true));
  EXPECT_EQ(reply, "in:eA==;;;;;;;");
  // Not in-process (and no control pipe here): the pipe is tried and fails.
  EXPECT_FALSE(CallControlCommand(reply, args, 100, nullptr, false));
  // Without a handler even the in-process call fails. Clearing it also keeps this lambda from
  // staying installed for later tests.
  SetControlCommandHandler(nullptr);
  EXPECT_FALSE(CallControlCommand(reply, args, 100, nullptr, true));
}

static_assert(std::is_abstract_v<TCommandDataStream>);

// Each operation of the stream reaches its pipe, with its own arguments.
TEST_F(ServiceCommandTest, PipeDataStreamCarriesEveryOperation) {
  TPipeServer server("TarnvekIM", 2000);
  std::string got, frame;
  std::thread peer([&] {
    ASSERT_TRUE(server.Connect());
    TPipeDataStream stream(server);
    // Asks for six bytes with the full-buffer flag, so it must span the pause between the two
    // three-byte writes.
    ASSERT_TRUE(stream.ReadStr(got, 6, true, nullptr));  // both writes, whole
    ASSERT_TRUE(stream.ReadLenStr(frame, nullptr));
    ASSERT_TRUE(stream.WriteLenStr("back", nullptr));
  });
  TPipeClient client("TarnvekIM", 2000);
  ASSERT_TRUE(client.Success);
  TPipeDataStream stream(client);
  EXPECT_TRUE(stream.IsAlive());
  uint32_t written = 0;
  // Preset to an error, so that piperrNone below shows the write really stored its result.
  TPipeError err = piperrUnknown;
  ASSERT_TRUE(stream.Write("abc", 3, written, &err));
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(err, piperrNone);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a full-buffer read waits for the rest
  ASSERT_TRUE(stream.Write("def", 3, written, nullptr));
  ASSERT_TRUE(stream.WriteLenStr("frame", nullptr));
  std::string reply;
  ASSERT_TRUE(stream.ReadLenStr(reply, nullptr));
  // The peer fills got and frame, so they may be compared only after the join.
  peer.join();
  EXPECT_EQ(got, "abcdef");
  EXPECT_EQ(frame, "frame");
  EXPECT_EQ(reply, "back");
  server.Disconnect();
  std::string none;
  EXPECT_FALSE(stream.ReadStr(none, 1, false, &err));  // the peer is gone
  EXPECT_EQ(err, piperrUnknown);
  EXPECT_FALSE(stream.IsAlive());
}

// Counts living entries through a reference, so the counter must outlive every entry. The
// overriding destructor lets the count drop when a list deletes the entry through its base type.
struct TCountedEntry : TSessionListEntry {
  explicit TCountedEntry(int& live) : Live(live) { ++Live; }
  ~TCountedEntry() override { --Live; }
  int& Live;
};

TEST(SessionListsTest, EmptyAtStartAndFreedWithTheirEntries) {
  int live = 0;
  // Finalizing first gives a known start whether or not the lists were already set up; until they
  // are initialized again, a lookup returns null.
  FinalizeServiceCommand();
  EXPECT_EQ(SessionLists(0), nullptr);
  InitializeServiceCommand();
  for (size_t kind = 0; kind < kSessionListCount; ++kind) {
    ASSERT_NE(SessionLists(kind), nullptr);
    EXPECT_TRUE(SessionLists(kind)->empty());
  }
  // The count itself is one past the last valid index and yields null rather than a list.
  EXPECT_EQ(SessionLists(kSessionListCount), nullptr);
  SessionLists(0)->push_back(std::make_unique<TCountedEntry>(live));
  SessionLists(32)->push_back(std::make_unique<TCountedEntry>(live));
  EXPECT_EQ(live, 2);
  // Must free the entries along with the lists: live falls from 2 to 0 while the counter is still
  // in scope.
  FinalizeServiceCommand();
  EXPECT_EQ(live, 0);
  InitializeServiceCommand();  // as the unit table left it
}

TEST_F(ServiceCommandTest, OwnServiceUsesTheHandlerAndNoPipe) {
  FSettings->CurrentServiceType = kIM;
  std::string seen, reply;
  TServiceCommandArgs args;
  args.A[1] = "b";
  // No server runs here, so success can only come from the handler. The holder and the error
  // pointer may both be null.
  ASSERT_TRUE(CallServiceCommand(kIM, 4111, reply, args, nullptr, 100, nullptr, true,
                                 [&](const std::string& a, std::string& r) {
                                   seen = a;
                                   r = "done";
                                 }));
  EXPECT_EQ(seen, ";Yg==;;;;;;");  // normal payload even when raw was asked
  EXPECT_EQ(reply, "done");
}

}  // namespace
}  // namespace gs
