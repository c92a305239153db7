// Reaching connected IM sessions: which sessions a JID selects, sessions
// that outlive the registry's entry, the registrar's SIP flag (directly and
// through a registration), stanzas queued or parked in pending.dat, privacy
// screening, and mail turned into an instant message over the IM service's
// real command pipe.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "im/IMService.h"
#include "im/IMUnitSessions.h"
#include "im/tests/IMAccountsFixture.h"
#include "mime/MimeUnitText.h"
#include "net/ServiceCommand.h"
#include "platform/RuntimeFolder.h"
#include "runtime/ServiceUnit.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitExecutable.h"
#include "testsupport/IMTestHost.h"
#include "voip/SIPLocationCalls.h"
#include "voip/SIPLocationTable.h"
#include "voip/SIPUnitMessage.h"

namespace gs {
namespace {

// A session as the IM service registers it, with its wake-up event.
TIMSessionPtr Session(const std::string& JID, int32_t Priority = 0, bool SIP = false) {
  auto session = std::make_shared<TIMSessionObject>();
  session->Data.JID = JID;
  session->Data.Presence.Priority = Priority;
  session->Data.Presence.SIP = SIP;
  // Woken dereferences the event without a check, so a session built for these tests needs one
  // from the start.
  session->Data.Event = std::make_unique<TSocketEvent>();
  return session;
}

// Polls with a zero timeout, so a session nobody woke gives false at once instead of blocking the
// test.
bool Woken(const TIMSessionPtr& session) { return session->Data.Event->WaitFor(0) == wrSignaled; }

// Keeps the order of the list, which matters because the selection cases compare whole vectors.
std::vector<std::string> JIDs(const TIMSessionList& list) {
  std::vector<std::string> jids;
  for (const TIMSessionPtr& session : list) jids.push_back(session->Data.JID);
  return jids;
}

// The IM service of the test: its holder with alice's sessions (priorities
// 5, 9 and 9) and its command pipe in a run-time folder of the test's own.
class IMSessionCalls : public IMFiles {
protected:
  void SetUp() override {
    IMFiles::SetUp();
    // The run-time folder is process-wide. It is saved before the switch, and the host starts only
    // once the new folder exists, since its command pipe lies there.
    FSavedRuntime = RuntimeFolder();
    SetRuntimeFolder(Dir / "run");
    ASSERT_TRUE(EnsureRuntimeFolder());
    ASSERT_TRUE(Host.Start()) << Host.Error();
    Phone = Session("alice@example.org/phone", 5);
    Desk = Session("alice@example.org/desk", 9);
    Laptop = Session("alice@example.org/laptop", 9);
    // The order in this list carries meaning for the tests: desk stands before laptop at equal
    // priority 9, and laptop is last. The registry and the fixture share ownership of each
    // session, so a test can inspect a session through its member after the registry has changed.
    IMService()->IMSessions["alice@example.org"] = {Phone, Desk, Laptop};
  }
  void TearDown() override {
    Host.Stop();
    SetRuntimeFolder(FSavedRuntime);
    IMFiles::TearDown();
  }

