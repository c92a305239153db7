// Meetings of events on the shipped schema, against a small conference
// store: the meeting step of event writes (through the served entry table),
// creating, changing and deleting meetings with their error codes, the
// folder option and group-chat links, and describing local and remote
// meetings.
#include "groupware/sessions/GWMeetings.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "groupware/records/GWFolders.h"
#include "groupware/sessions/GWEventWrite.h"
#include "groupware/sessions/GWGroups.h"
#include "groupware/sessions/GWItemMoves.h"
#include "groupware/sessions/GWLogin.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"
#include "groupware/sessions/tests/MeetingStoreRecorder.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"

namespace gs {
namespace {

constexpr char kAnn[] = "ann@example.com";
constexpr char kBob[] = "bob@example.com";

// Each test starts with a session of Ann that may use meetings and has one open group "w", which
// may be written and changed and belongs to the session's own owner "o1". The recorder in FStore
// stands in for the conference service, so tests read its Store and Calls to see what a call
// really did there.
class GWMeetingsTest : public test::TSessionDBFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    // A skip raised in the base SetUp returns from that function alone, so it has to be checked
    // here before the store and the session are built.
    if (IsSkipped()) return;
    MailServer().Set(TMailServer::MeetingEnabled, true);
    // Changed server settings are published before the session is used; the same pair of steps
    // undoes them in TearDown and sets the host list in the remote test.
    PublishGroupwareSessionsSettings(MailServer());
    FStore.emplace();
    FSession = Make();
    TGWSessionObject& s = *FSession.Get();
    s.OwnerID = "o1";
    s.Email = kAnn;
    s.MeetingAllowed = true;
    TGroupSession& group = AddGroup(s, "w", "g1");
    group.Rights.Write = group.Rights.Modify = true;
    group.GroupOwner = "o1";
  }
  // GoogleTest runs this after a skipped SetUp too, which is fine because resetting an empty
  // optional does nothing. The host list is emptied as well, since the remote test fills it and
  // later tests count on having none.
  void TearDown() override {
    FStore.reset();
    MailServer().Set(TMailServer::MeetingEnabled, false);
    MailServer().Set(TMailServer::MeetingInfoHosts, "");
    PublishGroupwareSessionsSettings(MailServer());
  }
  std::string GS(const char* suffix) { return FSession->SessionID + "-" + suffix; }
  TGWSessionObject& S() { return *FSession.Get(); }
  // "?" stands for "no such row", which keeps a deleted event apart from one whose column is
  // empty.
  static std::string Column(const std::string& id, const std::string& column) {
    const auto v = Values("SELECT " + column + " FROM GW_Events WHERE EVN_ID = '" + id + "'");
    return v.empty() ? std::string("?") : v[0];
  }
  // A session of another address, allowed meetings.
  TGWSessionRef Other(const std::string& Email, bool Super) {
    TGWSessionRef s = Make();
    s->Email = Email;
    s->MeetingAllowed = true;
    s->Super = Super;
    return s;
  }
  // A stored meeting of Ann's.
  std::string Stored(const std::string& ID) {
    FStore->Store[ID] = {kAnn, "", "old", "", ""};
    return ID;
  }

  std::optional<test::TMeetingStoreRecorder> FStore;
  TGWSessionRef FSession;
};

// ---- the meeting step of event writes ---------------------------------------------

