// Calendar invitations answered by resources and group chats, against a
// scripted groupware service on the command pipe's socket that answers from
// canned texts and records every command it got; the free/busy XML reader
// and the folder list reader on their own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "Components/Lib/Base64.h"
#include "config/ServerLocalization.h"
#include "net/PipeObjs.h"
#include "net/ServiceCommand.h"
#include "platform/RuntimeFolder.h"
#include "smtp/tests/GroupwareStandIn.h"
#include "smtp/tests/SMTPDeliveryFixture.h"
#include "versit/VersitUnitCalendar.h"

namespace gs {
namespace {

using test::MakeAccount;
using test::TGroupwareStandIn;

// The sender check of content security, answered as told.
class TVerifyingSecurity final : public ISMTPContentSecurity {
public:
  // The connection is ignored: a test decides the answer through Verified, whatever sender the
  // message names.
  bool IsSenderVerified(TSMTPConnection&) override { return Verified; }
  // False by default, so an invitation without a login comes from an unverified sender unless the
  // test says otherwise.
  bool Verified = false;
};

// Two rows would mislead a careless reader: f-contacts is a default folder but of type C, and
// f-old has type E but is not the default. Type and default mark must both match to arrive at
// f-events.
constexpr char kFolders[] =
    "Fdr_id&FdrType&Fdr_Default\r\n"
    "f-contacts&C&1\r\n"
    "f-old&E&0\r\n"
    "f-events&E&1\r\n";
// Longer than four characters, so it counts as a reply worth sending. Tests compare it byte for
// byte with the calendar of the SEND_ITIP call.
constexpr char kITIPReply[] = "BEGIN:VCALENDAR\r\nMETHOD:REPLY\r\nEND:VCALENDAR\r\n";

// Values go in unescaped, so pass text without XML markup. An empty list still gives a complete
// document with an empty VFREEBUSY block, which is not the same as no answer at all.
std::string FreeBusyXML(const std::vector<std::pair<std::string, std::string>>& periods) {
  std::string xml = "<VCALENDAR><VFREEBUSY>";
  for (const auto& [uid, value] : periods) xml += "<FREEBUSY X-SERVER-UID=\"" + uid + "\">" + value + "</FREEBUSY>";
  return xml + "</VFREEBUSY></VCALENDAR>";
}

// The booked event's own period: 2027-01-15 09:00 to 10:00 UTC.
const std::pair<std::string, std::string> kOwnPeriod{"uid-new", "20270115T090000Z/20270115T100000Z"};

class InvitationTest : public test::TDeliveryTest {
protected:
  // The base class goes first because the directory, the settings and the configuration folder
  // used below come from it. A test that changes Settings afterwards calls Apply() again, as is
  // done here.
  void SetUp() override {
    TDeliveryTest::SetUp();
    FRoute = std::make_unique<test::TGroupwarePipeRoute>(Dir / "run");
    // LoginUser is expected to carry this token. The administrator password set below is a
    // different text, so a test can tell which of the two went over the pipe.
    Settings.GroupwareServiceToken = "svc-token";
    Settings.GroupwareTimeout = 2000;
    Apply();
    MailServer().Set(TMailServer::GroupwareAdminUser, "gwadmin");
    MailServer().Set(TMailServer::GroupwareAdminPassword, "admin-secret");
    // The second address is in mixed case while the invitations use lower case, so the
    // listed-organizer tests also depend on a match that ignores case. The temporary stream closes
    // at the end of the statement, which puts the file on disk before a handler reads it.
    std::ofstream(ConfigFolder + "room-organizers.txt", std::ios::binary) << "carl@example.org\r\nAnn@Example.org\r\n";
    Room = MakeAccount(aaResource, "room@example.org");
    Room.Set(ResourceFields::ResourceOrganizersFile, std::string("room-organizers.txt"));
    // Managers are separated by semicolons. The manager test uses the second one, so reading just
    // the first entry would not be enough.
    Room.Set(ResourceFields::ResourceManagers, std::string("boss@example.org;dave@example.org"));
  }
  // Reverse order of SetUp: the route lives below the test directory and goes before the base
  // class cleans up.
  void TearDown() override {
    FRoute.reset();
    TDeliveryTest::TearDown();
  }

  // A groupware that knows the room's events folder, stores a request under
  // "uid-new" and has an iTIP reply for every final answer.
  std::map<std::string, TGroupwareStandIn::TScript> Script() {
    auto fixed = [](std::string reply) { return [reply](const std::vector<std::string>&) { return reply; }; };
    return {
        {"LoginUser", fixed("S1")},
        {"SubstituteUser", fixed("1")},
        {"OpenGroup", fixed("G1")},
        {"GetFolderList", fixed(kFolders)},
        {"OpenFolder", fixed("F1")},
        {"ProcessvCalendar",
         [](const std::vector<std::string>& a) {
           // a[4] is the parameter text, and it alone tells the three uses of ProcessvCalendar
           // apart: booking, sending, and otherwise the final answer. All branches build a
           // std::string because the lambda's return type is deduced and must be the same in each.
           if (a[4].find("ReturnUID") != std::string::npos) return std::string("uid-new");
           if (a[4].rfind("SEND_ITIP", 0) == 0) return std::string("1");
           return std::string(kITIPReply);
         }},
        {"GetGroupVFreeBusy", [this](const std::vector<std::string>&) { return FreeBusy; }},
        {"LogoutUser", fixed("1")},
    };
  }