  test::TIMTestHost Host;
  TIMSessionPtr Phone, Desk, Laptop;

private:
  std::string FSavedRuntime;
};

TEST_F(IMSessionCalls, WhichSessionsAJIDSelects) {
  // All asks for each session of the user even when the resource is unknown; Single narrows a bare
  // JID to one session. A bare JID with neither flag still selects all three, and a resource that
  // matches, in any case, selects just its own session.
  struct TCase {
    const char* JID;
    bool All, Single;
    std::vector<std::string> Expected;
  } cases[] = {
      // The first of the two highest priorities.
      {"alice@example.org", false, true, {"alice@example.org/desk"}},
      {"ALICE@example.org", false, false,
       {"alice@example.org/phone", "alice@example.org/desk", "alice@example.org/laptop"}},
      {"alice@example.org/Phone", false, false, {"alice@example.org/phone"}},
      // A resource with no session reaches the user's last session.
      {"alice@example.org/car", false, true, {"alice@example.org/laptop"}},
      {"alice@example.org/car", true, false,
       {"alice@example.org/phone", "alice@example.org/desk", "alice@example.org/laptop"}},
      {"bob@example.org", true, false, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.JID);
    // The list starts with an entry in it to show that the call replaces the contents. For bob,
    // who has no session, it must come back empty and the result must be false.
    TIMSessionList list{Phone};
    EXPECT_EQ(GetSessionsOfJID(c.JID, list, c.All, c.Single), !c.Expected.empty());
    EXPECT_EQ(JIDs(list), c.Expected);
  }
  // For a bare JID this picks by priority as well: desk and laptop both have 9, and desk comes
  // first.
  EXPECT_EQ(FirstSessionOf("alice@example.org"), Desk);
  EXPECT_EQ(FirstSessionOf("bob@example.org"), nullptr);
  // The session named by the full JID is left out of the count, so desk gives 3 - 1 = 2. No
  // session is called car, so nothing is subtracted and the answer is 3.
  EXPECT_EQ(CountOtherSessions("alice@example.org/desk"), 2);
  EXPECT_EQ(CountOtherSessions("alice@example.org/car"), 3);
}

// A session looked up stays usable when the service drops it meanwhile.
TEST_F(IMSessionCalls, ASessionHandedOutOutlivesTheRegistry) {
  // Three owners hold the phone session after this line: the fixture, the registry and the local
  // pointer. The reset and the clear below remove two of them, which leaves the use count of 1
  // checked at the end.
  TIMSessionPtr session = FirstSessionOf("alice@example.org/phone");
  Phone.reset();
  IMService()->IMSessions.clear();
  ASSERT_NE(session, nullptr);
  std::string stanza = "<message/>";
  // The registry is empty now, so delivery finds no session and reports false, although the
  // session object itself is still alive and can be written to.
  EXPECT_FALSE(DeliverToSessions("alice@example.org", stanza, std::string()));
  session->Data.PendingXML += stanza;
  EXPECT_EQ(session->Data.JID, "alice@example.org/phone");
  EXPECT_EQ(session.use_count(), 1);
}

TEST_F(IMSessionCalls, SIPPresenceChangesOnlySessionsThatDiffer) {
  // Desk already has the flag that the call sets, so it is the one session that must stay
  // untouched. The JID is passed with a capital to show that the lookup ignores case.
  Desk->Data.Presence.SIP = true;
  IMUnit::SetIMSessionsSIPPresence("Alice@example.org", true);
  for (const TIMSessionPtr& s : {Phone, Laptop}) {
    EXPECT_TRUE(s->Data.Presence.SIP);
    EXPECT_TRUE(s->Data.Pending);
    EXPECT_EQ(s->Data.PendingFlags, kPendingSIPChanged);
    EXPECT_TRUE(Woken(s));
  }
  EXPECT_FALSE(Desk->Data.Pending);
  EXPECT_EQ(Desk->Data.PendingFlags, 0u);
  EXPECT_FALSE(Woken(Desk));

  // The same flag again wakes nobody.
  for (const TIMSessionPtr& s : {Phone, Desk, Laptop}) {
    // The first call left these marks behind. All of them, the event included, must be cleared, or
    // the checks after the second call would see old wake-ups.
    s->Data.Pending = false;
    s->Data.PendingFlags = 0;
    s->Data.Event->ResetEvent();
  }
  IMUnit::SetIMSessionsSIPPresence("alice@example.org", true);
  for (const TIMSessionPtr& s : {Phone, Desk, Laptop}) {
    EXPECT_FALSE(s->Data.Pending);
    EXPECT_EQ(s->Data.PendingFlags, 0u);
    EXPECT_FALSE(Woken(s));
  }
  // A full JID changes its own session only.
  IMUnit::SetIMSessionsSIPPresence("alice@example.org/desk", false);
  EXPECT_FALSE(Desk->Data.Presence.SIP);
  EXPECT_TRUE(Phone->Data.Presence.SIP);
}

// The registrar's first phone of an account switches the account's sessions
// on through the seam this unit serves; the location's end switches them off.
TEST_F(IMSessionCalls, ARegistrationSwitchesTheSessionsThroughTheSeam) {
  TSIPServer server;
  server.ParseData(
      "REGISTER sip:example.org SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1\r\n"
      "From: <sip:alice@example.org>;tag=1\r\nTo: <sip:alice@example.org>\r\nCall-ID: c1\r\nCSeq: 1 REGISTER\r\n"
      "Contact: <sip:alice@192.0.2.1:5060>\r\nExpires: 600\r\nContent-Length: 0\r\n\r\n",
      nullptr, nullptr);
  // The request was parsed from text and not received from a socket, so the peer's address, port
  // and transport are filled in by hand before registering.
  server.Info.RemoteAddress = "192.0.2.1";
  server.Info.RemotePort = 5060;
  server.Info.Transport = "UDP";
  TSIPLocationTable table;
  // Nothing here touches the sessions directly. The registration alone must raise the SIP flag on
  // all three, which started with it off.
  ASSERT_TRUE(table.RegisterLocation(server.Info, "c1", "alice@example.org", "alice", "example.org", nullptr, false));
  for (const TIMSessionPtr& s : {Phone, Desk, Laptop}) {
    EXPECT_TRUE(s->Data.Presence.SIP);
    EXPECT_EQ(s->Data.PendingFlags, kPendingSIPChanged);
  }
  {
    // FindLocation and RemoveLocation run under one hold of the table's lock, so the entry found
    // cannot change before it is removed. The block releases the lock before the sessions are
    // checked.
    std::lock_guard guard(table.Lock);
    table.RemoveLocation(table.FindLocation("alice@example.org"));
  }
  for (const TIMSessionPtr& s : {Phone, Desk, Laptop}) EXPECT_FALSE(s->Data.Presence.SIP);
}

// "from" is set on the stanza's element (replaced where it stood, else
// added last); the text is otherwise written back as the XML writer does.
TEST_F(IMSessionCalls, DeliveringStampsTheSenderAndQueues) {
  struct TCase {
    const char* In;
    const char* Out;
  } cases[] = {
      {"<message to='alice@example.org' type='chat'><body>a &amp; b</body></message>",
       "<message to=\"alice@example.org\" type=\"chat\" from=\"bob@example.org/x\"><body>a &amp; b</body></message>"},
      {"<presence from='eve@evil.net' to='alice@example.org'><show>away</show></presence>",
       "<presence from=\"bob@example.org/x\" to=\"alice@example.org\"><show>away</show></presence>"},
      {"<iq type=\"set\" id=\"r1\"><query xmlns=\"jabber:iq:roster\"/></iq>",
       "<iq type=\"set\" id=\"r1\" from=\"bob@example.org/x\"><query xmlns=\"jabber:iq:roster\"/></iq>"},
      // White space between elements is not kept.
      {"<message>\n  <body>x</body>\n</message>", "<message from=\"bob@example.org/x\"><body>x</body></message>"},
  };
  std::string queued;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.In);
    // The call rewrites the stanza in place, so each case needs its own modifiable copy.
    std::string stanza = c.In;
    EXPECT_TRUE(DeliverToSessions("alice@example.org/desk", stanza, "bob@example.org/x"));
    EXPECT_EQ(stanza, c.Out);
    queued += c.Out;
  }
  // PendingXML is appended to and not replaced: the four stanzas stand one after another in the
  // order they were delivered. The full JID keeps them away from the phone session.
  EXPECT_EQ(Desk->Data.PendingXML, queued);
  EXPECT_TRUE(Desk->Data.Pending);
  EXPECT_TRUE(Woken(Desk));
  EXPECT_TRUE(Phone->Data.PendingXML.empty());

