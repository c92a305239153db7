/*
 * Drives the groupware sessions' meeting functions end to end: the access check on ids, then one
 * meeting's life from creation to deletion. Each test switches meetings on in the global server
 * record and publishes it, since the sessions work from published settings. The second test acts
 * through an organizer, a stranger and a super user, and reads refusals from MeetingErrorCode.
 */
#include <gtest/gtest.h>

#include "db/StructureUnit.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWMeetings.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"
#include "mime/MimeUnitText.h"
#include "voip/tests/MeetingFixture.h"

namespace gs {
namespace {

// The groupware sessions' meeting check splits ids with the meeting
// service's own rule once the telephony units are up.
TEST(GWMeetingCallsTest, SessionsCheckMeetingIdsThroughTheMeetingService) {
  // The whole record is copied because it is global; the checks below are EXPECTs, so a failure
  // still reaches the restore and the second publish.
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

// The groupware creates, changes, describes and deletes meetings of the
// conference list through the meeting service.
class GWMeetingCallsStore : public test::MeetingTest {
protected:
  void SetUp() override {
    test::MeetingTest::SetUp();
    MailServer().Set(TMailServer::MeetingEnabled, true);
    PublishGroupwareSessionsSettings(MailServer());
  }
  // Sessions go first, while the base fixture is still up; publishing comes last so that it takes
  // the record as the base leaves it.
  void TearDown() override {
    for (TGWSessionRef& s : FMade) GetSessionObject(s->SessionID, true, true);
    test::MeetingTest::TearDown();
    PublishGroupwareSessionsSettings(MailServer());
  }
  TGWSessionRef Session(const std::string& Email, bool Super) {
    TGWSessionRef s = NewSessionObject();
    s->Email = Email;
    s->MeetingAllowed = true;
    s->Super = Super;
    FMade.push_back(s);
    return s;
  }
  std::vector<TGWSessionRef> FMade;
};

TEST_F(GWMeetingCallsStore, MeetingsOfTheConferenceList) {
  TGWSessionRef ann = Session("ann@example.com", false), bob = Session("bob@example.com", false),
                admin = Session("admin@example.com", true);
  const std::string made =
      AddMeeting(ann->SessionID, "type=conference&organizer=ann%40example.com&summary=Plans", "", "");
  ASSERT_FALSE(made.empty()) << MeetingErrorCode;
  std::string id = URLParamValue("id", made, '&', false, std::string(), false);
  std::string remote;
  // SplitId edits id in place and puts any host part in remote, which stays empty for a meeting
  // made here.
  TMeetingItem::SplitId(id, remote);
  ASSERT_TRUE(IsValidMeetingId(id)) << made;
  EXPECT_EQ(remote, "");
  EXPECT_NE(ListText().find("Plans"), std::string::npos);

  // Passing an existing id turns AddMeeting into a change, which bob is refused: the result is
  // empty and the code says why.
  EXPECT_EQ(AddMeeting(bob->SessionID, "type=conference&summary=Mine", id, ""), "");
  EXPECT_EQ(MeetingErrorCode, kMeetingErrOnlyOrganizer);
  EXPECT_FALSE(AddMeeting(ann->SessionID, "type=conference&organizer=ann%40example.com&summary=Later", id, "")
                   .empty());
  EXPECT_NE(ListText().find("Later"), std::string::npos);
  const std::string info = GetMeetingInfo(*ann.Get(), "ann@example.com", id, "0", "");
  EXPECT_EQ(URLParamValue("summary", info, '&', false, std::string(), false), "Later") << info;

  EXPECT_FALSE(DeleteMeeting(bob->SessionID, id));
  EXPECT_EQ(MeetingErrorCode, kMeetingErrNotOrganizer);
  // The admin is not the organizer either; the Super flag is what sets this call apart from bob's.
  EXPECT_TRUE(DeleteMeeting(admin->SessionID, id));
  EXPECT_EQ(ListText().find("Later"), std::string::npos);
  EXPECT_EQ(GetMeetingInfo(*ann.Get(), "ann@example.com", id, "0", ""), "");
  EXPECT_EQ(MeetingErrorCode, kMeetingErrNotFound);
}

}  // namespace
}  // namespace gs