  // A message with a text part and the calendar, from the envelope sender
  // From; Auth logs the sender in as that address.
  TSMTPConnection Invitation(const std::string& method, const std::string& organizer, const std::string& from,
                             bool auth, const std::string& extra = std::string()) {
    // Kept in the member so that tests can compare the received bytes. The extra text lands among
    // the event's properties, ahead of the alarm, so it must consist of whole lines ending in
    // CRLF. An empty method leaves a bare "METHOD:" line.
    Calendar = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:" + method +
               "\r\nBEGIN:VEVENT\r\nUID:ev-1\r\nORGANIZER;CN=Organizer:mailto:" + organizer +
               "\r\nDTSTART:20270115T090000Z\r\nDTEND:20270115T100000Z\r\nSUMMARY:Planning\r\n" + extra +
               "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nDESCRIPTION:soon\r\nEND:VALARM\r\n"
               "END:VEVENT\r\nEND:VCALENDAR\r\n";
    // The envelope recipient is the room even in the group chat tests; those pass the group's
    // address to the handler themselves.
    TSMTPConnection c = Message("<" + from + ">", {"<room@example.org>"});
    // The closing boundary follows the calendar directly, so the calendar's last CRLF belongs to
    // the boundary. A reader of the part therefore gets two characters less than Calendar holds.
    c.FileName = WriteFile("invite.eml", "From: " + from +
                                             "\r\nTo: room@example.org\r\nSubject: Planning\r\nMIME-Version: 1.0\r\n"
                                             "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                                             "--b1\r\nContent-Type: text/plain\r\n\r\nPlease come.\r\n"
                                             "--b1\r\nContent-Type: text/calendar; method=" +
                                             method + "; charset=UTF-8\r\n\r\n" + Calendar + "--b1--\r\n");
    // Without a login the connection stays as Message() made it, and the sender can then be
    // vouched for only by Verifier.
    if (auth) {
      c.Auth = true;
      c.LocalUserEmail = from;
    }
    return c;
  }

  // The parameters of the final ProcessvCalendar (the one that is neither
  // the tentative booking nor the sending).
  static std::string FinalParameters(const std::vector<std::string>& calls) {
    // The sending has the same prefix and is not filtered out; it is passed over because it comes
    // after the final call and the first match wins. In an accepted request the booking is skipped
    // for its ReturnUID and the next match yields "REPLY=ACCEPTED&DontUpdateMaster=1". Calls on
    // the group session G1 do not match at all.
    for (const std::string& call : calls)
      if (call.rfind("ProcessvCalendar F1||<cal>|", 0) == 0 && call.find("ReturnUID") == std::string::npos)
        return call.substr(call.rfind('|') + 1);
    // Distinct from an empty string, so a final call that was never made cannot be taken for one
    // without parameters.
    return "(none)";
  }