TEST_P(GWMeetingsTest, CreatingAnEventMakesItsMeetingAndFillsTheNote) {
  ASSERT_NE(GWSessionEntries().EventMeetingAction, nullptr) << "the unit table serves the meeting step";
  // The recorder numbers new meetings from 100000001 upwards, so the number in each expected note
  // shows which write made the meeting. A missing note becomes the meeting's text, and a note with
  // the placeholder gets the text in its place, in any letter case. Two placeholders share one
  // meeting, and a note without any gets the text on a new line at its end.
  const struct {
    const char* Note;  // URL-encoded, as the client sends it
    const char* Stored;
  } cases[] = {
      {"", "Join 100000001"},
      {"See+%25meeting.desc%25+now", "See Join 100000002 now"},
      {"%25MEETING.Desc%25|%25meeting.desc%25", "Join 100000003|Join 100000003"},
      {"Bring+cake", "Bring cake\r\nJoin 100000004"},
  };
  for (const auto& c : cases) {
    // For the first case the note is left out of the field list altogether, so it covers a missing
    // field and not an empty one.
    const std::string fields = std::string("EvnTitle=Talk&meeting_action=create") +
                               (*c.Note ? std::string("&EvnNote=") + c.Note : std::string());
    const std::string id = AddEventInfo(GS("w"), fields, "", "", "", "");
    ASSERT_EQ(id.size(), 12u) << c.Note;
    EXPECT_EQ(Column(id, "EvnNote"), c.Stored);
    const std::string meeting = Column(id, "EvnMeetingId");
    // A local meeting id is nine digits followed by "@here", so position 9 is where the server
    // part starts: "100000001@here" gives "@here". The first nine characters are the key into the
    // store.
    ASSERT_EQ(meeting.substr(9), "@here") << c.Note;
    // The meeting was made for the id the insert then used.
    const test::TStoredMeeting& stored = FStore->Store.at(meeting.substr(0, 9));
    // This can hold only if the event's id is chosen before the meeting is made and the insert
    // then uses that same id.
    EXPECT_EQ(stored.EventID, id);
    EXPECT_EQ(stored.Organizer, kAnn);
  }
  EXPECT_EQ(MeetingErrorCode, 0);

  // The organizer of the field list is the meeting's; a meeting that cannot
  // be made leaves the note alone and the meeting id empty.
  const std::string refused = AddEventInfo(
      GS("w"), "EvnTitle=T&meeting_action=1&EvnOrganizer=refused%40example.com&EvnNote=Mine", "", "", "", "");
  // The write still returns an id, so the event was saved although its meeting was refused.
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(Column(refused, "EvnNote"), "Mine");
  EXPECT_EQ(Column(refused, "EvnMeetingId"), "");
  EXPECT_EQ(MeetingErrorCode, 0) << "the step never fails the write";
}

TEST_P(GWMeetingsTest, ExistingEventsKeepOrLoseTheirMeeting) {
  // The meeting id is written as a plain field with no meeting_action, so the event has a meeting
  // that the step did not make. Stored then adds the matching entry to the store.
  const std::string id =
      AddEventInfo(GS("w"), "EvnTitle=Talk&EvnNote=Old&EvnMeetingId=100000077%40here", "", "", "", "");
  ASSERT_FALSE(id.empty());
  Stored("100000077");
  // Clearing here makes the later empty check speak for the "create" write alone.
  FStore->Calls.clear();

  // A known meeting id: "create" does nothing.
  EXPECT_EQ(AddEventInfo(GS("w"), "EvnTitle=Again&meeting_action=create", id, "", "", ""), id);
  EXPECT_EQ(Column(id, "EvnMeetingId"), "100000077@here");
  EXPECT_TRUE(FStore->Calls.empty());

  // "0" removes it from the store and from the event.
  EXPECT_EQ(AddEventInfo(GS("w"), "EvnTitle=Off&meeting_action=0", id, "", "", ""), id);
  EXPECT_EQ(Column(id, "EvnMeetingId"), "");
  EXPECT_EQ(FStore->Store.count("100000077"), 0u);

  // An existing event without one gets a meeting; its note stays as it was.
  EXPECT_EQ(AddEventInfo(GS("w"), "EvnTitle=On&meeting_action=create", id, "", "", ""), id);
  // The number is the recorder's first, because 100000077 was put in by hand and did not use one
  // up.
  EXPECT_EQ(Column(id, "EvnMeetingId"), "100000001@here");
  EXPECT_EQ(Column(id, "EvnNote"), "Old");
  // The meeting's summary comes from the event's stored note "Old" and not from the title "On"
  // sent with this write.
  EXPECT_EQ(FStore->Store.at("100000001").Summary, "Old");

  // Other actions, and "create" for an id that names no event, do nothing.
  FStore->Calls.clear();
  // "later" is no action the step knows: the event is still written and its id returned, but the
  // store is not touched.
  EXPECT_EQ(AddEventInfo(GS("w"), "EvnTitle=X&meeting_action=later", id, "", "", ""), id);
  std::string missing = "nonexistent1", fields = "EvnTitle=Y", extra;
  // Called directly so that the id can name no event at all. An empty extra means that no fields
  // were added for the write to store.
  ApplyEventMeetingAction(S(), 0, missing, "create", fields, extra);
  EXPECT_EQ(extra, "");
  EXPECT_TRUE(FStore->Calls.empty());
}

