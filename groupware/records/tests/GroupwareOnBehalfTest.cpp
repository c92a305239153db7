// Work on behalf of users against the scripted groupware service on the
// command pipe's socket: the command sequences, a refusal at each step, the
// meeting-recording notice, and the session the SMTP engine gets through its
// interface once the units have started.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "groupware/records/GroupwareOnBehalf.h"
#include "groupware/records/tests/RecordsTestSupport.h"
#include "smtp/SMTPUnitServices.h"
#include "smtp/tests/GroupwareStandIn.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using test::TGroupwareStandIn;
using TScript = std::map<std::string, TGroupwareStandIn::TScript>;

TGroupwareStandIn::TScript Fixed(const std::string& reply) {
  return [reply](const std::vector<std::string>&) { return reply; };
}

class OnBehalfTest : public ::testing::Test {
protected:
  void SetUp() override {
    MailServer().Set(TMailServer::GroupwareAdminUser, "gwadmin");
    MailServer().Set(TMailServer::GroupwareAdminPassword, "admin-secret");
    MailServer().Set(TMailServer::GroupwareServiceToken, "svc-token");
    Settings.GroupwareTimeout = 2000;
    Scoped.Publish(Settings);
  }
  // A groupware that lets the administrator in, switches to anyone but the
  // empty address and opens any group.
  static TScript Script() {
    return {
        {"LoginUser", Fixed("S1")},
        {"SubstituteUser",
         [](const std::vector<std::string>& a) { return a[2].empty() ? std::string("0") : std::string("1"); }},
        {"OpenGroup", Fixed("G1")},
        {"FinishMeetingRecording", Fixed("result=1")},
        {"LogoutUser", Fixed("1")},
    };
  }

  test::TempDir Dir;
  test::TGroupwarePipeRoute Route{Dir / "run"};
  TGroupwareRecordsSettings Settings;
  test::TScopedRecordsSettings Scoped{Settings};
};