  // Reads today's error log back from disk. The buffers are flushed first, as lines still in
  // memory would be missed. If the file does not exist the stream fails to open and the result is
  // empty.
  std::vector<std::string> ErrorLog() {
    FlushLogBuffers();
    std::string stem;
    LogFileStem(ltError, stem, 1, false, false);
    std::ifstream in(DailyLogFileName(stem, std::floor(NowLocal())), std::ios::binary);
    std::vector<std::string> lines;
    // getline removes just the line feed, so a line may still end in a carriage return; callers
    // search within lines instead of comparing whole ones.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool ErrorLogged(const std::string& text) {
    for (const std::string& line : ErrorLog())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // Tests that vary a setting per case change a copy, so one case does not leak into the next.
  // Changing the member itself lasts for one test, as each test gets a new fixture.
  TUserSetting Room;
  // Overwritten by each Invitation() call: it holds the calendar of the latest message.
  std::string Calendar;
  std::string FreeBusy = FreeBusyXML({kOwnPeriod});
  TVerifyingSecurity Verifier;
  // Declared after Verifier, hence constructed later and destroyed earlier than the object it
  // points to. Keep this order.
  test::TServed<ISMTPContentSecurity> ServedVerifier{SetSMTPContentSecurity, &Verifier};

private:
  // A pointer, because the route needs the directory that the base SetUp provides and has to be
  // gone before the base TearDown.
  std::unique_ptr<test::TGroupwarePipeRoute> FRoute;
};

// Follows a full booking. The request is first stored tentatively, which returns "uid-new"; with
// that UID the event's own entry can be told from other busy time in the free/busy answer. After
// that come the final answer, the sending of the reply and the logout.
TEST_F(InvitationTest, ListedOrganizerBooksAFreeResource) {
  TGroupwareStandIn groupware(Script());
  TSMTPConnection c = Invitation("REQUEST", "ann@example.org", "ann@example.org", true);
  EXPECT_TRUE(HandleResource(c, Room, "<room@example.org>"));
  // Julian days 2461421 and 2461786: the event's day and a year later.
  EXPECT_EQ(groupware.Calls(), (std::vector<std::string>{
                                   "LoginUser gwadmin|svc-token",
                                   "SubstituteUser S1|room@example.org",
                                   "OpenGroup S1|*",
                                   "GetFolderList G1",
                                   "OpenFolder G1|f-events",
                                   "ProcessvCalendar F1||<cal>|REPLY=ACCEPTED&ReturnUID=1&DontUpdateMaster=1",
                                   "GetGroupVFreeBusy F1|2461421-2461786||XML;FBUID",
                                   "ProcessvCalendar F1||<cal>|REPLY=ACCEPTED&DontUpdateMaster=1",
                                   "ProcessvCalendar F1||<cal>|SEND_ITIP",
                                   "LogoutUser S1",
                               }));
  // The tentative booking stores the request as received; the answer goes
  // without its alarms but with the same event; then the groupware's reply
  // is sent.
  const std::vector<std::string> calendars = groupware.Calendars();
  // Fatal on mismatch, since the lines below index the three calendars.
  ASSERT_EQ(calendars.size(), 3u);
  // The CRLF is put back for the comparison because it went with the MIME boundary.
  EXPECT_EQ(calendars[0] + "\r\n", Calendar);
  TvCalendar sent, received;
  ASSERT_TRUE(sent.SetVersit(calendars[1]));
  ASSERT_TRUE(received.SetVersit(Calendar));
  // Guards the dereferences that follow.
  ASSERT_NE(sent.Object0(), nullptr);
  EXPECT_EQ(sent.Data.Method, "REQUEST");
  EXPECT_EQ(sent.Object0()->UID, "ev-1");
  EXPECT_TRUE(sent.Object0()->Alarms.empty());
  // The control for the check above: the parser does see the alarm in the original, so its absence
  // in the sent calendar means it was taken out and not merely overlooked.
  EXPECT_EQ(received.Object0()->Alarms.size(), 1u);
  EXPECT_DOUBLE_EQ(sent.Object0()->DTStart, received.Object0()->DTStart);
  EXPECT_DOUBLE_EQ(sent.Object0()->DTEnd, received.Object0()->DTEnd);
  // What is sent is the text the final ProcessvCalendar returned, unchanged.
  EXPECT_EQ(calendars[2], kITIPReply);
  // The administrator's password never goes over the pipe.
  for (const std::string& call : groupware.Calls()) EXPECT_EQ(call.find("admin-secret"), std::string::npos);
}

TEST_F(InvitationTest, WhoMayBookAndWhyARequestIsDeclined) {
  // Extra holds additional event lines and Parameters the expected final answer. AsksFreeBusy is
  // false for each declined case here: these refusals are settled before the busy time is asked
  // for.
  struct TCase {
    const char* Name;
    std::string Organizer, Sender;
    bool Auth, Verified;
    uint8_t Mode;
    bool Unavailable;
    std::string Extra;
    std::string Parameters;
    bool AsksFreeBusy;
  } cases[] = {
      {"listed in the organizer file", "ann@example.org", "ann@example.org", true, false, 0, false, "",
       "REPLY=ACCEPTED&DontUpdateMaster=1", true},
      {"a manager", "dave@example.org", "dave@example.org", true, false, 0, false, "",
       "REPLY=ACCEPTED&DontUpdateMaster=1", true},
      {"verified envelope sender", "carl@example.org", "carl@example.org", false, true, 0, false, "",
       "REPLY=ACCEPTED&DontUpdateMaster=1", true},
      {"unlisted organizer", "eve@remote.net", "eve@remote.net", true, false, 0, false, "",
       "REPLY=DECLINED&FullDecline=1&DontUpdateMaster=1", false},
      // A listed organizer the server cannot vouch for is anyone.
      {"listed but unverified sender", "ann@example.org", "ann@example.org", false, false, 0, false, "",
       "REPLY=DECLINED&FullDecline=1&DontUpdateMaster=1", false},
      {"listed organizer, other sender", "ann@example.org", "eve@example.org", true, false, 0, false, "",
       "REPLY=DECLINED&FullDecline=1&DontUpdateMaster=1", false},
      {"groupware without sharing", "ann@example.org", "ann@example.org", true, false, 2, false, "",
       "REPLY=DECLINED&FullDecline=1&DontUpdateMaster=1", false},
      {"unavailable", "ann@example.org", "ann@example.org", true, false, 0, true, "",
       "REPLY=DECLINED&DeclineReason=resource-unavailable&FullDecline=1&DontUpdateMaster=1", false},
      {"transparent", "ann@example.org", "ann@example.org", true, false, 0, false, "TRANSP:TRANSPARENT\r\n",
       "REPLY=DECLINED&DeclineReason=resource-transparent&FullDecline=1&DontUpdateMaster=1", false},
      {"published", "ann@example.org", "ann@example.org", true, false, 0, false, "",
       "REPLY=ACCEPTED&DontUpdateMaster=1", true},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    // Mode 2 still logs in and answers, but with a decline. Mode 1, used in other tests, makes no
    // call at all.
    Settings.GroupwareMode = t.Mode;
    Apply();
    // Set again for each case, as Verifier is shared by the whole loop.
    Verifier.Verified = t.Verified;
    TUserSetting room = Room;
    room.Set(ResourceFields::ResourceUnavailable, t.Unavailable);
    // Created inside the loop, so each case starts with an empty record of calls.
    TGroupwareStandIn groupware(Script());
    // The case name is not just a label here: the one called "published" switches the method to
    // PUBLISH. Renaming that row would silently turn it into a second REQUEST.
    TSMTPConnection c = Invitation(std::string(t.Name) == "published" ? "PUBLISH" : "REQUEST", t.Organizer,
                                   t.Sender, t.Auth, t.Extra);
    // True for declined requests as well: the result tells that an answer went out, not that the
    // room was booked.
    EXPECT_TRUE(HandleResource(c, room, "<room@example.org>"));
    const std::vector<std::string> calls = groupware.Calls();
    EXPECT_EQ(FinalParameters(calls), t.Parameters);
    const bool askedFreeBusy =
        std::any_of(calls.begin(), calls.end(), [](const std::string& s) { return s.rfind("GetGroupVFreeBusy", 0) == 0; });
    EXPECT_EQ(askedFreeBusy, t.AsksFreeBusy);
    // A decline must close the session just as an acceptance does.
    EXPECT_EQ(calls.back(), "LogoutUser S1");
  }
}

TEST_F(InvitationTest, CollisionsWithOtherBusyTime) {
  // Measured against the event at 09:00 to 10:00: uid-a shares its second half hour, uid-d its
  // first quarter, while uid-b ends and uid-c starts exactly on its edges. uid-e and uid-f overlap
  // each other from 09:30 to 10:00 on the following day and do not touch the event.
  const std::pair<std::string, std::string> overlapping{"uid-a", "20270115T093000Z/20270115T103000Z"},
      before{"uid-b", "20270115T080000Z/20270115T090000Z"}, after{"uid-c", "20270115T100000Z/20270115T110000Z"},
      wider{"uid-d", "20270115T084500Z/20270115T091500Z"}, elsewhere{"uid-e", "20270116T090000Z/20270116T100000Z"},
      elsewhere2{"uid-f", "20270116T093000Z/20270116T103000Z"};
  struct TCase {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Periods;
    bool AllowConflicts;
    // Without the common "&DontUpdateMaster=1", which the check below appends. The %3B in a reason
    // is an encoded semicolon between the reason and the colliding period.
    std::string Parameters;
  } cases[] = {
      {"overlap", {kOwnPeriod, overlapping},
       false, "REPLY=DECLINED&DeclineReason=resource-collision%3B20270115T093000Z/20270115T103000Z&FullDecline=1"},
      // The first pair in list order: the outer period before the event's.
      {"first colliding period", {wider, kOwnPeriod, overlapping},
       false, "REPLY=DECLINED&DeclineReason=resource-collision%3B20270115T084500Z/20270115T091500Z&FullDecline=1"},
      {"touching periods", {before, kOwnPeriod, after}, false, "REPLY=ACCEPTED"},
      {"others colliding among themselves", {elsewhere, kOwnPeriod, elsewhere2}, false, "REPLY=ACCEPTED"},
      {"conflicts allowed", {kOwnPeriod, overlapping}, true, "REPLY=ACCEPTED"},
      {"no free/busy answer", {}, false, "REPLY=ACCEPTED"},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    // No periods stands for an empty answer, not for an empty XML document. The request is then
    // accepted: missing busy time does not count as a collision.
    FreeBusy = t.Periods.empty() ? std::string() : FreeBusyXML(t.Periods);
    TUserSetting room = Room;
    room.Set(ResourceFields::ResourceAllowConflicts, t.AllowConflicts);
    TGroupwareStandIn groupware(Script());
    TSMTPConnection c = Invitation("REQUEST", "ann@example.org", "ann@example.org", true);
    EXPECT_TRUE(HandleResource(c, room, "<room@example.org>"));
    EXPECT_EQ(FinalParameters(groupware.Calls()), t.Parameters + "&DontUpdateMaster=1");
  }
}

TEST_F(InvitationTest, OtherMethodsPassWithoutAnswerParameters) {
  // Makes the sending carry the manager list; without it the command is a bare SEND_ITIP, as in
  // the booking test.
  Room.Set(ResourceFields::ResourceNotificationToManager, true);
  {
    TGroupwareStandIn groupware(Script());
    TSMTPConnection c = Invitation("CANCEL", "ann@example.org", "ann@example.org", true);
    EXPECT_TRUE(HandleResource(c, Room, "<room@example.org>"));
    const std::vector<std::string> calls = groupware.Calls();
    // The leading "&" is expected: the part that would hold REPLY= is empty for a cancellation,
    // and the fixed parameter is appended to it.
    EXPECT_EQ(FinalParameters(calls), "&DontUpdateMaster=1");
    // The reply goes to the organizer, a copy to the managers.
    EXPECT_EQ(calls[calls.size() - 2], "ProcessvCalendar F1||<cal>|SEND_ITIP=boss@example.org;dave@example.org");
  }
  {
    // A cancellation from a sender the server cannot vouch for as the
    // organizer frees nothing.
    TGroupwareStandIn groupware(Script());
    // The sender is logged in, but as somebody other than the organizer. A REQUEST in that
    // position is answered with a decline; a CANCEL gets no answer.
    TSMTPConnection c = Invitation("CANCEL", "ann@example.org", "eve@remote.net", true);
    EXPECT_FALSE(HandleResource(c, Room, "<room@example.org>"));
    EXPECT_EQ(FinalParameters(groupware.Calls()), "(none)");
    EXPECT_EQ(groupware.Calls().back(), "LogoutUser S1");
  }
  {
    // A reply of four characters or fewer: nothing to send.
    auto script = Script();
    // Exactly four characters, the longest reply that still counts as none. This replaces the
    // whole ProcessvCalendar entry.
    script["ProcessvCalendar"] = [](const std::vector<std::string>&) { return std::string("OK:1"); };
    TGroupwareStandIn groupware(script);
    TSMTPConnection c = Invitation("CANCEL", "ann@example.org", "ann@example.org", true);
    // The cancellation was passed on, yet the result is false because no reply went out.
    EXPECT_FALSE(HandleResource(c, Room, "<room@example.org>"));
    const std::vector<std::string> calls = groupware.Calls();
    EXPECT_EQ(FinalParameters(calls), "&DontUpdateMaster=1");
    // With no sending, the call before the logout is the final ProcessvCalendar itself.
    EXPECT_EQ(calls[calls.size() - 2].find("SEND_ITIP"), std::string::npos);
  }
}

TEST_F(InvitationTest, NothingToAnswerOrNoWhereToBook) {
  {
    // No calendar part, or one without a method: the groupware is not asked.
    TGroupwareStandIn groupware(Script());
    TSMTPConnection plain = Message("<ann@example.org>", {"<room@example.org>"});
    EXPECT_FALSE(HandleResource(plain, Room, "<room@example.org>"));
    // The empty method gives "METHOD:" in the calendar and "method=" in the part's header, so
    // neither place supplies one.
    TSMTPConnection noMethod = Invitation("", "ann@example.org", "ann@example.org", true);
    EXPECT_FALSE(HandleResource(noMethod, Room, "<room@example.org>"));
    Settings.GroupwareMode = 1;
    Apply();
    TSMTPConnection off = Invitation("REQUEST", "ann@example.org", "ann@example.org", true);
    EXPECT_FALSE(HandleResource(off, Room, "<room@example.org>"));
    EXPECT_TRUE(groupware.Calls().empty());
    // Back to the fixture's mode, because the blocks below expect the groupware to be asked.
    Settings.GroupwareMode = 0;
    Apply();
  }
  {
    // No default events folder: logged out without booking.
    auto script = Script();
    // The row has the right type but no default mark, so it must not be used as a fallback. Lines
    // end in a bare line feed here, unlike in kFolders.
    script["GetFolderList"] = [](const std::vector<std::string>&) { return std::string("Fdr_id&FdrType&Fdr_Default\nx&E&0\n"); };
    TGroupwareStandIn groupware(script);
    TSMTPConnection c = Invitation("REQUEST", "ann@example.org", "ann@example.org", true);
    EXPECT_FALSE(HandleResource(c, Room, "<room@example.org>"));
    EXPECT_EQ(groupware.Calls(), (std::vector<std::string>{"LoginUser gwadmin|svc-token",
                                                           "SubstituteUser S1|room@example.org", "OpenGroup S1|*",
                                                           "GetFolderList G1", "LogoutUser S1"}));
  }
  // The normal script answers "1" to the switch; both "0" and an empty answer have to be taken as
  // a refusal.
  for (const char* refusal : {"0", ""}) {
    // A refused switch to the room: nothing is booked in the administrator's name.
    auto script = Script();
    script["SubstituteUser"] = [refusal](const std::vector<std::string>&) { return std::string(refusal); };
    TGroupwareStandIn groupware(script);
    TSMTPConnection c = Invitation("REQUEST", "ann@example.org", "ann@example.org", true);
    EXPECT_FALSE(HandleResource(c, Room, "<room@example.org>"));
    // The session opened by LoginUser is still closed, though neither a group nor a folder was
    // opened.
    EXPECT_EQ(groupware.Calls(), (std::vector<std::string>{"LoginUser gwadmin|svc-token",
                                                           "SubstituteUser S1|room@example.org", "LogoutUser S1"}))
        << "refusal \"" << refusal << "\"";
  }
}

TEST_F(InvitationTest, UnreachableGroupwareIsLoggedAndTheDeliveryStillCounts) {
  InitializeSMTPInvitations();  // the real entries over the recorder's
  // A tenth of the fixture's value, so the test does not wait long for an answer that cannot come.
  Settings.GroupwareTimeout = 200;
  Apply();
  TSMTPConnection c = Invitation("REQUEST", "ann@example.org", "ann@example.org", true);
  EXPECT_FALSE(HandleResource(c, Room, "<room@example.org>"));
  EXPECT_TRUE(ErrorLogged("HandleResource error: groupware not reachable for room@example.org"));
  EXPECT_TRUE(HandleLocalMail(c, Room, "<room@example.org>", -1));
  // The recorder saw no "resource" entry, which shows that the delivery went through the real
  // handler and not through the recorded one.
  EXPECT_TRUE(Entries.Only("resource").empty());
}

TEST_F(InvitationTest, LoginCredentialFromTheSecretsFileOnlyWhenPrivate) {
  const std::string secrets = Dir / "gw.secret";
  // The line end is not part of the credential: the expected LoginUser has the text without CRLF.
  std::ofstream(secrets, std::ios::binary) << "pw-from-file\r\n";
  const std::string link = Dir / "gw.link";
  ASSERT_EQ(symlink(secrets.c_str(), link.c_str()), 0);
  // With the token empty, the secrets file is the remaining source of the credential.
  Settings.GroupwareServiceToken.clear();
  struct TCase {
    const char* Name;
    std::string File;
    mode_t Mode;
    std::vector<std::string> Login;
  } cases[] = {
      {"private file", secrets, 0600, {"LoginUser gwadmin|pw-from-file"}},
      {"readable by others", secrets, 0644, {}},
      {"through a link", link, 0600, {}},
      {"no file", std::string(), 0600, {}},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    // Set for each case, so the 0644 of one row does not carry over. In the link case the target
    // is private again, which leaves the link itself as the reason for the refusal.
    ASSERT_EQ(chmod(secrets.c_str(), t.Mode), 0);
    Settings.GroupwareSecretsFile = t.File;
    Apply();
    TGroupwareStandIn groupware(Script());
    TSMTPConnection c = Invitation("REQUEST", "ann@example.org", "ann@example.org", true);
    // The result is left unchecked because the cases differ in it; what counts is which login was
    // sent, if any.
    HandleResource(c, Room, "<room@example.org>");
    const std::vector<std::string> calls = groupware.Calls();
    EXPECT_EQ(test::Only(calls, "LoginUser"), t.Login);
    // Without a credential the handler must stop before the first command, not just leave out the
    // login.
    if (t.Login.empty()) {
      EXPECT_TRUE(calls.empty());
    }
  }
  // Refusals are logged without the secret; an unused pipe is not called
  // unreachable.
  EXPECT_TRUE(ErrorLogged("Groupware secrets file refused"));
  for (const std::string& line : ErrorLog()) {
    EXPECT_EQ(line.find("pw-from-file"), std::string::npos) << line;
    EXPECT_EQ(line.find("not reachable"), std::string::npos) << line;
  }
}

// The groupware records open the group's session (their own suite covers
// the command sequence); here a recorder hands out "S1" and "G1".
class TSessionOpener final : public ISMTPGroupware {
public:
  // Records the address before it decides, so failed attempts are counted too. A failure hands out
  // empty session names.
  bool OpenGroupwareSession(const std::string& Email, std::string& SessionID, std::string& GroupSessionID) override {
    Emails.push_back(Email);
    SessionID = Opens ? "S1" : "";
    GroupSessionID = Opens ? "G1" : "";
    return Opens;
  }
  std::vector<std::string> Emails;
  bool Opens = true;
};

// Adds a group account and a recorded session opener to the invitation fixture. The group chat
// path gets its session from that opener, so none of the login commands of the resource path are
// expected on the pipe.
class GroupchatTest : public InvitationTest {
protected:
  void SetUp() override {
    InvitationTest::SetUp();
    Group = MakeAccount(aaGroup, "team@example.org");
    Group.Set(ListFields::GroupwareFlags, uint8_t{0x80});
  }
  TUserSetting Group;
  TSessionOpener Opener;
  // Declared after Opener for the same reason as ServedVerifier: it must be destroyed before the
  // object it points to.
  test::TServed<ISMTPGroupware> ServedOpener{SetSMTPGroupware, &Opener};
};

TEST_F(GroupchatTest, OwnInvitationsGoToTheGroupware) {
  TGroupwareStandIn groupware(Script());
  TSMTPConnection c = Invitation("REQUEST", "team@example.org", "team@example.org", true);
  // Starts as the opposite of the expected value, so the check proves that the handler set it.
  bool handled = false;
  EXPECT_TRUE(HandleGroupchatMessage(c, Group, "<team@example.org>", handled));
  EXPECT_TRUE(handled);
  // The group-chat path keeps its session open.
  EXPECT_EQ(Opener.Emails, std::vector<std::string>{"team@example.org"});
  // A single command: the session and group came from the opener, nothing is sent on, and no
  // logout follows. The "@" of the owner's address is encoded as %40.
  EXPECT_EQ(groupware.Calls(),
            (std::vector<std::string>{"ProcessvCalendar G1||<cal>|=&ownerEmail=team%40example.org"}));
  // As received (the line break before the part's boundary is the boundary's).
  EXPECT_EQ(groupware.Calendars(), std::vector<std::string>{Calendar.substr(0, Calendar.size() - 2)});
}

// The languages are read once per process: each case starts the unit again
// over its own install folder.
TEST_F(GroupchatTest, CountersAreDeclinedToTheProposerWithTheServersReason) {
  // The install path and the language settings belong to the whole process, so they are saved here
  // and put back at the end for the tests that follow.
  const std::string savedInstall = InstallPath();
  const TLocalizationSettings savedLanguage = LocalizationSettings();
  TLocalizationSettings german = savedLanguage;
  german.ServerLanguage = "de";
  // The trailing slash matters, as the paths below are made by plain concatenation.
  const std::string install = Dir / "install/";
  ForceDirectory(install + "xml/server/de", true);
  // The reason passes through two encodings: the XML reader turns "&amp;" into "&", and the URL
  // encoding of the parameter turns that into %26 and each space into %20.
  std::ofstream(install + "xml/server/de/lang.xml", std::ios::binary)
      << "<STRINGS><groupchat_imip_decline_reason>Keine neuen Zeiten &amp; Orte</groupchat_imip_decline_reason>"
         "</STRINGS>";
  struct TCase {
    const char* Name;
    std::string Install;
    std::string Reason;
  } cases[] = {
      {"no language files", Dir / "empty/", URLEncode(kGroupchatDeclineReasonDefault)},
      {"the server's language", install, "Keine%20neuen%20Zeiten%20%26%20Orte"},
  };
  // The proposer is not logged in, so this is what vouches for him.
  Verifier.Verified = true;
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    // The order counts: the path has to be in place before the unit starts, and the unit has to be
    // finalized first or it would keep the languages it already read. With the empty folder the
    // default reason is used even though the server language is German.
    SetInstallPath(t.Install);
    FinalizeServerLocalization();
    InitializeServerLocalization();
    SetLocalizationSettings(german);
    TGroupwareStandIn groupware(Script());
    TSMTPConnection c = Invitation("COUNTER", "team@example.org", "bob@remote.net", false);
    bool handled = false;
    EXPECT_TRUE(HandleGroupchatMessage(c, Group, "<team@example.org>", handled));
    EXPECT_TRUE(handled);
    const std::vector<std::string> calls = groupware.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "ProcessvCalendar G1||<cal>|DECLINECOUNTER=bob%40remote.net&DeclineReason=" + t.Reason);
    // The answer goes to the proposer, not to the organizer, which is the group itself.
    EXPECT_EQ(calls[1], "ProcessvCalendar G1||<cal>|SEND_ITIP=bob%40remote.net");
    EXPECT_EQ(groupware.Calendars()[1], kITIPReply);
  }
  SetInstallPath(savedInstall);
  FinalizeServerLocalization();
  InitializeServerLocalization();
  SetLocalizationSettings(savedLanguage);
}

TEST_F(GroupchatTest, OtherMessagesAreLeftToTheGroup) {
  // Each row lacks one condition for the calendar path: the group as organizer, a sender the
  // server can vouch for as the one required, or groupware being on.
  struct TCase {
    const char* Name;
    std::string Method, Organizer, Sender;
    bool Auth, Verified;
    uint8_t Mode;
  } cases[] = {
      {"organized by someone else", "REQUEST", "ann@example.org", "ann@example.org", true, false, 0},
      {"the group's name, but not its sender", "REQUEST", "team@example.org", "eve@remote.net", false, false, 0},
      {"the group's name, another logged-in sender", "REQUEST", "team@example.org", "eve@example.org", true, false, 0},
      {"counter from an unverified proposer", "COUNTER", "team@example.org", "eve@remote.net", false, false, 0},
      {"groupware off", "REQUEST", "team@example.org", "team@example.org", true, false, 1},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    Settings.GroupwareMode = t.Mode;
    Apply();
    Verifier.Verified = t.Verified;
    TGroupwareStandIn groupware(Script());
    TSMTPConnection c = Invitation(t.Method, t.Organizer, t.Sender, t.Auth);
    // Starts as true here, so the false below must come from the handler.
    bool handled = true;
    // True together with handled false means that nothing failed and the message is left to the
    // group's normal delivery.
    EXPECT_TRUE(HandleGroupchatMessage(c, Group, "<team@example.org>", handled));
    EXPECT_FALSE(handled);
    EXPECT_TRUE(groupware.Calls().empty());
    // Opener lives as long as the fixture, so a session opened in any earlier case would show up
    // here as well.
    EXPECT_TRUE(Opener.Emails.empty());
  }
}

TEST_F(GroupchatTest, FailedSessionIsLoggedAndReported) {
  Opener.Opens = false;
  TGroupwareStandIn groupware(Script());
  TSMTPConnection c = Invitation("REQUEST", "team@example.org", "team@example.org", true);
  bool handled = false;
  // False with handled true: the calendar path took the message and failed, so it must not be
  // passed to the group as an ordinary one.
  EXPECT_FALSE(HandleGroupchatMessage(c, Group, "<team@example.org>", handled));
  EXPECT_TRUE(handled);
  EXPECT_TRUE(ErrorLogged("HandleGroupchatMessage error:team@example.org"));
  // Without session names there is nothing to send a command on.
  EXPECT_TRUE(groupware.Calls().empty());
}

TEST(FreeBusyPeriodsTest, PeriodsFromTheGroupwareXML) {
  std::vector<TBusyPeriod> periods;
  ParseFreeBusyPeriods(FreeBusyXML({{"u1", "20270115T090000Z/20270115T100000Z"}, {"", "20270116T080000Z/20270116T083000Z"}}),
                       periods);
  ASSERT_EQ(periods.size(), 2u);
  EXPECT_EQ(periods[0].UID, "u1");
  EXPECT_EQ(DateTimeToVersit(periods[0].Start, vkDateTime, tfUTC), "20270115T090000Z");
  EXPECT_EQ(DateTimeToVersit(periods[0].End, vkDateTime, tfUTC), "20270115T100000Z");
  // Times count in days, so one hour is 1/24, about 0.0417. The tolerance of 1e-9 days is below a
  // tenth of a millisecond and just absorbs rounding.
  EXPECT_NEAR(periods[0].End - periods[0].Start, 1.0 / 24, 1e-9);
  EXPECT_EQ(periods[1].UID, "");
  EXPECT_EQ(DateTimeToVersit(periods[1].End, vkDateTime, tfUTC), "20270116T083000Z");

  struct TCase {
    const char* Name;
    std::string Text;
    // Count is the number of periods left after parsing. The unclosed text still gives one, as its
    // element had begun, but its end stays at zero.
    size_t Count;
  } bad[] = {
      {"empty", "", 0},
      {"not XML", "BEGIN:VCALENDAR\r\n", 0},
      {"unclosed", "<VCALENDAR><VFREEBUSY><FREEBUSY>20270115T090000Z/", 1},
      {"other root", "<X><VFREEBUSY><FREEBUSY>20270115T090000Z/20270115T100000Z</FREEBUSY></VFREEBUSY></X>", 0},
      {"no free/busy block", "<VCALENDAR><FREEBUSY>20270115T090000Z/20270115T100000Z</FREEBUSY></VCALENDAR>", 0},
      // Kept, but a period without an end overlaps nothing.
      {"no slash", "<VCALENDAR><VFREEBUSY><FREEBUSY>garbage</FREEBUSY></VFREEBUSY></VCALENDAR>", 1},
  };
  for (const TCase& t : bad) {
    SCOPED_TRACE(t.Name);
    // Filled with three leftover entries, a number no case expects, so the count also proves that
    // the parser clears the list first.
    periods.assign(3, TBusyPeriod());
    ParseFreeBusyPeriods(t.Text, periods);
    ASSERT_EQ(periods.size(), t.Count);
    for (const TBusyPeriod& p : periods) EXPECT_EQ(p.End, 0);
  }
}

TEST(FolderListTest, DefaultFolderOfAType) {
  ISMTPGroupware& groupware = SMTPGroupware();
  // The second row shows that column names match without regard to case and position, and that the
  // id comes back decoded: "f%20one" becomes "f one".
  struct TCase {
    const char* Name;
    std::string List, Id;
  } cases[] = {
      {"default of the type", kFolders, "f-events"},
      {"columns in any order and case", "FDRTYPE&fdr_default&FDR_ID\nE&1&f%20one\n", "f one"},
      {"no default", "Fdr_id&FdrType&Fdr_Default\nx&E&0\n", ""},
      {"column missing", "Fdr_id&FdrType\nx&E\n", ""},
      {"header only", "Fdr_id&FdrType&Fdr_Default\n", ""},
      {"empty", "", ""},
  };
  for (const TCase& t : cases) EXPECT_EQ(groupware.FindDefaultFolderID(t.List, "E"), t.Id) << t.Name;
}

// The built-in groupware result and rights calls, until groupware records
// serves its own.
TEST(GroupwareBuiltInTest, RightsMasksOfLevels) {
  ISMTPGroupware& groupware = SMTPGroupware();
  // Levels 0 to 5 are looked up by their low byte, so 0x103 gives the mask of level 3. Negative
  // levels are passed through as masks with the lowest bit cleared: -5 is 0xFFFFFFFB and becomes
  // 0xFFFFFFFA.
  const struct {
    int32_t Level;
    uint32_t Mask;
  } cases[] = {
      {0, 0x80000060u},      {1, 0x8000007Au},         {2, 0x800001FEu}, {3, 0x80000062u},
      {4, 0x80000072u},      {5, 0x80000000u},         {0x103, 0x80000062u},  // the low byte selects
      {-5, 0xFFFFFFFAu},     {static_cast<int32_t>(0x80000061u), 0x80000060u},
  };
  for (const auto& t : cases)
    EXPECT_EQ(static_cast<uint32_t>(groupware.RightsValueForLevel(t.Level)), t.Mask) << t.Level;
  // The value is signed, so its text form is negative: 0x80000062 is -2147483648 + 98.
  EXPECT_EQ(std::to_string(groupware.RightsValueForLevel(3)), "-2147483550");
}

TEST(GroupwareBuiltInTest, ResultTextHeaderAndFields) {
  ISMTPGroupware& groupware = SMTPGroupware();
  std::string params;
  // The title contains the characters that would break the format: both separators, the percent
  // sign, a space, a line break and a two-byte UTF-8 letter.
  groupware.AppendEncodedParam(params, "EvnTitle", "a&b=c %+\r\n\xC3\xA9");
  groupware.AppendEncodedParam(params, "EvnNote", "");
  // Cuts the encoded value out between the first "=" and the first "&". This works because
  // separators inside the value are encoded.
  const std::string value = params.substr(params.find('=') + 1, params.find('&') - params.find('=') - 1);
  EXPECT_EQ(params.find_first_of(" \r\n"), std::string::npos);
  // A parameter ends in "&" even when its value is empty, as it is for the last one here.
  EXPECT_EQ(params.back(), '&');

  // The header has a leading blank, mixed case and an empty third name; the last row lacks its
  // line end. The row's second field is the value encoded above, so encoding and decoding are
  // checked against each other.
  std::string text = " EVN_ID&EvnTitle&&Ignored\r\n7&" + value + "&\r\n8&second";
  THeaderIndexList index;
  // The last argument decides whether the header stays in the text: false removes it, true, used
  // further down, keeps it.
  ASSERT_TRUE(groupware.ParseResultHeader(text, index, false));
  ASSERT_EQ(index.size(), 2u);  // names stop at the first empty one
  EXPECT_EQ(index[0].Header, "evn_id");
  EXPECT_EQ(index[1].Header, "evntitle");
  // Column positions count from zero.
  EXPECT_EQ(index[1].Index, 1);
  EXPECT_EQ(text, "7&" + value + "&\r\n8&second\r\n");  // header gone, line end added
  for (const char* column : {"EvnTitle", "EVNTITLE", "evntitle"})
    EXPECT_EQ(groupware.GetResultField("7&" + value + "&\r\n", column, index), "a&b=c %+\r\n\xC3\xA9") << column;
  // A row with too few fields, an unknown column and an empty field all give an empty string, so a
  // caller cannot tell them apart by the result.
  EXPECT_EQ(groupware.GetResultField("7", "EvnTitle", index), "");
  EXPECT_EQ(groupware.GetResultField("7&x", "Missing", index), "");
  EXPECT_EQ(groupware.GetResultField("&x", "Evn_ID", index), "");

  std::string kept = "A&B\nrow";
  EXPECT_TRUE(groupware.ParseResultHeader(kept, index, true));
  // When the header is kept, the text is left entirely alone: no line end is added either.
  EXPECT_EQ(kept, "A&B\nrow");
  std::string none = "&A\nrow";
  // An empty first name means no columns. The index from the previous call is cleared, yet the
  // header line is still removed and the line end added.
  EXPECT_FALSE(groupware.ParseResultHeader(none, index, false));
  EXPECT_TRUE(index.empty());
  EXPECT_EQ(none, "row\r\n");
}

TEST(GroupwareBuiltInTest, CalendarDefinitionsHoldTheBuiltInCodes) {
  ISMTPGroupware& groupware = SMTPGroupware();
  // Called before the definitions are loaded; keep the two in this order.
  groupware.InitCalendarCore();
  groupware.LoadCalendarDefinitions();
  EXPECT_EQ(groupware.CalendarDefinition("EVENTCLASSFILE"), "F");
  EXPECT_EQ(groupware.CalendarDefinition("EVENTPUBLIC"), "U");
  EXPECT_EQ(groupware.CalendarDefinition("SHAREDFOLDERCLASS"), "S");
  // Unlike the column names of GetResultField, which match in any case.
  EXPECT_EQ(groupware.CalendarDefinition("eventclassfile"), "");  // keys compare with case
  EXPECT_EQ(groupware.CalendarDateFormat(), "");
}

}  // namespace
}  // namespace gs
