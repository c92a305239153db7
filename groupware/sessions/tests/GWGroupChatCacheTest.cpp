#include "groupware/sessions/GWGroupChatCache.h"

#include <gtest/gtest.h>

#include <thread>

#include "Components/Lib/UtilsUnit.h"
#include "groupware/sessions/GWEventList.h"
#include "groupware/sessions/GWSessionTransactions.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"
#include "platform/DateTimeCore.h"

namespace gs {
namespace {

constexpr char kTeam[] = "0123456789ab";
constexpr char kOtherGroup[] = "ba9876543210";
constexpr char kOwner[] = "own000000001";
constexpr char kPrefix[] = "Team\\";

class GWGroupChatCacheTest : public test::TSessionDBFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    if (IsSkipped()) return;
    FreshTables({"GW_GroupChatPairs"});
    s = NewChatSession();
    // Messages 100 and 300, a shared file link 200, a plain event, and
    // messages of another folder and of another group's chat.
    Item("m1", kTeam, "Chat", Chat(), 100);
    Item("m2", kTeam, "Chat", Chat(), 300);
    Item("l1", kTeam, "Chat", CalendarDefinition("FILECLASSLINK"), 200);
    Item("e1", kTeam, "Chat", CalendarDefinition("EVENTCLASSEVENT"), 400);
    Item("x1", kTeam, "Other", Chat(), 400);
    Item("y1", kOtherGroup, "Chat", Chat(), 400);
  }

  // A session of the owner with the team group and its chat open as a
  // folder session.
  TGWSessionRef NewChatSession() {
    TGWSessionRef session = Make();
    session->OwnerID = kOwner;
    AddGroup(*session.Get(), "g", kTeam);
    TGroupSession& folder = AddGroup(*session.Get(), "f", kTeam);
    folder.GroupType = gtFolder;
    folder.GroupFolder = "Chat";
    folder.GroupInitFolder = std::string(kPrefix) + "Chat";
    folder.FolderType = Chat();
    folder.Rights.Admin = true;
    return session;
  }
  static std::string Chat() { return CalendarDefinition("EVENTCLASSGROUPCHAT"); }
  static void Item(const std::string& id, const std::string& group, const std::string& folder, const std::string& cls,
                   int32_t created) {
    Exec("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass, Evn_Created) VALUES ('" + id + "', '" +
         group + "', '" + folder + "', '" + cls + "', " + std::to_string(created) + ")");
  }
  static std::vector<std::string> Pairs() {
    return Values("SELECT GcpTimeStamp FROM GW_GroupChatPairs WHERE GcpOwn_ID = '" + std::string(kOwner) +
                  "' AND GcpGrp_ID = '" + kTeam + "' AND GcpFolder = 'Chat'");
  }
  int32_t Count(TGWSessionObject& session) { return GetGroupChatUnreadCount(session, kTeam, "Chat", kPrefix); }
  // What the commit of a new message sends.
  static void NewMessageNotice(TGWSessionObject& sender) {
    QueueNotification(sender, kCalendarServiceType, sender.Email, naAdd, ntItem, "m9;" + Chat() + ";Chat");
  }

  TGWSessionRef s;
};

TEST_P(GWGroupChatCacheTest, NeverReadChatCountsEveryItemAndRereadsThePair) {
  EXPECT_EQ(GroupwareAPI().GetGroupChatUnreadCount(s.Get(), kTeam, "Chat", kPrefix), 3)
      << "messages and links of that chat only, through the served API";
  EXPECT_EQ(Pairs(), (std::vector<std::string>{"-1"})) << "the pair is stored as never read";
  // The session that stored the pair counts from 0 and does not read it
  // again; another session loads the stored -1 and reads it at every count.
  TGWSessionRef next = NewChatSession();
  EXPECT_EQ(Count(*next.Get()), 3);
  Exec("UPDATE GW_GroupChatPairs SET GcpTimeStamp = 150");
  EXPECT_EQ(Count(*next.Get()), 3) << "the count stays cached";
  for (TGWSessionRef* session : {&s, &next}) InvalidateGroupChatCache(*session->Get(), "Chat");
  EXPECT_EQ(s->FolderRefresh.load(), 1u);
  EXPECT_EQ(Count(*s.Get()), 3);
  EXPECT_EQ(Count(*next.Get()), 2) << "a time stored as -1 is read again";
  EXPECT_EQ(Pairs().size(), 1u) << "no second pair";
  // The database pair outlives the sessions.
  EXPECT_EQ(Count(*NewChatSession().Get()), 2);
}

TEST_P(GWGroupChatCacheTest, ReadingSetsZeroAndANewMessageResetsEverySession) {
  TGWSessionRef second = NewChatSession();
  ASSERT_EQ(Count(*s.Get()), 3);
  ASSERT_EQ(Count(*second.Get()), 3);
  const int64_t before = DateTimeToUnixTime(NowLocal());
  SetGroupChatCache(*s.Get(), kTeam, "Chat");
  EXPECT_EQ(Count(*s.Get()), 0);
  ASSERT_EQ(Pairs().size(), 1u);
  EXPECT_GE(std::stoll(Pairs().front()), before);
  EXPECT_EQ(Count(*second.Get()), 3) << "reading in one session leaves the other's count";

  Item("m3", kTeam, "Chat", Chat(), static_cast<int32_t>(before) + 3600);
  NewMessageNotice(*s.Get());
  EXPECT_EQ(Count(*s.Get()), 1);
  EXPECT_EQ(Count(*second.Get()), 1) << "the other session counts again too, from the stored time";
  EXPECT_EQ(s->FolderRefresh.load(), 1u);
  EXPECT_EQ(second->FolderRefresh.load(), 1u);
}

