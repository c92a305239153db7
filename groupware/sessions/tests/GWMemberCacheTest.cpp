/*
 * Checks how a search text is turned into a member filter, how a filter matches a member, and how
 * a session's member cache builds and keeps the member list of a folder. The cache tests put their
 * own folder opener and rights reader in place of the served ones, while the accounts and group
 * files are real ones in a temporary folder. A query then opens the folder, reads its rights rows,
 * turns them into accounts, filters and sorts these, and closes the folder. The rights reader
 * notes its calls in a list shared by all tests, and its length tells whether a query was answered
 * from the kept list.
 */
#include "groupware/sessions/GWMemberCache.h"

#include <gtest/gtest.h>

#include <optional>

#include "accounts/AccountUnitStore.h"
#include "db/AccountRecords.h"
#include "db/StructureUnit.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWSessionEntries.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"
#include "testsupport/FileTestHelpers.h"

namespace gs {
namespace {

TEST(GWMemberFilterTest, ReadsPairsOrAPlainSearchText) {
  // A text counts as pairs only when some known field gets a value. "everywhere=ann&name="
  // therefore sets Everywhere to "ann", while "name=&email=" sets nothing and is searched for as
  // it stands. Values are URL-decoded, so "%C3%B6" becomes two UTF-8 bytes.
  const struct {
    std::string Data, Name, Email, Everywhere;
  } cases[] = {
      {"everywhere=ann&name=", "", "", "ann"},
      {"ann", "", "", "ann"},
      {"name=J%C3%B6rg&email=%40example.com", "J\xC3\xB6rg", "@example.com", ""},
      {"name=&email=", "", "", "name=&email="},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    const TMemberFilter f(c.Data);
    EXPECT_EQ(f.Name, c.Name) << c.Data;
    EXPECT_EQ(f.Email, c.Email) << c.Data;
    EXPECT_EQ(f.Everywhere, c.Everywhere) << c.Data;
  }
  EXPECT_TRUE(TMemberFilter("ann").IsEqual(TMemberFilter("everywhere=ann")));
  // Equality compares the parsed fields exactly, although matching ignores case. Searches for
  // "ann" and "Ann" would find the same members but do not share a kept list.
  EXPECT_FALSE(TMemberFilter("ann").IsEqual(TMemberFilter("Ann")));
}

TEST(GWMemberFilterTest, MatchesEveryFieldSetIgnoringCase) {
  TFolderMemberInfo carl;
  carl.Email = "carl@example.com";
  carl.Name = "Carl Hannover";
  TFolderMemberInfo emile;
  emile.Email = "emile@example.com";
  emile.Name = "\xE9mile Zola";  // Windows-1252
  TFolderMemberInfo jorg;
  jorg.Email = "jorg@example.com";
  jorg.Name = "J\xC3\xB6rg";  // UTF-8
  // A plain text may match in the name or the address: "ann" finds Carl through "Hannover". A
  // named field looks in its own place, so "email=ann" misses him, and when two fields are set
  // both must match. The empty filter matches.
  const struct {
    const TFolderMemberInfo& Member;
    std::string Filter;
    bool Matches;
  } cases[] = {
      {carl, "", true},
      {carl, "ann", true},
      {carl, "everywhere=CARL%40", true},
      {carl, "name=hANn", true},
      {carl, "email=ann", false},
      {carl, "name=carl&email=example", true},
      {carl, "name=carl&email=other", false},
      {carl, "everywhere=zola", false},
      {emile, "name=%C9MILE", true},             // 1252 letters fold
      {jorg, "name=J%C3%96RG", false},           // UTF-8 beyond ASCII: byte for byte
      {jorg, "name=J%C3%B6RG", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Member.FilterMatches(TMemberFilter(c.Filter)), c.Matches) << c.Filter;
}

constexpr char kGroup[] = "0123456789ab";

// The opening of folders (not built here): a folder session copied from
// the group entry, typed by the folder names the test gives.
class TFolderOpener final : public IGroupwareAPI {
public:
  std::string OpenFolder(const std::string& GroupSessionID, const std::string& Path, int32_t) override {
    TGWSessionRef session;
    int32_t index = -1;
    // For an unknown group session the id comes back unchanged and nothing is opened.
    if (!gs::GetGroupSession(GroupSessionID, session, index)) return GroupSessionID;
    // This is a copy, not a reference, because the push_back below may move the vector's elements.
    TGroupSession folder = session->GroupSessions[static_cast<size_t>(index)];
    // The running number gives each opened folder its own id, so the caller can close exactly the
    // one it opened.
    folder.GroupSessionID = session->SessionID + "-open" + std::to_string(++Opened);
    folder.GroupType = gtFolder;
    folder.GroupFolder = Path;
    // The type decides how the cache asks for rights: ChatFolder gets the group-chat class from
    // the calendar definitions, any other path is a plain event folder.
    folder.FolderType = Path == ChatFolder ? CalendarDefinition("EVENTCLASSGROUPCHAT") : "E";
    session->GroupSessions.push_back(folder);
    return folder.GroupSessionID;
  }
  std::string ChatFolder;
  int32_t Opened = 0;
};

// Rights lists read from the rights rows; every call noted.
struct TRightLists {
  // A static inside the function, because the entry table takes a plain function pointer that has
  // no object to hold the list. It lives across tests, so SetUp clears it.
  static std::vector<std::string>& Calls() {
    static std::vector<std::string> calls;
    return calls;
  }
  static std::string Get(const std::string& GroupSessionID, const std::string& Path, bool, int32_t,
                         const std::string& Options) {
    // The options are noted but do not change the rows returned, so any choice between rights is
    // left to the cache.
    Calls().push_back(Path + "|" + Options);
    TGWSessionRef session;
    int32_t index = -1;
    if (!GetGroupSession(GroupSessionID, session, index)) return std::string();
    return GWQueryToText("SELECT FrtEmail, FrtRight FROM GW_FolderRights WHERE FRTGRP_ID = '" +
                         session->GroupSessions[static_cast<size_t>(index)].GroupID + "' AND FRTFDR_ID = '" + Path +
                         "'");
  }
};

// Accounts of a store in the test's folder, with a group that nests
// another, against a groupware database of each kind.
class GWMemberCacheTest : public test::TSessionDBFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    FreshTables({"GW_FolderRights"});
    FAccounts.emplace(tmp, "example.com");
    // The ";first" part is there to be dropped: the member list shows "Ann Smith".
    Account(aaUser, "ann", "Ann Smith;first");
    Account(aaUser, "bob", "bob Stone");
    Account(aaUser, "carl", "Carl Hannover");
    Account(aaUser, "dora", "Dora Quinn");
    Account(aaUser, "eve", "Eve Adams");
    Account(aaGroup, "team", "Team", "team.txt");
    Account(aaGroup, "sub", "Sub", "sub.txt");
    // A line in square brackets names another group, so "team" holds bob and, through "sub", dora
    // and carl. The second file also has a line with a name after the address.
    test::Put(tmp / "config/team.txt", "bob@example.com\r\n[sub@example.com]\r\n");
    test::Put(tmp / "config/sub.txt", "dora@example.com;Dora\r\ncarl@example.com\r\n");
    // Each row covers one rule: a direct account, a group, "anyone", an address without an
    // account, bob again in other letters and angle brackets, and eve with a level that does not
    // include reading.
    for (const auto& [email, level] : std::initializer_list<std::pair<const char*, int>>{
             {"ann@example.com", 0}, {"[team@example.com]", 1}, {"anyone", 0}, {"ghost@example.com", 0},
             {"<BOB@example.com>", 3}, {"eve@example.com", 9}})
      Exec(std::string("INSERT INTO GW_FolderRights VALUES ('") + kGroup + "', 'Shared', '" + email + "', " +
           std::to_string(level) + ")");
    Exec(std::string("INSERT INTO GW_FolderRights VALUES ('") + kGroup + "', 'Room', 'eve@example.com', 0)");

    s = Make();
    // The id is copied as text, since the reference AddGroup returns would not survive a later
    // growth of the list when a folder is opened.
    FGroupSession = AddGroup(*s.Get(), "g", kGroup).GroupSessionID;
    FPreviousAPI = SetGroupwareAPI(&FOpener);
    // The table starts as a copy of the served one with a single entry replaced. It is a member
    // because SetGWSessionEntries takes its address, so it must live until TearDown puts the old
    // table back.
    FEntries = GWSessionEntries();
    FEntries.GetFolderRightList = TRightLists::Get;
    FPreviousEntries = SetGWSessionEntries(&FEntries);
    TRightLists::Calls().clear();
  }
  void TearDown() override {
    SetGWSessionEntries(FPreviousEntries);
    SetGroupwareAPI(FPreviousAPI);
    FAccounts.reset();
  }
  void Account(TAliasAttribute kind, const std::string& alias, const std::string& name,
               const std::string& file = "") {
    TUserSetting account;
    account.Set(TUserSetting::Attribute, kind);
    account.Set(TUserSetting::Alias, alias);
    account.Set(TUserSetting::Name, name);
    if (!file.empty()) account.Set(ListFields::MailingListFile, file);
    ASSERT_GE(WriteAccountRecord("example.com", account, -1), 0);
  }
  // Builds a new filter object on each call, so a kept list can be found again only by comparing
  // the filter's contents.
  TIntfRef<TMemberCacheItem> Query(const std::string& folder, const std::string& filter) {
    return SessionMemberCache(*s.Get()).QueryMemberList(FGroupSession, folder, MakeRetained<TMemberFilter>(filter));
  }
  static std::vector<std::string> Members(const TMemberCacheItem& item) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < item.MemberList->GetCount(); ++i)
      out.push_back(item.MemberList->Get(i)->Name + "|" + item.MemberList->Get(i)->Email);
    return out;
  }

  TGWSessionRef s;
  std::string FGroupSession;
  TFolderOpener FOpener;
  IGroupwareAPI* FPreviousAPI = nullptr;
  TGWSessionEntries FEntries;
  const TGWSessionEntries* FPreviousEntries = nullptr;
  std::optional<test::TOneDomainAccounts> FAccounts;
};

