// Roster updates: the push built from the items, subscriptions kept, merged
// or replaced, removals and the contact's side of them (local and remote),
// a module's whole list merged in, iq ids, and many updates of one roster at
// once.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/XMLUnit.h"
#include "accounts/AccountUnitLookup.h"
#include "im/IMForwardEntries.h"
#include "im/IMService.h"
#include "im/IMUnitRoster.h"
#include "im/tests/IMAccountsFixture.h"

namespace gs {
namespace {

// Fields not named here keep their defaults; tests set Name, Ask or Remove on the result.
// Subscription counts none, to, from and both as 0 to 3.
TRosterItem Item(const std::string& JID, int32_t Subscription = 0, const std::string& Groups = "") {
  TRosterItem item;
  item.JID = JID;
  item.SubscriptionValue = Subscription;
  item.Groups = Groups;
  return item;
}

// What the remote-server entries were asked.
struct TRemoteRecorder {
  // Static because the two entries are installed without an object; SetUp resets both fields so
  // that no test sees another's traffic.
  static inline bool Allowed = false;
  static inline std::vector<std::string> Sent;
  static bool IsAllowed(const std::string&) { return Allowed; }
  static bool Send(const std::string& Stanza, const std::string& Target, const std::string& From,
                   const TUserSetting*) {
    Sent.push_back(From + " -> " + Target + ": " + Stanza);
    return true;
  }
};

// Alice's roster with a session of hers that receives the pushes.
class IMRoster : public IMFiles {
protected:
  void SetUp() override {
    IMFiles::SetUp();
    ASSERT_NE(StartIMService(), nullptr);
    Session = std::make_shared<TIMSessionObject>();
    Session->Data.JID = "alice@example.org/desk";
    // The list is keyed by the bare address, while the session's own JID carries the resource.
    IMService()->IMSessions["alice@example.org"] = {Session};
    TRemoteRecorder::Allowed = false;
    TRemoteRecorder::Sent.clear();
    // The entries found here are put back in TearDown, so the recorder does not outlive the test.
    FSavedEntries = SetIMForwardEntries({TRemoteRecorder::IsAllowed, TRemoteRecorder::Send});
  }
  void TearDown() override {
    SetIMForwardEntries(FSavedEntries);
    StopIMService();
    IMFiles::TearDown();
  }

  TRoster Roster(const std::string& folder) {
    TRoster roster;
    LoadRoster(folder, roster, "", "", false, false, nullptr);
    return roster;
  }
  // The items of the last push, without the iq around them.
  std::string PushedItems() {
    TXMLObject root;
    root.ParseXML(Session->Data.PendingXML);
    // PendingXML can hold several pushes one after another, so the last iq is the newest one.
    const TXMLChildren pushes = root.ChildArray("iq");
    if (pushes.empty()) return std::string();
    const TXMLObject* query = pushes[pushes.size() - 1]->Child("query");
    std::string items;
    for (const TXMLObject* child : query->Children()) items += child->XML(false, false, 0);
    return items;
  }