TEST_F(OnBehalfTest, SessionsAsAUserOpenTheAskedGroup) {
  const struct {
    const char* Name;
    std::function<bool(std::string&, std::string&)> Open;
    std::string OpenGroupCall;
  } cases[] = {
      {"a named group",
       [](std::string& s, std::string& g) { return OpenGroupwareGroupAs("bob@example.org", s, g, "Team"); },
       "OpenGroup S1|Team"},
      {"the default group", [](std::string& s, std::string& g) { return OpenGroupwareSessionAs("bob@example.org", s, g); },
       "OpenGroup S1"},
      {"all groups", [](std::string& s, std::string& g) { return OpenAllGroupsAs("bob@example.org", s, g); },
       "OpenGroup S1|*"},
      // The SMTP engine's slot is served at the units' start-up.
      {"the SMTP engine's session",
       [](std::string& s, std::string& g) { return SMTPGroupware().OpenGroupwareSession("bob@example.org", s, g); },
       "OpenGroup S1|*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TGroupwareStandIn groupware(Script());
    std::string session, groupSession;
    EXPECT_TRUE(c.Open(session, groupSession));
    EXPECT_EQ(session, "S1");
    EXPECT_EQ(groupSession, "G1");
    // The caller owns the session: nothing logs it out here.
    EXPECT_EQ(groupware.Calls(), (std::vector<std::string>{"LoginUser gwadmin|svc-token",
                                                           "SubstituteUser S1|bob@example.org", c.OpenGroupCall}));
  }
}

TEST_F(OnBehalfTest, ARefusalAtAnyStepLeavesNothingOpen) {
  const struct {
    const char* Name;
    const char* Command;
    std::string Reply;
    std::vector<std::string> Calls;
  } cases[] = {
      {"login refused", "LoginUser", "", {"LoginUser gwadmin|svc-token"}},
      {"switch refused", "SubstituteUser", "0",
       {"LoginUser gwadmin|svc-token", "SubstituteUser S1|bob@example.org", "LogoutUser S1"}},
      // No answer is no switch: the work never goes on as the administrator.
      {"switch unanswered", "SubstituteUser", "",
       {"LoginUser gwadmin|svc-token", "SubstituteUser S1|bob@example.org", "LogoutUser S1"}},
      {"group refused", "OpenGroup", "",
       {"LoginUser gwadmin|svc-token", "SubstituteUser S1|bob@example.org", "OpenGroup S1|*", "LogoutUser S1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TScript script = Script();
    script[c.Command] = Fixed(c.Reply);
    TGroupwareStandIn groupware(script);
    std::string session = "old", groupSession = "old";
    EXPECT_FALSE(OpenAllGroupsAs("bob@example.org", session, groupSession));
    EXPECT_EQ(session, "");
    EXPECT_EQ(groupSession, "");
    EXPECT_EQ(groupware.Calls(), c.Calls);
  }
}

TEST_F(OnBehalfTest, NoGroupwareNoSession) {
  // Nobody listens on the pipe.
  std::string session, groupSession;
  EXPECT_FALSE(OpenGroupwareSessionAs("bob@example.org", session, groupSession));
  EXPECT_EQ(session, "");
}

// The shared login rule: without a token the password comes from the
// administrator's private secrets file, and never the record's password.
TEST_F(OnBehalfTest, LoginWithThePasswordOfTheSecretsFile) {
  const std::string secrets = Dir / "gw.secret";
  std::ofstream(secrets, std::ios::binary) << "pw-from-file\n";
  ASSERT_EQ(chmod(secrets.c_str(), 0600), 0);
  MailServer().Set(TMailServer::GroupwareServiceToken, "");
  MailServer().Set(TMailServer::GroupwareSecretsFile, secrets);
  Scoped.Publish(Settings);
  TGroupwareStandIn groupware(Script());
  std::string session, groupSession;
  EXPECT_TRUE(OpenGroupwareSessionAs("bob@example.org", session, groupSession));
  ASSERT_FALSE(groupware.Calls().empty());
  EXPECT_EQ(groupware.Calls()[0], "LoginUser gwadmin|pw-from-file");

  // Readable by others: refused, and nothing goes over the pipe.
  ASSERT_EQ(chmod(secrets.c_str(), 0644), 0);
  TGroupwareStandIn refused(Script());
  EXPECT_FALSE(OpenGroupwareSessionAs("bob@example.org", session, groupSession));
  EXPECT_TRUE(refused.Calls().empty());
}

TEST_F(OnBehalfTest, MeetingRecordingFinishedAsItsOrganizer) {
  const struct {
    const char* Name;
    std::string Data;
    bool LoginRefused;
    std::string Result;
    std::vector<std::string> Calls;
  } cases[] = {
      {"organizer and event", "evn_id=ev%201&organizer=ann%40example.org", false, "result=1",
       {"LoginUser gwadmin|svc-token", "SubstituteUser S1|ann@example.org",
        "FinishMeetingRecording S1|rec-7|ev 1|/rec/a.mp3", "LogoutUser S1"}},
      // Without "organizer" the empty address is asked for, and refused here.
      {"no organizer", "evn_id=ev1", false, "result=0",
       {"LoginUser gwadmin|svc-token", "SubstituteUser S1", "LogoutUser S1"}},
      {"login refused", "organizer=ann%40example.org", true, "result=0", {"LoginUser gwadmin|svc-token"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TScript script = Script();
    if (c.LoginRefused) script["LoginUser"] = Fixed("");
    TGroupwareStandIn groupware(script);
    std::string result = "stale";
    EXPECT_EQ(NotifyMeetingRecordingFinished(result, "rec-7", c.Data, "/rec/a.mp3"), c.Result);
    EXPECT_EQ(result, c.Result);
    EXPECT_EQ(groupware.Calls(), c.Calls);
  }
}

}  // namespace
}  // namespace gs