// ---- AddMeeting and DeleteMeeting ---------------------------------------------------

TEST_P(GWMeetingsTest, DeletingAnEventDeletesItsMeeting) {
  // Deleting an event here needs the folder tables and the tables of dependent rows, so they are
  // created afresh first.
  FreshFolderAndChildTables();
  // The reference changes the session's open group in place: it becomes the event folder
  // "Calendar" with the delete right, which DeleteEvent is then called on.
  TGroupSession& folder = S().GroupSessions[0];
  folder.GroupType = gtFolder;
  folder.GroupFolder = "Calendar";
  folder.FolderType = "E";
  folder.Rights.Delete = true;
  const std::string id =
      AddEventInfo(GS("w"), "EvnTitle=Talk&EvnMeetingId=100000078%40here", "", "", "", "");
  ASSERT_FALSE(id.empty());
  Stored("100000078");
  // This second meeting belongs to no event. It shows that the delete goes by the event's own
  // meeting id and does not clear everything Ann has.
  Stored("100000079");
  ASSERT_TRUE(DeleteEvent(GS("w"), id, false, ""));
  // "?" means the row itself is gone, not merely that a column was emptied.
  EXPECT_EQ(Column(id, "EVN_ID"), "?");
  EXPECT_EQ(FStore->Store.count("100000078"), 0u);
  EXPECT_EQ(FStore->Store.count("100000079"), 1u) << "only the event's own meeting";
}

