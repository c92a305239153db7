#include <gtest/gtest.h>

#include "db/StructureUnit.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"

namespace gs {
namespace {

// The groupware sessions' meeting check splits ids with the meeting
// service's own rule once the telephony units are up.
TEST(GWMeetingCallsTest, SessionsCheckMeetingIdsThroughTheMeetingService) {
  const TMailServer saved = MailServer();
  MailServer().Set(TMailServer::MeetingEnabled, true);
  PublishGroupwareSessionsSettings(MailServer());
  int32_t code = 0;
  EXPECT_TRUE(CheckMeetingAccess(" 123456789 ", code, 0));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(CheckMeetingAccess("123456789@meet.remote.example", code, 0));
  EXPECT_EQ(code, kMeetingAccessRemote);
  MailServer() = saved;
  PublishGroupwareSessionsSettings(MailServer());
}

}  // namespace
}  // namespace gs