  TIMSessionPtr Session;

private:
  TIMForwardEntries FSavedEntries;
};

TEST_F(IMRoster, ThePushShowsEachItem) {
  TRosterItem room = Item("room@conference.example.org", 0);
  room.FType = "conference";
  room.Name = "Room";
  // The empty parts between the separators make no group elements, yet the stored text keeps them
  // as given.
  TRosterItem bob = Item("bob@example.org", kSubscriptionBoth, "Work;;;;Friends");
  bob.Ask = "subscribe";
  bob.XTags = "<note>x</note>";
  ASSERT_TRUE(UpdateRoster("alice@example.org", Alice, {bob, room}, true, "", false, false));
  EXPECT_TRUE(std::regex_match(Session->Data.PendingXML,
                               std::regex("<iq type=\"set\" id=\"tks_[a-y]{8}\"><query xmlns=\"jabber:iq:roster\">.*")))
      << Session->Data.PendingXML;
  EXPECT_EQ(PushedItems(),
            "<item jid=\"bob@example.org\" ask=\"subscribe\" subscription=\"both\"><group>Work</group>"
            "<group>Friends</group><note>x</note></item>"
            "<conference jid=\"room@conference.example.org\" name=\"Room\" type=\"conference\" "
            "subscription=\"none\"/>");
  EXPECT_TRUE(Session->Data.Pending);
  const TRoster roster = Roster(Alice);
  ASSERT_EQ(roster.size(), 2u);
  EXPECT_EQ(roster[0].Groups, "Work;;;;Friends");
  EXPECT_EQ(roster[1].FType, "conference");
}

TEST_F(IMRoster, SubscriptionsKeptMergedOrReplaced) {
  struct TCase {
    const char* Name;
    bool Keep, CopyAsk, Merge;
    const char* Subscription;
    const char* Ask;
    const char* Groups;
  } cases[] = {
      {"merge", false, false, true, "both", "", "Old"},
      {"replace", false, true, false, "from", "subscribe", ""},
      {"keep", true, false, false, "to", "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Fields are address, name, groups, ask and subscription. The entry holds 2 (from) and the
    // update brings 1 (to): merging gives 3 (both) and takes over the stored group, Keep lets the
    // new "to" stand, and the row with CopyAsk alone ends with the stored "from" and its ask.
    test::Put(Alice + "roster.dat", "bob%40example.org;Bob;Old;subscribe;2;;\r\n");
    // Without this a push left from the case before could stand in for a missing one.
    Session->Data.PendingXML.clear();
    // The address differs from the stored one in its first letter, and the entry still has to be
    // found.
    ASSERT_TRUE(UpdateRoster("alice@example.org", Alice, {Item("Bob@example.org", kSubscriptionTo)}, c.Keep, "",
                             c.CopyAsk, c.Merge));
    TXMLObject item;
    item.ParseXML(PushedItems());
    const TXMLObject* pushed = item.Child("item");
    ASSERT_NE(pushed, nullptr);
    EXPECT_EQ(pushed->Attribute("subscription"), c.Subscription);
    EXPECT_EQ(pushed->Attribute("ask"), c.Ask);
    EXPECT_EQ(XMLChildValue(pushed, "group", xetXML, "", false), c.Groups);
    // The entry was replaced, not added beside.
    EXPECT_EQ(Roster(Alice).size(), 1u);
  }
}

TEST_F(IMRoster, RemovingAnAbsentEntryChangesNothing) {
  const std::string before = "carol%40example.org;Carol;;;3;;\r\n";
  test::Put(Alice + "roster.dat", before);
  TRosterItem gone = Item("bob@example.org");
  gone.Remove = true;
  // Succeeds although there is nothing to remove: the file keeps its bytes and bob gets no notice,
  // but the session is still sent the removal.
  EXPECT_TRUE(UpdateRoster("alice@example.org", Alice, {gone}, false, "", false, false));
  EXPECT_EQ(test::Get(Alice + "roster.dat"), before);
  EXPECT_FALSE(FileExistsUtf8(MailRoot + "example.org/bob/~im/pending.dat", true));
  EXPECT_NE(PushedItems().find("subscription=\"remove\""), std::string::npos);
}

// A local contact gets the two presences in its pending.dat and loses its
// "from" subscription to the owner; a remote one is reached only when its
// server is allowed.
TEST_F(IMRoster, ARemovedContactIsTold) {
  const std::string bobFolder = MailRoot + "example.org/bob/~im/";
  ForceDirectory(bobFolder, true);
  // Bob's own roster lists alice as 3 (both), so the half he loses can be seen further down.
  test::Put(bobFolder + "roster.dat", "alice%40example.org;Alice;;;3;;\r\n");
  test::Put(Alice + "roster.dat",
            "bob%40example.org;Bob;;;3;;\r\nzed%40remote.net;Zed;;;3;;\r\ncarol%40example.org;Carol;;;3;;\r\n");
  TRosterItem bob = Item("Bob@example.org");
  bob.Remove = true;
  // The owner is given with a resource here, and the presences still carry the bare address.
  ASSERT_TRUE(UpdateRoster("alice@example.org/desk", Alice, {bob}, false, "", false, false));
  const TRoster left = Roster(Alice);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].JID, "carol@example.org");  // the last entry took bob's place
  EXPECT_EQ(left[1].JID, "zed@remote.net");
  // The stanzas are stored encoded, so the expected text is encoded before the search. It keeps
  // the spelling of the request, "Bob", not that of the roster.
  const std::string pending = test::Get(bobFolder + "pending.dat");
  EXPECT_NE(pending.find(XMLEncodeText("<presence from=\"alice@example.org\" to=\"Bob@example.org\" "
                                       "type=\"unsubscribe\"/><presence from=\"alice@example.org\" "
                                       "to=\"Bob@example.org\" type=\"unsubscribed\"/>")),
            std::string::npos)
      << pending;
  const TRoster bobs = Roster(bobFolder);
  ASSERT_EQ(bobs.size(), 1u);
  // 3 (both) without 2 (from) leaves 1 (to).
  EXPECT_EQ(bobs[0].SubscriptionValue, kSubscriptionTo);
  EXPECT_TRUE(TRemoteRecorder::Sent.empty());