  // With an empty sender the stanza is queued without a from attribute, and the bare JID reaches
  // all sessions of the account.
  std::string stanza = "<message><body>all</body></message>";
  EXPECT_TRUE(DeliverToSessions("alice@example.org", stanza, std::string()));
  // Desk is left out here because its queue still starts with the four stanzas from above.
  for (const TIMSessionPtr& s : {Phone, Laptop}) EXPECT_EQ(s->Data.PendingXML, stanza);
  EXPECT_FALSE(DeliverToSessions("bob@example.org", stanza, std::string()));
  // Text that holds no element gets no sender and goes nowhere.
  std::string text = "just text";
  EXPECT_FALSE(DeliverToSessions("alice@example.org", text, "bob@example.org"));
  EXPECT_EQ(Phone->Data.PendingXML, stanza);
}

TEST_F(IMSessionCalls, ParkedStanzasGoToPendingDatAndWakeTheSessions) {
  // The stanza is stored as escaped text inside a data element, so its own tags do not mix with
  // the markup of the file.
  EXPECT_TRUE(QueuePendingData("alice@example.org", "<message><body>later</body></message>", false, true));
  const std::string pending = test::Get(Alice + kPendingFile);
  EXPECT_NE(pending.find("<data sendto=\"single\" jid=\"alice@example.org\">&lt;message&gt;&lt;body&gt;later"),
            std::string::npos)
      << pending;
  // Only desk, the first of the highest priority, is marked and woken. Its PendingXML stays empty
  // because the stanza lies in the file, not in the session's queue.
  EXPECT_TRUE(Desk->Data.Pending);
  EXPECT_TRUE(Woken(Desk));
  EXPECT_TRUE(Desk->Data.PendingXML.empty());
  EXPECT_FALSE(Phone->Data.Pending);
  // No account, no folder: nothing written.
  EXPECT_FALSE(QueuePendingData("nobody@example.org", "<message/>", true, false));
}

