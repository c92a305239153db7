/*
 * Checks one meeting item at a time: the id it gets, how it travels as a parameter string and as
 * XML, who may change it, and when it starts or stops. Cases built on MeetingItem use the fixture,
 * where Service replies to commands as each test sets it and records what it was asked, so a test
 * can tell a local refusal from one made after a question. Host and address settings are set first
 * and published before the item reads them. The last part builds the invitation text from language
 * files in an install folder.
 */
#include <ctime>
#include <set>

#include "Components/Lib/CRC32Unit.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "config/tests/ConfigTestSupport.h"
#include "platform/DateTimeCore.h"
#include "voip/WebRTCMeeting.h"
#include "voip/tests/MeetingFixture.h"

namespace gs {
namespace {

using MeetingItem = test::MeetingTest;

TEST(MeetingIds, NineDigitsWithoutLeadingZeroAndACheckDigit) {
  // Two thousand draws over 90 million possible prefixes (a first digit from 1 to 9, then seven
  // free digits) should give about 0.02 repeats. The limit of more than 1990 distinct ids
  // therefore leaves ample room for chance.
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = TMeetingItem::NewMeetingId();
    ASSERT_TRUE(IsValidMeetingId(id)) << id;
    ASSERT_NE(id[0], '0') << id;
    // The ninth digit is the CRC32 of the first eight, modulo 10: a checksum ending in 7 gives a
    // last digit of 7. It is computed over the digits as text, so the id must be kept as a string.
    ASSERT_EQ(id[8] - '0', static_cast<int>(StringCRC32(id.substr(0, 8)) % 10)) << id;
    seen.insert(id);
  }
  EXPECT_GT(seen.size(), 1990u);  // random, not a counter stuck on one value
  EXPECT_EQ(MeetingErrorText(104), "invalid meeting id");
  EXPECT_EQ(MeetingErrorText(122), "Error in communication with remote server");
  EXPECT_EQ(MeetingErrorText(136), "Could not start desktop session");
  // Codes without a text, 0 for success among them, give an empty string and not a general
  // message.
  EXPECT_EQ(MeetingErrorText(137), "");
  EXPECT_EQ(MeetingErrorText(0), "");
}

TEST_F(MeetingItem, SplitIdClearsOnlyTheOwnHost) {
  // The URL carries a scheme and a path, but an id is compared with its host alone, so the own
  // host has to be taken out of the middle of it.
  MailServer().Set(TMailServer::MeetingHostURL, "https://meet.own.example/webmeeting/");
  struct TCase {
    const char* In;
    const char* Id;
    const char* FQDN;
  } cases[] = {
      {"123456789@meet.own.example", "123456789", ""},
      {"123456789@other.example:8443", "123456789", "other.example:8443"},
      {" 123456789 @ other.example ", "123456789", "other.example"},
      {"123456789", "123456789", ""},
      {"123456789@", "123456789", ""},
      {"1@a@b", "1", "a@b"},
  };
  // The id ends at the first @, so "1@a@b" gives "1" and "a@b". Spaces are trimmed on both sides
  // of the @, and a port stays with the host.
  for (const TCase& c : cases) {
    // The old value in fqdn makes a case fail if SplitId leaves the output untouched where it
    // should be emptied, as it should for an id without a host.
    std::string id = c.In, fqdn = "stale";
    TMeetingItem::SplitId(id, fqdn);
    EXPECT_EQ(id, c.Id) << c.In;
    EXPECT_EQ(fqdn, c.FQDN) << c.In;
  }
  TXMLObject event;
  // Reading the id from an event goes through the same split: the return value is the bare id and
  // the host comes back separately.
  event.AddChild("id", "987654321@other.example");
  std::string fqdn;
  EXPECT_EQ(TMeetingItem::ParseIdFromXML(event, fqdn), "987654321");
  EXPECT_EQ(fqdn, "other.example");
}

TEST_F(MeetingItem, ParameterStringsBothWays) {
  MailServer().Set(TMailServer::MeetingHostURL, "https://meet.own.example/");
  Settings.MeetingWebClientURL = "https://meet.own.example/client";
  Settings.MeetingServiceAddress = "Conference@Voice.Example";
  Settings.MeetingDialInNumber = "+1 555 0100";
  Publish();
  std::unique_ptr<TMeetingItem> item = TMeetingItem::ImportFromParams(
      "TYPE=web&Organizer=Bob%20Smith%20%3Cbob%40example.org%3E&summary=Q3%20plan%20%26%20budget&desktop=1"
      "&eventid=ev-7&dtstart=2024-03-07%2009%3A00&dtend=x&id=111111111&started=1&createdby=mallory@example.org");
  // The type parameter picks the class to create, so type=web has to give a web meeting.
  ASSERT_NE(dynamic_cast<TWebRTCMeetingItem*>(item.get()), nullptr);
  EXPECT_EQ(item->Type_, "web");
  EXPECT_EQ(item->Organizer, "bob@example.org");
  EXPECT_EQ(item->Summary, "Q3 plan & budget");
  EXPECT_EQ(item->EventID, "ev-7");
  // Times are carried as text and not checked: dtend=x is accepted here and comes out as x again
  // in the export below.
  EXPECT_EQ(item->DTStart, "2024-03-07 09:00");
  // The server's own fields never come from the parameters.
  EXPECT_EQ(item->ID, "");
  // The string asked for started=1 and named a creator. Taking either over would let a caller
  // decide the running state or the rights that CreatedBy gives.
  EXPECT_FALSE(item->Started);
  EXPECT_EQ(item->CreatedBy, "");

  item->ID = "123456789";
  item->Created = item->Modified = "2024-03-01 08:00:00";
  item->CreatedBy = "bob@example.org";
  item->OwnerEmail = "Owner <owner@example.org>";
  item->StartTime = 1700000000;
  const std::string shortForm = item->ExportAsParams("ignored", true);
  EXPECT_EQ(shortForm,
            "type=web&id=123456789%40meet.own.example&eventid=ev-7&last-mod=2024-03-01%2008%3A00%3A00&"
            "created=2024-03-01%2008%3A00%3A00&dtstart=2024-03-07%2009%3A00&dtend=x&createdby=bob%40example.org&"
            "organizer=bob%40example.org&owneremail=owner%40example.org&summary=Q3%20plan%20%26%20budget&"
            "started=0&starttime=1700000000&desktop=1&");
  const std::string longForm = item->ExportAsParams("", false);
  // The long form only appends to the short one, so a reader of the short form finds the same
  // fields in the same order at its start.
  ASSERT_EQ(longForm.rfind(shortForm, 0), 0u);
  // The client URL was set without a closing slash, and one is added before ?meeting=. Escaping
  // turns the colon into %3A but leaves slashes as they are.
  EXPECT_NE(longForm.find("&information_url=https%3A//meet.own.example/client/%3Fmeeting%3D123456789&"),
            std::string::npos)
      << longForm;
  EXPECT_NE(longForm.find("&information_sip=Conference%2A123456789%40voice.example&"), std::string::npos)
      << longForm;
  // Comparing the tail of the string also proves that the dial-in number is the last field. Its
  // plus sign must become %2B, since a bare + is often decoded as a space.
  const std::string pstn = "&information_pstn=%2B1%20555%200100&";
  EXPECT_EQ(longForm.substr(longForm.size() - pstn.size()), pstn);
}

TEST(MeetingParams, MalformedParameterStringsGiveEmptyFields) {
  // The inputs cover missing names, missing values, cut-off or non-hex escapes, an encoded zero
  // byte and a repeated field. Each must still give an item, never a null pointer, because callers
  // use the result directly.
  const char* inputs[] = {"",     "&&&&", "=", "type", "type=", "summary=%zz%4", "desktop=%00x", "==&=&summary",
                          "organizer=<<<@>>>&organizer=a@b"};
  for (const char* in : inputs) {
    std::unique_ptr<TMeetingItem> item = TMeetingItem::ImportFromParams(in);
    ASSERT_TRUE(item) << in;
    EXPECT_EQ(item->ID, "") << in;
    EXPECT_EQ(item->Type_, "") << in;
  }
  // A hundred thousand empty pairs come before the one real field, so skipping them must neither
  // exhaust the parser nor lose what follows.
  EXPECT_EQ(TMeetingItem::ImportFromParams(std::string(100000, '&') + "summary=x")->Summary, "x");
}

TEST(MeetingXML, PartialAndFullLoads) {
  TXMLObject event;
  // started is 0 while persistent is yes, so the two loads below can show when the second
  // overrules the first.
  const std::pair<const char*, const char*> children[] = {
      {"type", "web"},        {"id", "123456789"},  {"eventid", "ev"},         {"last-mod", "2024-01-02 03:04:05"},
      {"created", "2024-01-01 00:00:00"},           {"dtstart", "s"},          {"dtend", "e"},
      {"createdby", "c@x"},   {"organizer", "Org <o@x>"},                      {"summary", "S & <T>"},
      {"owneremail", "w@x"},  {"desktop", "0"},     {"started", "0"},          {"persistent", "yes"},
      {"starttime", "1700000001"}};
  for (const auto& [name, value] : children) event.AddChild(name, value);

  TWebRTCMeetingItem partial;
  // These fields are filled beforehand because the partial load has to leave them alone. With
  // empty ones, an overwrite and an untouched field would be harder to tell apart.
  partial.ID = "kept";
  partial.CreatedBy = "kept@x";
  partial.StartTime = 7;
  partial.LoadFromXML(event, false);
  EXPECT_EQ(partial.ID, "kept");
  EXPECT_EQ(partial.CreatedBy, "kept@x");
  EXPECT_EQ(partial.StartTime, 7u);
  // A partial load takes over Persistent but does not derive Started from it; that happens only on
  // the full load below.
  EXPECT_FALSE(partial.Started);
  EXPECT_TRUE(partial.Persistent);
  EXPECT_EQ(partial.Organizer, "o@x");
  EXPECT_EQ(partial.Summary, "S & <T>");

  // The second argument asks for the full load, which also takes the id, the creator and the
  // times. The last-mod element ends up in Modified.
  std::unique_ptr<TMeetingItem> full = TMeetingItem::ImportFromXML(event, true);
  EXPECT_EQ(full->ID, "123456789");
  EXPECT_EQ(full->Modified, "2024-01-02 03:04:05");
  EXPECT_TRUE(full->Started);  // persistent meetings are read as running
  EXPECT_EQ(full->StartTime, 1700000001u);
  EXPECT_EQ(full->CreatedBy, "c@x");

  // What an item writes it reads back whole.
  std::unique_ptr<TXMLObject> written = full->ExportAsXML("");
  // The export wraps the meeting in an outer element, so the import has to be given its event
  // child and not the root.
  const TXMLObject* again = written->Child("event");
  ASSERT_NE(again, nullptr);
  std::unique_ptr<TMeetingItem> copy = TMeetingItem::ImportFromXML(*again, true);
  // Comparing the two short parameter strings checks many fields at once, including the id, the
  // times and the running state.
  EXPECT_EQ(copy->ExportAsParams("", true), full->ExportAsParams("", true));
  EXPECT_EQ(copy->OwnerEmail, "w@x");

  // Missing or broken children give empty or zero fields.
  TXMLObject bare;
  // A number followed by other characters counts as no number: 12x gives 0, not 12. In the same
  // way an unknown word for started gives false.
  bare.AddChild("starttime", "12x");
  bare.AddChild("started", "maybe");
  std::unique_ptr<TMeetingItem> empty = TMeetingItem::ImportFromXML(bare, true);
  EXPECT_EQ(empty->StartTime, 0u);
  EXPECT_FALSE(empty->Started);
  EXPECT_EQ(empty->Summary, "");
}

// A meeting in the session list: a server session of the meeting service
// under its id, shown by summary and organiser, texts cut to the list's size.
TEST(MeetingSession, FilledFromTheItem) {
  struct Case {
    std::string ID, Organizer, CreatedBy, Summary;
    uint32_t WantID;
    std::string WantIP, WantValue;
  };
  // Seventy characters exceed the list's limit, so the expected texts are cut to 63.
  const std::string longText(70, 's');
  // Value shows the organizer and falls back to the creator when there is none. An id that is not
  // a number gives 0 for both the session id and its handle.
  const Case cases[] = {
      {"123456789", "carol@example.org", "bob@example.org", "Weekly", 123456789u, "Weekly", "carol@example.org"},
      {"123456789", "", "bob@example.org", longText, 123456789u, longText.substr(0, 63), "bob@example.org"},
      {"not a number", "", std::string(80, 'b'), "", 0u, "", std::string(63, 'b')},
  };
  for (const Case& c : cases) {
    TWebRTCMeetingItem item;
    item.ID = c.ID;
    item.Organizer = c.Organizer;
    item.CreatedBy = c.CreatedBy;
    item.Summary = c.Summary;
    item.StartTime = 1700000000u;
    TSession sess;
    // The session starts with a foreign status and an old text, so the checks fail if FillSession
    // only sets fields that were empty.
    sess.Status = static_cast<TSessionStatus>(3);
    sess.IP = "left over";
    item.FillSession(sess);
    EXPECT_EQ(sess.ID, c.WantID) << c.ID;
    EXPECT_EQ(sess.SessionHandle, c.WantID) << c.ID;
    EXPECT_TRUE(sess.Server);
    EXPECT_EQ(sess.Status, ssActive);
    EXPECT_EQ(sess.Protocol, stMeeting);
    // The number is pinned as well as the name, so inserting a protocol ahead of it in the
    // enumeration fails here.
    EXPECT_EQ(static_cast<int>(sess.Protocol), 31);
    // The session holds its start in local time while the item holds Unix seconds. Shifting back
    // to UTC first makes the comparison independent of the machine's time zone.
    TDateTime utc = sess.Start;
    ShiftLocalToUTC(utc);
    EXPECT_EQ(DateTimeToUnixTime(utc), 1700000000) << c.ID;
    EXPECT_EQ(sess.IP, c.WantIP);
    EXPECT_EQ(sess.Value, c.WantValue);
  }
}

TEST_F(MeetingItem, StopKeepsPersistentMeetingsRunning) {
  for (const bool persistent : {false, true}) {
    std::unique_ptr<TMeetingItem> item = NewMeeting("bob@example.org", "x");
    item->Started = true;
    item->Persistent = persistent;
    int32_t err = 0;
    // Stopping a persistent meeting is no error: the call reports success and simply leaves
    // Started set.
    EXPECT_TRUE(item->StopMeeting(err));
    EXPECT_EQ(item->Started, persistent);
    EXPECT_EQ(err, 0);
  }
}

TEST_F(MeetingItem, StoppedOnlyAfterAMinuteWithNobodyIn) {
  Service.SetReply(kMeetingParticipantsCommand, "0");
  // The time is read once, so all ages are counted from the same moment. The 55 second case leaves
  // five seconds for a slow run before its minute is over.
  const uint32_t now = static_cast<uint32_t>(::time(nullptr));
  struct TCase {
    uint32_t Age;
    bool Persistent;
    const char* Participants;
    bool Stop;
  } cases[] = {
      {0, false, "0", false},   {55, false, "0", false},   // the first minute, whatever the count
      {120, false, "0", true},  {120, false, "2", false},  // somebody is still in
      {120, true, "0", false},  {now, false, "0", true},   // never started: StartTime 0
  };
  for (const TCase& c : cases) {
    Service.SetReply(kMeetingParticipantsCommand, c.Participants);
    std::unique_ptr<TMeetingItem> item = NewMeeting("bob@example.org", "x");
    item->Started = true;
    item->Persistent = c.Persistent;
    // With an age equal to now this gives 0, which is handled as a start long ago: the empty
    // meeting is to be stopped.
    item->StartTime = now - c.Age;
    int32_t err = 0;
    EXPECT_EQ(item->ShouldBeStopped(err), c.Stop) << c.Age << " " << c.Participants;
  }
  // Nobody is asked during the first minute.
  std::unique_ptr<TMeetingItem> young = NewMeeting("bob@example.org", "x");
  young->Started = true;
  young->StartTime = now;
  // The loop above has already put questions to the service, so the count is compared with its
  // earlier value and not with zero.
  const int asked = Service.Count(kMeetingParticipantsCommand);
  int32_t err = 0;
  young->ShouldBeStopped(err);
  EXPECT_EQ(Service.Count(kMeetingParticipantsCommand), asked);
}

TEST_F(MeetingItem, OrganizerAndCreatorMayManage) {
  std::unique_ptr<TMeetingItem> item = NewMeeting("creator@example.org", "x");
  item->Organizer = "organizer@example.org";
  EXPECT_TRUE(item->IsOrganizer("organizer@example.org"));
  EXPECT_TRUE(item->IsOrganizer("creator@example.org"));
  EXPECT_FALSE(item->IsOrganizer("someone@example.org"));
  // An empty address must match nobody, or a caller without one could pass as the organizer of a
  // meeting that has none.
  EXPECT_FALSE(item->IsOrganizer(""));

  TWebRTCMeetingItem changes;
  changes.Summary = "new";
  changes.Organizer = "Someone <someone@example.org>";
  int32_t err = 0;
  // The changes name this very user as the new organizer. Rights are judged by the item as it
  // stands before the change, so nobody can gain them by the change itself.
  EXPECT_FALSE(item->ModifyMeeting("someone@example.org", changes, err));
  EXPECT_EQ(err, kMeetingErrOnlyOrganizer);
  EXPECT_EQ(item->Summary, "x");
  err = 0;
  const std::string id = item->ID;
  // The creator keeps the right to change the meeting although another person is its organizer.
  // The new organizer is again reduced to the bare address.
  EXPECT_TRUE(item->ModifyMeeting("creator@example.org", changes, err));
  EXPECT_EQ(item->Summary, "new");
  EXPECT_EQ(item->Organizer, "someone@example.org");
  // The changes carry an empty id, which must not replace the item's own: the id is how the list
  // finds the meeting.
  EXPECT_EQ(item->ID, id);
}

TEST_F(MeetingItem, StartAsksTheConferenceService) {
  std::unique_ptr<TMeetingItem> item = NewMeeting("bob@example.org", "x");
  int32_t err = 0;
  EXPECT_FALSE(item->StartMeeting("eve@example.org", false, err));
  EXPECT_EQ(err, kMeetingErrOnlyOrganizer);
  // Rights are checked before the service is asked, so a refused user causes no command at all.
  EXPECT_EQ(Service.Count(kMeetingCheckConfigurationCommand), 0);

  err = 0;
  // The reply 0 means that the service has no usable configuration. The start then fails with its
  // own code and leaves Started false.
  Service.SetReply(kMeetingCheckConfigurationCommand, "0");
  EXPECT_FALSE(item->StartMeeting("bob@example.org", false, err));
  EXPECT_EQ(err, kMeetingErrNotConfigured);
  EXPECT_FALSE(item->Started);

  err = 0;
  Service.SetReply(kMeetingCheckConfigurationCommand, "1");
  const uint32_t before = static_cast<uint32_t>(::time(nullptr));
  EXPECT_TRUE(item->StartMeeting("bob@example.org", false, err));
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(item->Started);
  // StartTime has to be the moment of the start, because the first minute of grace in
  // ShouldBeStopped is counted from it. Five seconds allow for a slow run.
  EXPECT_GE(item->StartTime, before);
  EXPECT_LE(item->StartTime, before + 5);

  Service.Stop();
  // A new item is used because the first one is already running.
  std::unique_ptr<TMeetingItem> other = NewMeeting("bob@example.org", "x");
  EXPECT_FALSE(other->StartMeeting("bob@example.org", false, err));
  EXPECT_EQ(err, kMeetingErrVoIPServer);
}

TEST_F(MeetingItem, ParticipantsAreManagedWithPermission) {
  std::unique_ptr<TMeetingItem> item = NewMeeting("bob@example.org", "x");
  Service.SetReply(kMeetingManageParticipantCommand, "done");
  struct TCase {
    bool Auth;
    const char* Credentials;
    const char* Permission;
    int32_t Err;
    const char* Result;
  } cases[] = {
      {true, "bob@example.org", "0", 0, "done"},
      {true, "eve@example.org", "1", kMeetingErrOnlyOrganizer, ""},
      {false, "call-1", "0", kMeetingErrSpecialPermissions, ""},
      {false, "call-2", "1", 0, "done"},
  };
  for (const TCase& c : cases) {
    Service.SetReply(kMeetingSpecialPermissionsCommand, c.Permission);
    int32_t err = 0;
    EXPECT_EQ(item->ManageMeetingParticipant(c.Auth, c.Credentials, "p-9", "mute=1", err), c.Result)
        << c.Credentials;
    EXPECT_EQ(err, c.Err) << c.Credentials;
  }
  const std::vector<std::string> commands = Service.Commands();
  // The command is its name, the meeting id, the participant and the parameters, joined by bars.
  // The last row was permitted, so this command is the latest one recorded.
  EXPECT_EQ(commands.back(), std::string(kMeetingManageParticipantCommand) + "|" + item->ID + "|p-9|mute=1");
  // Only the two permitted rows reach the service with the actual command; the refused ones stop
  // before it.
  EXPECT_EQ(Service.Count(kMeetingManageParticipantCommand), 2);

  Service.Stop();
  int32_t err = 0;
  // When the permission question itself cannot be asked, the error is the one for the server and
  // not a refusal for lack of permission.
  EXPECT_EQ(item->ManageMeetingParticipant(false, "call-3", "p-9", "", err), "");
  EXPECT_EQ(err, kMeetingErrVoIPServer);
  err = 0;
  EXPECT_EQ(item->ManageMeetingParticipant(true, "bob@example.org", "p-9", "", err), "");
  EXPECT_EQ(err, kMeetingErrVoIPServer);
}

TEST_F(MeetingItem, ExtendedInfoIsReadFromTheReply) {
  std::unique_ptr<TMeetingItem> item = NewMeeting("Bob <bob@example.org>", "x");
  // The reply is a parameter string in any order, and its values are decoded after splitting:
  // %0D%0A becomes a line break inside the participants text.
  Service.SetReply(kMeetingExtendedInfoCommand, "recordingdata=r%201&participants=a%0D%0Ab&Mutestatus=x");
  std::string participants, recording, muted = "stale";
  EXPECT_EQ(item->GetMeetingExtendedInfo("call-1", participants, recording, muted), 0);
  EXPECT_EQ(participants, "a\r\nb");
  EXPECT_EQ(recording, "r 1");
  EXPECT_EQ(muted, "");  // names are matched in their letter case
  // The service gets the organizer as a bare address, though the meeting was created with a
  // display name.
  EXPECT_EQ(Service.Commands().back(),
            std::string(kMeetingExtendedInfoCommand) + "|" + item->ID + "|call-1|bob@example.org");
}

// Language and VoIP settings outlive a single test, so TearDown publishes them again without this
// test's values. Otherwise later tests would build their texts from them.
class MeetingMessage : public test::InstallFolderTest {
protected:
  void TearDown() override {
    SetLocalizationSettings({});
    PublishVoIPSettings(MailServer());
    test::InstallFolderTest::TearDown();
  }
};

TEST_F(MeetingMessage, EnglishAndTheServersLanguage) {
  // The text uses %meeting_id% twice, so a replacement that stops after the first occurrence
  // fails.
  WriteLanguage("en", "<meeting_message>Join %meeting_id% at %meeting_url% or %meeting_sip% (%meeting_number%), "
                      "id %meeting_id%</meeting_message>");
  WriteLanguage("de", "<meeting_message>Treffen %meeting_id%</meeting_message>");
  WriteLanguage("fr", "<other>x</other>");
  TVoIPSettings settings;
  // This URL already ends in a slash, so no second one may appear before ?meeting= in the expected
  // text.
  settings.MeetingWebClientURL = "https://w.example/";
  settings.MeetingServiceAddress = "conf@v.example";
  settings.MeetingDialInNumber = "555";
  PublishVoIPSettings(MailServer(), settings);
  TWebRTCMeetingItem item;
  item.ID = "123456789";
  const std::string english =
      "Join 123456789 at https://w.example/?meeting=123456789 or conf*123456789@v.example (555), id 123456789";
  struct TCase {
    const char* Language;
    std::string Message;
  } cases[] = {
      {"", english},
      {"en", english},
      {"fr", english},  // no local text: English alone
      {"de", "Treffen 123456789\r\n\r\n***\r\n\r\n" + english},
  };
  // A local text comes first, then a line of asterisks, then the English one. For English itself,
  // or when the language file lacks the element, the English text must appear once and not twice.
  for (const TCase& c : cases) {
    SetLocalizationSettings({c.Language, "", ""});
    EXPECT_EQ(item.GetMeetingMessage(), c.Message) << c.Language;
  }
}

}  // namespace
}  // namespace gs