TEST_P(GWMemberCacheTest, ReadersOnceEachGroupsExpandedSortedByName) {
  const TIntfRef<TMemberCacheItem> all = Query("Shared", "");
  ASSERT_TRUE(all);
  // No "anyone", no address without an account, no row without the read
  // right; bob listed directly and through the group once.
  EXPECT_EQ(Members(*all.Get()), (std::vector<std::string>{"Ann Smith|ann@example.com", "bob Stone|bob@example.com",
                                                         "Carl Hannover|carl@example.com",
                                                         "Dora Quinn|dora@example.com"}));
  EXPECT_EQ(TRightLists::Calls(), std::vector<std::string>{"Shared|"});
  // One entry is left, the fixture's own group, so the session the opener added was removed.
  EXPECT_EQ(s->GroupSessions.size(), 1u) << "the folder session is closed again";

  const TIntfRef<TMemberCacheItem> ann = Query("Shared", "ann");
  EXPECT_EQ(Members(*ann.Get()),
            (std::vector<std::string>{"Ann Smith|ann@example.com", "Carl Hannover|carl@example.com"}));
  EXPECT_EQ(Members(*all.Get()).size(), 4u) << "an item the caller holds outlives the cache's move";
}

TEST_P(GWMemberCacheTest, AnEqualRequestReadsTheKeptList) {
  // Holding this item keeps its address in use, so the later pointer comparisons cannot be fooled
  // by a new item placed at the same address.
  const TIntfRef<TMemberCacheItem> first = Query("Shared", "everywhere=ann");
  EXPECT_EQ(Query("Shared", "ann").Get(), first.Get()) << "equal filter, same folder";
  EXPECT_EQ(TRightLists::Calls().size(), 1u);
  // "bob" replaces the kept list with a second read, so asking for "ann" again needs a third and
  // yields a new item. "shared" then makes the fourth.
  Query("Shared", "bob");
  EXPECT_NE(Query("Shared", "ann").Get(), first.Get());
  EXPECT_EQ(TRightLists::Calls().size(), 3u) << "only the last list is kept";
  Query("shared", "ann");
  EXPECT_EQ(TRightLists::Calls().size(), 4u) << "folders compare exactly";
  // A null filter is accepted and kept as an empty one, which is why the query with "" below gets
  // the same item back.
  const TIntfRef<TMemberCacheItem> unfiltered =
      SessionMemberCache(*s.Get()).QueryMemberList(FGroupSession, "Shared", TIntfRef<TMemberFilter>());
  EXPECT_EQ(Members(*unfiltered.Get()).size(), 4u) << "no filter: every member";
  EXPECT_EQ(Query("Shared", "").Get(), unfiltered.Get()) << "equal to an empty search";
}

TEST_P(GWMemberCacheTest, AGroupChatsMembersNeedOnlyRead) {
  // Makes the opener give "Room" the group-chat type. The cache then adds the option
  // READRIGHTISENOUGH to its rights request, while the ordinary folder "Shared" is asked for with
  // no options.
  FOpener.ChatFolder = "Room";
  EXPECT_EQ(Members(*Query("Room", "").Get()), std::vector<std::string>{"Eve Adams|eve@example.com"});
  Query("Shared", "");
  EXPECT_EQ(TRightLists::Calls(), (std::vector<std::string>{"Room|;READRIGHTISENOUGH", "Shared|"}));
  EXPECT_EQ(s->GroupSessions.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GWMemberCacheTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         test::kSessionDBKindName);

}  // namespace
}  // namespace gs