  TRosterItem zed = Item("zed@remote.net");
  zed.Remove = true;
  // The update succeeds even though the server may not be contacted; just the notice is left out.
  ASSERT_TRUE(UpdateRoster("alice@example.org", Alice, {zed}, false, "", false, false));
  EXPECT_TRUE(TRemoteRecorder::Sent.empty());
  // The removal above took the entry out, and an absent contact gets no notice, so it is put back
  // for the allowed case.
  test::Put(Alice + "roster.dat", "zed%40remote.net;Zed;;;3;;\r\n");
  TRemoteRecorder::Allowed = true;
  ASSERT_TRUE(UpdateRoster("alice@example.org", Alice, {zed}, false, "", false, false));
  // Comparing the whole list also shows that both presences went out in a single call.
  EXPECT_EQ(TRemoteRecorder::Sent,
            std::vector<std::string>{"alice@example.org -> zed@remote.net: <presence from=\"alice@example.org\" "
                                     "to=\"zed@remote.net\" type=\"unsubscribe\"/><presence "
                                     "from=\"alice@example.org\" to=\"zed@remote.net\" type=\"unsubscribed\"/>"});
}

TEST_F(IMRoster, AnUnreadableRosterIsLeftAlone) {
  test::Put(Alice + "roster.dat", "bob%40example.org;Bob;;;3;;\r\n");
  TStubFilesCache cache;
  cache.Unreadable = Alice + "roster.dat";
  // The stub is a local object, so the former cache has to be back before the test returns; the
  // check in between is an EXPECT, which does not leave early.
  ISmallFilesCache* previous = SetSmallFilesCache(&cache);
  EXPECT_FALSE(UpdateRoster("alice@example.org", Alice, {Item("bob@example.org")}, false, "", false, false));
  SetSmallFilesCache(previous);
  EXPECT_TRUE(Session->Data.PendingXML.empty());
  EXPECT_EQ(test::Get(Alice + "roster.dat"), "bob%40example.org;Bob;;;3;;\r\n");
}

TEST_F(IMRoster, AModuleListRemovesOnlyAbsentContactsOfItsDomain) {
  test::Put(Alice + "roster.dat",
            "a%40icq.example.org;A;;;3;;\r\nb%40ICQ.example.org;B;;;3;;\r\nc%40other.net;C;;;3;;\r\n");
  TRoster changes;
  // The list holds the domain's contacts as the module knows them. The first stored contact is
  // missing from it and is removed, the second matches despite its case and yields no change, the
  // third belongs to another domain and is left out, and the doubled address is new.
  MergeRoster("icq.example.org", Alice,
              {Item("b@ICQ.example.org"), Item("d@icq.example.org", 1), Item("d@icq.example.org", 2)}, changes);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].JID, "a@icq.example.org");
  EXPECT_TRUE(changes[0].Remove);
  EXPECT_EQ(changes[1].JID, "d@icq.example.org");
  EXPECT_FALSE(changes[1].Remove);
  EXPECT_EQ(changes[1].SubscriptionValue, 1);  // the first of two wins
}

TEST_F(IMRoster, ClearingASubscription) {
  test::Put(Alice + "roster.dat", "bob%40example.org;Bob;;;3;;\r\ncarol%40example.org;Carol;;;3;;\r\n");
  TUserSetting alice;
  ASSERT_TRUE(GetAccountOfType("alice@example.org", alice, aaUser));
  EXPECT_TRUE(ClearRosterSubscription(alice, "BOB@example.org"));
  // The value is 0 by now, so a second call finds nothing to clear and says so.
  EXPECT_FALSE(ClearRosterSubscription(alice, "bob@example.org"));
  const TRoster roster = Roster(Alice);
  EXPECT_EQ(roster[1].SubscriptionValue, 3);
  EXPECT_EQ(roster[0].SubscriptionValue, 0);
}

TEST(IMRosterIds, TextsAndIds) {
  EXPECT_EQ(SubscriptionText(0), "none");
  EXPECT_EQ(SubscriptionText(1), "to");
  EXPECT_EQ(SubscriptionText(2), "from");
  EXPECT_EQ(SubscriptionText(3), "both");
  EXPECT_EQ(SubscriptionText(7), "remove");
  std::string letters;
  // 2000 ids give 16000 letters, so the chance that one of 25 is missed by a fair draw is
  // negligible.
  for (int i = 0; i < 2000; ++i) {
    const std::string id = NewIQId();
    ASSERT_TRUE(std::regex_match(id, std::regex("tks_[a-y]{8}"))) << id;
    letters += id.substr(4);
  }
  // All 25 letters turn up, so none is left out of the draw.
  std::sort(letters.begin(), letters.end());
  letters.erase(std::unique(letters.begin(), letters.end()), letters.end());
  EXPECT_EQ(letters, "abcdefghijklmnopqrstuvwxy");
}

// Eight threads adding to one roster at once: every addition is kept.
TEST_F(IMRoster, ConcurrentUpdatesKeepEveryChange) {
  // The addresses run from c0_0 to c7_11 without repeats, which makes 96 entries. If two updates
  // read the same old file, one of them would overwrite the other's addition and the count would
  // fall short.
  constexpr int kThreads = 8, kEach = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i)
        UpdateRoster("alice@example.org", Alice,
                     {Item("c" + std::to_string(t) + "_" + std::to_string(i) + "@example.net", 3)}, true, "", false,
                     false);
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(Roster(Alice).size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace gs