TEST_P(GWMeetingsTest, MeetingCallsAndTheirCodes) {
  Stored("100000050");
  TGWSessionRef bob = Other(kBob, false), super = Other("admin@example.com", true);
  const std::string bobID = bob->SessionID;
  // Each row breaks one condition and names the code for it: an unknown session, empty parameters,
  // parameters without a type, an id not in the store, an id on another server, a caller who is
  // not the organizer, and a failing store, once while changing and once while creating.
  const struct {
    std::string Session, Params, ID;
    bool FailWrites;
    int32_t Code;
  } cases[] = {
      {"ffffffffffffffffffffffffffffffff", "type=conference", "", false, kMeetingErrSession},
      {S().SessionID, "", "", false, kMeetingErrParams},
      {S().SessionID, "no=type", "", false, kMeetingErrParams},
      {S().SessionID, "type=conference&summary=x", "100000099", false, kMeetingErrNotFound},
      {S().SessionID, "type=conference&summary=x", "100000050@other.example", false, kMeetingAccessRemote},
      {bobID, "type=conference&summary=x", "100000050", false, kMeetingErrNotOrganizer},
      {S().SessionID, "type=conference&summary=x", "100000050", true, kMeetingErrStore},
      {S().SessionID, "type=conference&organizer=ann%40example.com", "", true, kMeetingErrStore},
  };
  for (const auto& c : cases) {
    // The store fails on writes only for the last two rows. There the call has passed the other
    // checks, so the store's code is the one reported.
    FStore->FailWrites = c.FailWrites;
    // Both sessions are set back to 0 so that a code left by an earlier row cannot make a later
    // one pass.
    S().LastError = 0;
    bob->LastError = 0;
    EXPECT_EQ(AddMeeting(c.Session, c.Params, c.ID, ""), "") << c.Params << " " << c.ID;
    EXPECT_EQ(MeetingErrorCode, c.Code) << c.Params << " " << c.ID;
    // The code is reported twice, in MeetingErrorCode and in the calling session. For the unknown
    // session there is no object to hold it, so that row checks the first alone.
    if (c.Session == S().SessionID) EXPECT_EQ(S().LastError, c.Code);
    if (c.Session == bobID) EXPECT_EQ(bob->LastError, c.Code);
  }
  FStore->FailWrites = false;

  // Ann changes her meeting.
  EXPECT_EQ(
      AddMeeting(S().SessionID, "type=conference&summary=new", "100000050@here", ""),
      "id=100000050@here&account=ann%40example.com&organizer=ann%40example.com&information_body=Join%20100000050");
  EXPECT_EQ(FStore->Store.at("100000050").Summary, "new");
  EXPECT_EQ(MeetingErrorCode, 0);

  // Only the organizer or a super session deletes.
  Stored("100000051");
  // Bob's attempt must leave the meeting in place, because the next step has Ann delete the same
  // one.
  EXPECT_FALSE(DeleteMeeting(bobID, "100000050"));
  EXPECT_EQ(MeetingErrorCode, kMeetingErrNotOrganizer);
  EXPECT_EQ(bob->LastError, kMeetingErrNotOrganizer);
  EXPECT_EQ(FStore->Store.count("100000050"), 1u);
  EXPECT_TRUE(DeleteMeeting(S().SessionID, "100000050"));
  EXPECT_TRUE(DeleteMeeting(super->SessionID, "100000051"));
  EXPECT_TRUE(FStore->Store.empty());
  // An id that is no longer stored and an empty id are both refused, but with different codes:
  // kMeetingErrNotFound and kMeetingAccessNotFound.
  EXPECT_FALSE(DeleteMeeting(S().SessionID, "100000051"));
  EXPECT_EQ(MeetingErrorCode, kMeetingErrNotFound);
  EXPECT_FALSE(DeleteMeeting(S().SessionID, ""));
  EXPECT_EQ(MeetingErrorCode, kMeetingAccessNotFound);

  // Without a meeting service nothing is asked.
  FStore.reset();
  EXPECT_EQ(AddMeeting(S().SessionID, "type=conference", "", ""), "");
  EXPECT_EQ(MeetingErrorCode, kMeetingAccessDisabled);
}