// ---- privacy -------------------------------------------------------------------------

TPrivacyItem Rule(TPrivacyType type, const std::string& value, TPrivacyAction action,
                  std::array<bool, 5> source = {true, true, true, true, true}) {
  // Source holds one switch for each kind of stanza. They are all on by default, so a rule built
  // without that argument applies to each kind.
  TPrivacyItem item;
  item.Type_ = type;
  item.Value = value;
  item.Action = action;
  item.Source = source;
  return item;
}

TEST_F(IMSessionCalls, PrivacyRulesDecideInOrder) {
  // Alice's roster: bob subscribed from her side in "Friends"; the domain's
  // shared roster holds dave in "Staff".
  test::Put(Alice + "roster.dat", "bob%40example.org;Bob;Friends;;2;;\r\n");
  // Both rosters write the @ of a JID as %40. Dave's entry has 0 where bob's has 2, yet the shared
  // roster makes him count as subscribed both ways.
  test::Put(ConfigFolder + "example.org/roster.dat", "dave%40example.org;Dave;Staff;;0;;\r\n");
  // A rule with these switches passes over incoming presence, so the deny-all rule in the "other
  // kind" case does not block it.
  const std::array<bool, 5> messagesOnly{true, false, false, false, true};
  // The first rule that matches decides. With bob allowed before a deny-all rule, bob passes at
  // the first rule, while eve misses it and is blocked by the second. When no rule matches, the
  // stanza passes. The owner's own address passes even a deny-all rule, whatever its case or
  // resource.
  struct TCase {
    const char* Name;
    std::vector<TPrivacyItem> Rules;
    const char* Sender;
    TPrivacySource Kind;
    bool Blocked;
  } cases[] = {
      {"bare domain, with resource", {Rule(ptJID, "evil.net", paDeny)}, "x@Evil.net/r", psMessage, true},
      {"bare domain, bare JID", {Rule(ptJID, "evil.net", paDeny)}, "x@evil.net", psMessage, true},
      {"bare domain, other domain", {Rule(ptJID, "evil.net", paDeny)}, "x@good.net", psMessage, false},
      {"JID written with capitals", {Rule(ptJID, "Spam@Evil.net", paDeny)}, "spam@evil.net/r", psMessage, true},
      {"full JID, other resource", {Rule(ptJID, "x@evil.net/a", paDeny)}, "x@evil.net/b", psMessage, false},
      {"none: on no roster", {Rule(ptSubscription, "none", paDeny)}, "stranger@else.net", psMessage, true},
      {"none: subscribed", {Rule(ptSubscription, "none", paDeny)}, "bob@example.org/x", psMessage, false},
      {"from", {Rule(ptSubscription, "from", paDeny)}, "bob@example.org", psMessage, true},
      {"to", {Rule(ptSubscription, "to", paDeny)}, "bob@example.org", psMessage, false},
      {"shared roster counts both", {Rule(ptSubscription, "both", paDeny)}, "dave@example.org", psMessage, true},
      {"own group", {Rule(ptGroup, "Friends", paDeny)}, "bob@example.org", psMessage, true},
      {"shared group", {Rule(ptGroup, "Staff", paDeny)}, "dave@example.org", psMessage, true},
      {"group of others", {Rule(ptGroup, "Friends", paDeny)}, "dave@example.org", psMessage, false},
      {"other kind", {Rule(ptAll, "", paDeny, messagesOnly)}, "x@evil.net", psPresenceIn, false},
      {"first match", {Rule(ptJID, "bob@example.org", paAllow), Rule(ptAll, "", paDeny)}, "bob@example.org",
       psIQ, false},
      {"after the first", {Rule(ptJID, "bob@example.org", paAllow), Rule(ptAll, "", paDeny)}, "eve@example.org",
       psIQ, true},
      {"never the owner", {Rule(ptAll, "", paDeny)}, "ALICE@example.org/phone", psMessage, false},
      {"nothing matches", {Rule(ptNone, "", paDeny)}, "x@evil.net", psMessage, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPrivacy privacy;
    privacy.List = c.Rules;
    // The rules are handed over directly, so neither a session's active list nor the account's
    // stored one plays a part in these cases.
    EXPECT_EQ(IsBlockedByPrivacy(c.Kind, c.Sender, std::string(), "alice@example.org", &privacy), c.Blocked);
  }
  TPrivacy denyAll;
  denyAll.List = {Rule(ptAll, "", paDeny)};
  // When the first sender argument is empty, the next one is screened in its place. With both
  // empty there is nobody to screen, and even deny-all lets the stanza pass.
  EXPECT_TRUE(IsBlockedByPrivacy(psMessage, std::string(), "eve@evil.net", "alice@example.org", &denyAll));
  EXPECT_FALSE(IsBlockedByPrivacy(psMessage, std::string(), std::string(), "alice@example.org", &denyAll));
}

// A connected owner is screened by the list its session made active; with no
// session, the account's default list applies.
TEST_F(IMSessionCalls, TheActiveListComesBeforeTheDefault) {
  // An item without type and value matches any sender, so this list denies everyone except the
  // owner.
  const std::string strict = "<list name=\"strict\"><item action=\"deny\"/></list>";
  // The list is URL-encoded so that its XML takes up a single line of the file.
  test::Put(Alice + "privacy.dat", "strict\r\nstrict\r\n" + URLEncode(strict) + "\r\n");
  // The two lists contradict each other on purpose: the active one allows everybody and the stored
  // one denies, so the result shows which of them was used.
  Desk->Data.Privacy.Active = "open";
  Desk->Data.Privacy.List = {Rule(ptAll, "", paAllow)};
  Desk->Data.UserData.MailboxPath = "example.org/alice/";
  EXPECT_FALSE(IsBlockedByPrivacy(psMessage, "eve@evil.net", std::string(), "alice@example.org", nullptr));
  // Desk still carries its open list, but without a registry entry it can no longer be found, so
  // the same sender is now blocked by the stored list.
  IMService()->IMSessions.clear();
  EXPECT_TRUE(IsBlockedByPrivacy(psMessage, "eve@evil.net", std::string(), "alice@example.org", nullptr));
  // An owner without account has no rules.
  EXPECT_FALSE(IsBlockedByPrivacy(psMessage, "eve@evil.net", std::string(), "nobody@example.org", nullptr));
}

// ---- mail to IM ----------------------------------------------------------------------

std::string Element(const test::TIMHostCommand& command) { return command.Args.size() > 3 ? command.Args[3] : ""; }

TEST_F(IMSessionCalls, MessagesReachAccountsByConnection) {
  // A target with ?online is sent only to a connected user; without it the message goes out
  // anyway, marked as delayed when the user is disconnected. An account that does not exist gets
  // nothing.
  struct TCase {
    const char* Name;
    const char* To;
    bool Connected;
    bool Sent;
    bool Delayed;
  } cases[] = {
      {"online, connected", "xmpp:alice@example.org?online", true, true, false},
      {"online, disconnected", "xmpp:alice@example.org?online", false, false, false},
      {"stored for later", "xmpp:alice@example.org", false, true, true},
      {"plain address, connected", "<alice@example.org>", true, true, false},
      {"no account", "xmpp:nobody@example.org", true, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Whether alice counts as connected is decided by this file in her folder, not by the
    // fixture's sessions, which stay registered in all five cases.
    if (c.Connected) test::Put(Alice + kLastFile, "<data><handle>7</handle></data>");
    else DeleteFileUtf8(Alice + kLastFile, true);
    // The host keeps the commands of earlier cases, so each case compares with the count before
    // it. Over the five cases the count grows from 0 to 3.
    const size_t before = Host.Commands().size();
    EXPECT_EQ(IMSendMessage("ann@remote.net", c.To, "", "hello", "chat", "", "", {}), c.Sent);
    const std::vector<test::TIMHostCommand> commands = Host.Commands();
    // This has to be fatal: with a wrong count, back() below would read another case's command or
    // an empty vector.
    ASSERT_EQ(commands.size(), before + (c.Sent ? 1 : 0));
    if (!c.Sent) continue;
    EXPECT_EQ(commands.back().Command, kIMCommand);
    EXPECT_EQ(commands.back().Args[0], kIMSendMessageCommandName);
    // The target has lost its xmpp: prefix, its ?online part or its angle brackets by now; the
    // pipe carries the bare address.
    EXPECT_EQ(commands.back().Args[1], "alice@example.org");
    EXPECT_EQ(commands.back().Args[2], "ann@remote.net");
    const std::string element = Element(commands.back());
    // Only the start is compared, because a delayed message continues with a time stamp that
    // differs from run to run.
    const std::string head =
        "<message from=\"ann@remote.net\" to=\"alice@example.org\" type=\"chat\"><body>hello</body>";
    EXPECT_EQ(element.substr(0, head.size()), head) << element;
    EXPECT_EQ(element.find("<x ") != std::string::npos, c.Delayed) << element;
    // The stamp is taken from the clock, so only its shape can be checked here. The next test
    // passes a fixed time and compares the exact value.
    if (c.Delayed) {
      EXPECT_TRUE(std::regex_search(element, std::regex("<x from=\"ann@remote.net\" stamp=\"\\d{8}T\\d\\d:\\d\\d:\\d\\d\" "
                                                        "xmlns=\"jabber:x:delay\"/></message>$")))
          << element;
    }
  }
}

TEST_F(IMSessionCalls, TheMessageElementFromMailText) {
  // A fixed time makes the stamp predictable. It is expected in UTC, so the result must not depend
  // on the time zone of the machine.
  const std::time_t noon = 1765800000;  // 2025-12-15 12:00:00 UTC
  // The third case asks for the delay mark but has an empty body, and no mark is written. In the
  // last one the control characters 01, 1F and 02 vanish, the tab becomes &#9;, and the two
  // invalid bytes FF and FE turn into one space each. A display name becomes a nick element; a
  // plain address gives none.
  struct TCase {
    const char* Name;
    std::string From, Subject, Body;
    bool Delayed;
    std::string Expected;
  } cases[] = {
      {"display name", "\"Ann Smith\" <ann@remote.net>", "", "hi", false,
       "<message from=\"ann@remote.net\" to=\"t@x\" type=\"chat\"><nick xmlns=\"http://jabber.org/protocol/nick\">"
       "Ann Smith</nick><body>hi</body></message>"},
      {"plain address", "ann@remote.net", "", "hi", false,
       "<message from=\"ann@remote.net\" to=\"t@x\" type=\"chat\"><body>hi</body></message>"},
      {"bracket first", "<ann@remote.net>", "s", "", true,
       "<message from=\"ann@remote.net\" to=\"t@x\" type=\"chat\"><subject>s</subject><body/></message>"},
      {"forbidden controls and bad bytes", "a@b", "s\x01\x1f", "x\x02y\t<\xff\xfe\r\n", true,
       "<message from=\"a@b\" to=\"t@x\" type=\"chat\"><subject>s</subject><body>xy&#9;&lt;  &#13;&#10;</body>"
       "<x from=\"a@b\" stamp=\"20251215T12:00:00\" xmlns=\"jabber:x:delay\"/></message>"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string xml = IMMessageXML(c.From, "t@x", c.Subject, c.Body, "chat", "", "", {}, c.Delayed, noon);
    EXPECT_EQ(xml, c.Expected);
    // Parsing the result again shows that it is well-formed, which a comparison with a handwritten
    // string would not prove.
    TXMLObject parsed;
    EXPECT_TRUE(parsed.ParseXML(xml));
  }
  // Extra attributes in order and raw extra XML last; a name XML refuses
  // sends nothing.
  EXPECT_EQ(IMMessageXML("a@b", "t@x", "", "b", "", "<html xmlns='h'/>", "note", {{"id", "1"}, {"lang", "en"}},
                         false, noon),
            "<note from=\"a@b\" to=\"t@x\" id=\"1\" lang=\"en\"><body>b</body><html xmlns='h'/></note>");
  // An element name with a space and an attribute name with a quote both give an empty string, so
  // a caller must take an empty result as nothing to send.
  EXPECT_EQ(IMMessageXML("a@b", "t@x", "", "b", "", "", "bad name", {}, false, noon), "");
  EXPECT_EQ(IMMessageXML("a@b", "t@x", "", "b", "", "", "", {{"a\"=", "1"}}, false, noon), "");
}

// smtp's forwarding of a mail to an "xmpp:" target, served by this
// subsystem, reaches the IM service's pipe; with no e-mail gateway service
// the sender is the server's domain and the mail's From stays in the text.
TEST_F(IMSessionCalls, AMailToAnXMPPTargetReachesTheIMService) {
  TSMTPConnection c;
  c.FileName = Dir / "mail.eml";
  test::Put(c.FileName, "From: Alice <alice@example.org>\r\nTo: bob@example.org\r\nSubject: hi\r\n\r\nbody\r\n");
  // The mail's recipient is bob, but the message goes to alice: the xmpp: target decides where it
  // is sent, not this field.
  c.Recipient = "<bob@example.org>";
  ASSERT_TRUE(ForwardMessageToIM(c, "xmpp:alice@example.org", std::string(), false));
  const std::vector<test::TIMHostCommand> commands = Host.Commands();
  // Fatal, because the lines below index the first command.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].Args[1], "alice@example.org");
  EXPECT_EQ(commands[0].Args[2], "example.org");
  const std::string element = Element(commands[0]);
  // Were the nick element missing, find would return npos and substr the whole element, so the
  // comparison would fail rather than pass by accident.
  EXPECT_EQ(element.substr(0, element.find("</nick>")),
            "<message from=\"example.org\" to=\"alice@example.org\" type=\"chat\"><nick "
            "xmlns=\"http://jabber.org/protocol/nick\">Alice");
  // The body starts with the Subject and From headers, then an empty line and the mail text. The
  // To header is left out, and the line break that ends the mail is dropped. Each CR LF inside is
  // written as &#13;&#10;.
  EXPECT_NE(element.find("<body>Subject: hi&#13;&#10;From: Alice &lt;alice@example.org&gt;&#13;&#10;&#13;&#10;body"
                         "</body>"),
            std::string::npos)
      << element;
}

}  // namespace
}  // namespace gs