// The event list of a chat folder reads the chat; a count-only query or
// another folder does not.
TEST_P(GWGroupChatCacheTest, ListingTheChatReadsIt) {
  ASSERT_EQ(Count(*s.Get()), 3);
  std::string list;
  const std::string chat = s->SessionID + "-f", group = s->SessionID + "-g";
  QueryEventList(list, chat, "", "", "EVENTLIST", "", true, kEventListNoRefresh);
  EXPECT_EQ(Count(*s.Get()), 3) << "a count reads nothing";
  QueryEventList(list, group, "", "", "EVENTLIST", "", false, kEventListNoRefresh);
  EXPECT_EQ(Count(*s.Get()), 3) << "the group's own listing is no chat";
  QueryEventList(list, chat, "", "", "EVENTLIST", "", false, kEventListNoRefresh);
  EXPECT_NE(list.find("m2"), std::string::npos) << list;
  EXPECT_EQ(Count(*s.Get()), 0);
  ASSERT_EQ(Pairs().size(), 1u);
  EXPECT_NE(Pairs().front(), "-1");
}

TEST_P(GWGroupChatCacheTest, WhatLeavesTheCacheAndTheDatabaseAlone) {
  // A chat never counted is not marked, not even in the database.
  SetGroupChatCache(*s.Get(), kTeam, "Chat");
  EXPECT_TRUE(Pairs().empty());
  EXPECT_EQ(GetGroupChatCache(*s.Get(), kTeam, "Chat", ""), nullptr) << "no entry without a folder path";
  // An unknown folder cannot be opened here: it counts 0 (its entry is
  // kept); its id reaches the statements as a quoted literal.
  EXPECT_EQ(GetGroupChatUnreadCount(*s.Get(), kTeam, "No' OR '1'='1", kPrefix), 0);
  EXPECT_NE(GetGroupChatCache(*s.Get(), kTeam, "No' OR '1'='1", ""), nullptr);
  EXPECT_EQ(Values("SELECT GcpFolder FROM GW_GroupChatPairs"), std::vector<std::string>{"No' OR '1'='1"});
  // Another class's notice, or an invalidation of an uncounted folder,
  // changes nothing.
  ASSERT_EQ(Count(*s.Get()), 3);
  QueueNotification(*s.Get(), kCalendarServiceType, "", naAdd, ntItem, "e2;E;Chat");
  InvalidateGroupChatCache(*s.Get(), "Other");
  EXPECT_EQ(s->FolderRefresh.load(), 0u);
}

TEST_P(GWGroupChatCacheTest, AnInvalidationResetsOnlyTheFirstEntryOfThatFolder) {
  TGroupSession& other = AddGroup(*s.Get(), "f2", kOtherGroup);
  other.GroupType = gtFolder;
  other.GroupFolder = "Chat";
  other.GroupInitFolder = "Other\\Chat";
  other.Rights.Admin = true;
  ASSERT_EQ(Count(*s.Get()), 3);
  ASSERT_EQ(GetGroupChatUnreadCount(*s.Get(), kOtherGroup, "Chat", "Other\\"), 1);
  InvalidateGroupChatCache(*s.Get(), "Chat");
  int32_t reset = 0;
  for (const char* group : {kTeam, kOtherGroup})
    reset += GetGroupChatCache(*s.Get(), group, "Chat", "")->FUnreadCount == -1;
  EXPECT_EQ(reset, 1);
}

TEST_P(GWGroupChatCacheTest, NoticesOnAnotherThreadMeetCountsUnderTheSessionLock) {
  ASSERT_EQ(Count(*s.Get()), 3);
  TGWSessionRef sender = NewChatSession();
  std::thread notices([&sender] {
    for (int i = 0; i < 20; ++i) NewMessageNotice(*sender.Get());
  });
  std::vector<int32_t> seen;
  for (int i = 0; i < 20; ++i) seen.push_back(Count(*s.Get()));
  notices.join();
  EXPECT_EQ(seen, std::vector<int32_t>(20, 3));
  EXPECT_EQ(s->FolderRefresh.load(), 20u) << "every notice reached the cache";
}

TEST_P(GWGroupChatCacheTest, CommitsOfTwoSessionsReachEachOthersCaches) {
  TGWSessionRef second = NewChatSession();
  ASSERT_EQ(Count(*s.Get()), 3);
  ASSERT_EQ(Count(*second.Get()), 3);
  // Each commit sends its notice after letting its own session's lock go.
  const auto commits = [](TGWSessionObject& session) {
    for (int i = 0; i < 20; ++i) {
      BeginSessionTransaction(session);
      NewMessageNotice(session);
      CommitSessionTransaction(session, false);
    }
  };
  std::thread other([&] { commits(*second.Get()); });
  commits(*s.Get());
  other.join();
  EXPECT_EQ(s->FolderRefresh.load(), 40u);
  EXPECT_EQ(second->FolderRefresh.load(), 40u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GWGroupChatCacheTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         test::kSessionDBKindName);

}  // namespace
}  // namespace gs