TEST_P(GWMeetingsTest, TheFolderOptionNamesTheOwnerAndLinksGroupChats) {
  FreshTables({"GW_Owners", "GW_Groups", "GW_GroupUsers", "GW_Folders", "GW_FolderRights"});
  std::string owner;
  // The ids are given instead of generated, so the folder row inserted next can name the group
  // "a0000000000a".
  ASSERT_TRUE(CreateOwner(kAnn, nullptr, owner, kDefaultFoldersBasic, "a00000000001", "a0000000000a"));
  Exec(
      "INSERT INTO GW_Folders (FDR_ID, FDRGRP_ID, FDR_PARENT, Fdr_Created, FdrType, Fdr_Default, FdrGAL, FdrHAB) "
      "VALUES ('Chat', 'a0000000000a', '', 7, 'I', 0, 0, 0)");
  // The fixture's session belongs to "o1", who is not in the fresh owner tables. This one uses the
  // owner just created and starts with no open group.
  TGWSessionRef ann = Make();
  ann->OwnerID = owner;
  ann->Email = kAnn;
  ann->MeetingAllowed = true;
  ann->Sharing = true;

  // The folder option has two effects here: the folder's owner becomes the meeting's owner, and
  // for a group chat an event row of class "S" is written whose EvnLinkID is the bare meeting
  // number.
  const std::string inChat =
      AddMeeting(ann->SessionID, "type=conference&organizer=ann%40example.com", "", "folder=Chat");
  ASSERT_FALSE(inChat.empty()) << MeetingErrorCode;
  EXPECT_EQ(FStore->Store.at("100000001").Owner, kAnn);
  EXPECT_EQ(Values("SELECT EvnLinkID FROM GW_Events WHERE EvnClass = 'S' AND EvnFolder = 'Chat'"),
            std::vector<std::string>{"100000001"});
  EXPECT_TRUE(ann->GroupSessions.empty()) << "the groups opened for the call are closed again";

  // A calendar gets no link; a session's own open groups stay open.
  const std::string primary = OpenGroup(ann->SessionID, "", "", 0);
  ASSERT_FALSE(primary.empty());
  EXPECT_FALSE(AddMeeting(ann->SessionID, "type=conference&organizer=x", "", "folder=Calendar").empty());
  EXPECT_EQ(FStore->Store.at("100000002").Owner, kAnn);
  // The count stays at 1: the row is the link made for "Chat", and the meeting for "Calendar"
  // added none.
  EXPECT_EQ(Values("SELECT EvnLinkID FROM GW_Events WHERE EvnClass = 'S'").size(), 1u);
  ASSERT_EQ(ann->GroupSessions.size(), 1u);
  EXPECT_EQ(ann->GroupSessions[0].GroupSessionID, primary);
  // No folder: no owner.
  EXPECT_FALSE(AddMeeting(ann->SessionID, "type=conference&organizer=x", "", "Folder=Chat").empty());
  EXPECT_EQ(FStore->Store.at("100000003").Owner, "");
}

// ---- describing meetings -----------------------------------------------------------

TEST_P(GWMeetingsTest, MeetingInfoForTheSessionsOwnAccount) {
  Stored("100000060");
  TGWSessionRef bob = Other(kBob, false), super = Other("admin@example.com", true);
  // The live figures are appended to this text, so the later checks can compare against it plus a
  // suffix.
  const std::string plain =
      "id=100000060@here&account=ann%40example.com&organizer=ann%40example.com&information_body=Join%20100000060";
  EXPECT_EQ(GetMeetingInfo(S(), kAnn, "100000060", "0", ""), plain);
  // The account is matched ignoring case but given back as the caller spelled it, while the
  // organizer comes from the store: "ANN%40example.com" beside "ann%40example.com".
  EXPECT_EQ(
      GetMeetingInfo(S().SessionID, "ANN@example.com", "100000060@here", "", ""),
      "id=100000060@here&account=ANN%40example.com&organizer=ann%40example.com&information_body=Join%20100000060");
  EXPECT_EQ(GetMeetingInfo(*super.Get(), kAnn, "100000060", "", ""), plain);
  // Another account's view is refused, by session and by id.
  EXPECT_EQ(GetMeetingInfo(*bob.Get(), kAnn, "100000060", "", ""), "");
  EXPECT_EQ(MeetingErrorCode, kMeetingAccessNotAllowed);
  EXPECT_EQ(bob->LastError, 0) << "a list showing meeting links keeps its own code";
  EXPECT_EQ(GetMeetingInfo(bob->SessionID, kAnn, "100000060", "", ""), "");
  EXPECT_EQ(GetMeetingInfo("ffffffffffffffffffffffffffffffff", kAnn, "100000060", "", ""), "");
  EXPECT_EQ(MeetingErrorCode, kMeetingErrSession);
  EXPECT_EQ(GetMeetingInfo(S(), kAnn, "100000061", "", ""), "");
  EXPECT_EQ(MeetingErrorCode, kMeetingErrNotFound);

  // Live figures and the viewer, stored only when it changed.
  FStore->Calls.clear();
  // The first number of the options asks for live figures: "1&1" and "1" do, "0&1" does not. The
  // participants value "a&b" is encoded as "a%26b", or its "&" would split the answer into a
  // further pair.
  EXPECT_EQ(GetMeetingInfo(S(), kAnn, "100000060", "1&1", "call"),
            plain + "&participants=a%26b&recordinginprogress=1&mutestatus=m");
  EXPECT_EQ(FStore->Store.at("100000060").Viewer, "v");
  EXPECT_EQ(GetMeetingInfo(S(), kAnn, "100000060", "0&1", "down"), plain);
  EXPECT_EQ(GetMeetingInfo(S(), kAnn, "100000060", "1", "down"), plain) << "failed figures are left out";
  // Three calls make three reads but a single update: the first call changes the viewer to "v",
  // and the other two find nothing to store.
  EXPECT_EQ(FStore->Calls,
            (std::vector<std::string>{"get:100000060", "update:100000060", "get:100000060", "get:100000060"}));
}

