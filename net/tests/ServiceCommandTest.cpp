#include "net/ServiceCommand.h"

#include <gtest/gtest.h>

#include <thread>

#include "Components/Lib/RuntimeHooks.h"
#include "platform/RuntimeFolder.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

constexpr uint8_t kIM = 3;
std::string Names(uint8_t service, bool, bool) { return service == kIM ? "TarnvekIM" : ""; }

TEST(ServiceCommandFrameTest, NormalAndRawFrames) {
  TServiceCommandArgs args;
  args.A[0] = "x";
  EXPECT_EQ(ServiceCommandPayload(args), "eA==;;;;;;;");
  EXPECT_EQ(ServiceCommandFrame(4112, args, false), std::string("\x10\x10\0\0\x0f\0\0\0", 8) + "eA==;;;;;;;");
  args.A[0] = "raw;text";
  args.A[1] = "ignored";
  EXPECT_EQ(ServiceCommandFrame(4130, args, true), std::string("\x22\x10\0\0\x0c\0\0\0", 8) + "raw;text");
}

class ServiceCommandTest : public ::testing::Test {
protected:
  void SetUp() override {
    FOld = RuntimeFolder();
    SetRuntimeFolder(FTemp.Path());
    RuntimeHooks().ServiceTypeName = Names;
  }
  void TearDown() override {
    ResetRuntimeHooks();
    SetRuntimeValues(TRuntimeValues());
    SetRuntimeFolder(FOld);
  }
  test::TempDir FTemp;
  std::string FOld;
};

TEST_F(ServiceCommandTest, OverThePipeWithAHolderAndToAStoppedService) {
  std::string reply;
  bool pipeError = false;
  TServiceCommandArgs args;
  args.A[0] = "who";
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
      const uint32_t len = static_cast<unsigned char>(head[4]) | (static_cast<unsigned char>(head[5]) << 8);
      ASSERT_TRUE(server.ReadStr(body, len - 4, true));
      ASSERT_TRUE(server.WriteLenStr("re:" + body));
    }
  });
  std::unique_ptr<TPipeClient> holder;
  ASSERT_TRUE(CallServiceCommand(kIM, 4111, reply, args, &holder, 2000, &pipeError, false, nullptr));
  EXPECT_FALSE(pipeError);
  EXPECT_EQ(reply, "re:d2hv;;;;;;;");
  ASSERT_NE(holder, nullptr);
  EXPECT_TRUE(CallServiceCommand(kIM, 4130, reply, args, &holder, 2000, &pipeError, true, nullptr));
  EXPECT_EQ(reply, "re:who");
  answer.join();
}

TEST_F(ServiceCommandTest, OwnServiceUsesTheHandlerAndNoPipe) {
  TRuntimeValues values;
  values.CurrentServiceType = kIM;
  SetRuntimeValues(values);
  std::string seen, reply;
  TServiceCommandArgs args;
  args.A[1] = "b";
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