TEST_P(GWMeetingsTest, RemoteMeetingsOnlyFromListedServers) {
  // The recorder returns this text for a remote request, and GetMeetingInfo must hand it on
  // unchanged.
  FStore->RemoteAnswer = "id=5&remote=1";
  EXPECT_EQ(GetMeetingInfo(S(), kAnn, "5@meet.example:8443", "1&0", ""), "id=5&remote=1");
  ASSERT_EQ(FStore->Calls.size(), 1u);
  // The id is split at "@": "meet.example:8443" is the server to ask, and just "5" goes into the
  // request. The options are escaped for XML, so "1&0" is sent as "1&amp;0".
  EXPECT_EQ(FStore->Calls[0],
            "remote:meet.example:8443|<body xmlns=\"urn:gatesifter:groupware-api\"><iq type=\"request\">"
            "<command>getmeetinginfo</command><params><param>ann@example.com</param><param>5</param>"
            "<param>1&amp;0</param></params></iq></body>");

  // The list is split at ";" and compared ignoring case, so "meet.example" matches the entry
  // "Meet.Example".
  MailServer().Set(TMailServer::MeetingInfoHosts, "a.example;Meet.Example");
  PublishGroupwareSessionsSettings(MailServer());
  EXPECT_EQ(GetMeetingInfo(S(), kAnn, "5@meet.example", "", ""), "id=5&remote=1");
  FStore->Calls.clear();
  // Hosts are compared whole, so "meet.example.evil" fails although it begins with a listed name.
  // Numeric addresses that are not listed, with or without a port, are refused too.
  for (const char* id : {"5@other.example", "5@127.0.0.1", "5@[::1]:443", "5@meet.example.evil"}) {
    EXPECT_EQ(GetMeetingInfo(S(), kAnn, id, "", ""), "") << id;
    EXPECT_EQ(MeetingErrorCode, kMeetingErrRemoteRefused) << id;
  }
  // The refusal comes before any request goes out, so the recorder has seen nothing.
  EXPECT_TRUE(FStore->Calls.empty());
}

TEST_P(GWMeetingsTest, TheErrorCodeBelongsToItsThread) {
  EXPECT_EQ(GetMeetingInfo(S(), kAnn, "100000099", "", ""), "");
  ASSERT_EQ(MeetingErrorCode, kMeetingErrNotFound);
  // Starting at -1 proves that the 0 checked below was really read inside the other thread.
  int32_t other = -1;
  std::thread([&other] { other = MeetingErrorCode; }).join();
  EXPECT_EQ(other, 0);
  // The second thread neither sees nor resets this thread's code.
  EXPECT_EQ(MeetingErrorCode, kMeetingErrNotFound);
}

// Runs every test above once on SQLite and once on PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Kinds, GWMeetingsTest, ::testing::Values(kSQLite, kPostgreSQL), test::kSessionDBKindName);

}  // namespace
}  // namespace gs
