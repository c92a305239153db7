// Folder rows and rights rows on every database kind: existence (exact ids
// on a case-blind collation too), writing folder records and default
// folders with the files-path rule, deleting trees, the rights of the
// nearest folder, and the deferred actions queued for other sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "Components/Lib/ThreadLocks.h"
#include "groupware/records/GWFolders.h"
#include "groupware/records/GWResultText.h"
#include "mime/MimeUnitText.h"
#include "groupware/records/tests/FolderTablesFixture.h"

namespace gs {
namespace {

constexpr const char* kGroup = "0123456789ab";
constexpr const char* kOtherGroup = "ba9876543210";

class GWFoldersTest : public test::FolderTablesFixture {
protected:
  void SetUp() override {
    FolderTablesFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    for (const char* folder : {"Calendar", "Work", "Work\\Reports", "Work\\Reports\\2026", "Contacts"})
      AddFolder(kGroup, folder, std::string(folder) == "Contacts" ? "C" : "E");
    AddFolder(kOtherGroup, "Work", "E");
    session.SessionID = "s1";
    session.Email = "anna@example.org";
    session.GroupSessions.resize(1);
    session.GroupSessions[0].GroupSessionID = "g1";
    session.GroupSessions[0].GroupID = kGroup;
    session.GroupSessions[0].GroupType = gtPrimary;
  }
  static std::string Q(const std::string& v) { return GWSQLLiteral(v); }
  static void AddRight(const std::string& folder, const std::string& email, int level) {
    FolderTablesFixture::AddRight(kGroup, folder, email, level);
  }
  static std::string Column(const std::string& sql, const std::string& column) {
    std::string rows = GWQueryToText(sql);
    THeaderIndexList index;
    if (!ParseResultHeader(rows, index, false)) return "<none>";
    return rows.empty() ? "<none>" : GetResultField(rows.substr(0, rows.find('\n')), column, index);
  }
  static std::string FolderColumn(const std::string& id, const std::string& column) {
    return Column(std::string("SELECT ") + column + " FROM GW_Folders WHERE FDRGRP_ID = " + Q(kGroup) +
                      " AND FDR_ID = " + Q(id),
                  column);
  }
  static int Count(const std::string& table, const std::string& where) {
    return std::stoi(Column("SELECT COUNT(*) AS n FROM " + table + " WHERE " + where, "n"));
  }

  TGWSessionObject session;
};

TEST_P(GWFoldersTest, ExistenceIsExactAndSpecialIdsNeedNoDatabase) {
  EXPECT_TRUE(FolderExists(kGroup, "Work\\Reports"));
  EXPECT_FALSE(FolderExists(kGroup, "Work\\Missing"));
  EXPECT_FALSE(FolderExists(kOtherGroup, "Calendar"));
  // A case-blind collation (MariaDB's default) finds the row; the id still
  // has to match exactly.
  const bool collationBlind = Count("GW_Folders", std::string("FDRGRP_ID = '") + kGroup + "' AND FDR_ID = 'calendar'");
  EXPECT_EQ(collationBlind, GetParam().Kind == dbtMySQL);
  EXPECT_FALSE(FolderExists(kGroup, "calendar"));
  // Quotes in an id are data.
  EXPECT_FALSE(FolderExists(kGroup, "x' OR '1'='1"));
  // A group id of another form asks nothing.
  EXPECT_FALSE(FolderExists("' OR 1=1 --", "Calendar"));

  std::string row = "old";
  EXPECT_TRUE(FolderExists(kGroup, "Contacts", "Fdr_Created,Fdr_Default,FdrType,FdrParam,FdrGAL,FdrHAB", &row));
  TGroupSession g;
  ParseFilesFolderParams(g, row);
  EXPECT_EQ(g.FolderType, "C");
  EXPECT_EQ(g.FolderCreated, 5);

  // The trash and the own card exist in every group, without a query: their
  // rows carry the union and the contact class.
  MailServer().Set(TMailServer::GroupwareDBConnection, "");
  Publish();
  CloseAllGWQueries();
  ResetCalendarCore();
  EnsureCalendarCore();
  LoadCalendarDefinitions(ShippedDefinitions(), tmp / "none.xml");
  row.clear();
  EXPECT_TRUE(FolderExists(kGroup, "@@trash@@", "FdrType", &row));
  EXPECT_EQ(row, "&&U&&\r\n");
  EXPECT_TRUE(FolderExists(kGroup, "@@mycard@@", "FdrType", &row));
  EXPECT_EQ(row, "&&C&&\r\n");
  EXPECT_FALSE(FolderExists(kGroup, "@@TRASH@@"));
}

TEST_P(GWFoldersTest, PathExistsThroughTheOwnersPrimaryGroup) {
  api.Answer("GetPrimaryGroupID", kGroup);
  EXPECT_TRUE(FolderPathExists("anna@example.org\\Work\\Reports"));
  EXPECT_FALSE(FolderPathExists("anna@example.org\\Nothing"));
  EXPECT_TRUE(FolderPathExists("anna@example.org\\"));
  EXPECT_EQ(api.CallsOf("GetPrimaryGroupID"), (std::vector<std::string>{"anna@example.org|", "anna@example.org|"}));
  api.Answer("GetPrimaryGroupID", "");
  EXPECT_FALSE(FolderPathExists("bob@example.org\\Work"));
}

TEST_P(GWFoldersTest, CreatingFolderRecords) {
  std::string none;
  // No parent: nothing written.
  EXPECT_FALSE(CreateFolderRecord(&session, kGroup, "Play\\Reports", "E", none, false));
  EXPECT_TRUE(api.CallsOf("ExecSessionSQL").empty());
  EXPECT_FALSE(FolderExists(kGroup, "Play\\Reports"));
  // A new one below an existing parent, with the caller's parameters.
  std::string params = "FdrParam=color%3Dred&";
  EXPECT_TRUE(CreateFolderRecord(&session, kGroup, "Work\\Plans", "E", params, false));
  EXPECT_EQ(FolderColumn("Work\\Plans", "FDR_PARENT"), "Work");
  EXPECT_EQ(FolderColumn("Work\\Plans", "FdrParam"), "color=red");
  EXPECT_EQ(FolderColumn("Work\\Plans", "FdrType"), "E");
  // Without a class a new folder is not written; without a session nothing is.
  EXPECT_FALSE(CreateFolderRecord(&session, kGroup, "Loose", "", none, true));
  EXPECT_FALSE(CreateFolderRecord(nullptr, kGroup, "Loose", "E", none, true));
  EXPECT_FALSE(FolderExists(kGroup, "Loose"));
  // An existing one with Default: one update setting only Fdr_Default.
  api.Clear();
  EXPECT_TRUE(CreateFolderRecord(&session, kGroup, "Work", "T", none, true));
  const auto sql = api.CallsOf("ExecSessionSQL");
  ASSERT_EQ(sql.size(), 1u);
  EXPECT_EQ(sql[0], "s1|Update GW_Folders Set Fdr_Default=1 Where FDR_ID = 'Work' And FDRGRP_ID = '" +
                        std::string(kGroup) + "'|0");
  EXPECT_EQ(FolderColumn("Work", "Fdr_Default"), "1");
  EXPECT_EQ(FolderColumn("Work", "FdrType"), "E");
  EXPECT_EQ(FolderColumn("Work", "Fdr_Created"), "5");
  // The other group's folder of the same id is left alone.
  EXPECT_EQ(Count("GW_Folders", std::string("FDRGRP_ID = '") + kOtherGroup + "' AND Fdr_Default = 1"), 0);
  // A statement the session refuses is a failure.
  api.RunSQL = false;
  EXPECT_FALSE(CreateFolderRecord(&session, kGroup, "Work\\Other", "E", none, false));
}

TEST_P(GWFoldersTest, FilesPathParametersOnlyForPrivilegedSessions) {
  namespace fs = std::filesystem;
  const std::string root = tmp / "files";
  fs::create_directories(root + "/docs");
  MailServer().Set(TMailServer::GroupwareFilesRoots, root);
  Publish();
  auto params = [](const std::string& list) { return "FdrParam=" + URLEncode(list) + "&"; };

  std::string p = params("path=" + root + "/docs&sync=1&color=red");
  ASSERT_TRUE(CreateFolderRecord(&session, kGroup, "Plain", "F", p, false));
  EXPECT_EQ(FolderColumn("Plain", "FdrParam"), "color=red");

  session.Admin = true;
  p = params("path=" + root + "/./docs/../docs&sync=1");
  ASSERT_TRUE(CreateFolderRecord(&session, kGroup, "Shared", "F", p, false));
  EXPECT_EQ(FolderColumn("Shared", "FdrParam"),
            "path=" + URLEncodeStrict(fs::canonical(root).string() + "/docs/") + "&sync=1");
  // Outside every root, or relative: refused, nothing written.
  for (const std::string& bad : {std::string("/etc"), root + "/../elsewhere", std::string("docs")}) {
    p = params("path=" + bad);
    EXPECT_FALSE(CreateFolderRecord(&session, kGroup, "Bad", "F", p, false)) << bad;
  }
  EXPECT_FALSE(FolderExists(kGroup, "Bad"));
}

TEST_P(GWFoldersTest, DefaultFoldersAreCreatedOrMarked) {
  CreateDefaultFolders(&session, kGroup, 0);
  for (const char* name : {"Calendar", "Tasks", "Journal", "Notes", "Contacts", "Files"}) {
    EXPECT_TRUE(FolderExists(kGroup, name)) << name;
    EXPECT_EQ(FolderColumn(name, "Fdr_Default"), "1") << name;
  }
  EXPECT_EQ(FolderColumn("Files", "FdrType"), "F");
  // Bit 0 alone creates nothing; bit 1 the calendar and the contacts.
  api.Clear();
  CreateDefaultFolders(&session, kOtherGroup, 1);
  EXPECT_TRUE(api.Calls().empty());
  CreateDefaultFolders(&session, kOtherGroup, 3);
  EXPECT_EQ(Count("GW_Folders", std::string("FDRGRP_ID = '") + kOtherGroup + "' AND Fdr_Default = 1"), 2);
}

TEST_P(GWFoldersTest, RightsOfTheNearestFolderOnly) {
  EXPECT_EQ(RightsFolderCondition("Work\\Reports"),
            "FRTFDR_ID = '' OR FRTFDR_ID = " + Q("Work\\Reports") + " OR FRTFDR_ID = 'Work'");
  EXPECT_EQ(RightsFolderCondition(""), "FRTFDR_ID = '' OR FRTFDR_ID = ''");
  EXPECT_EQ(RightsFolderCondition("it's"), "FRTFDR_ID = '' OR FRTFDR_ID = 'it''s'");

  AddRight("Work", "anyone", 1);
  AddRight("Work\\Reports", "colleague@example.org", 4);
  TGroupRights rights;
  std::string from = "x";
  EXPECT_FALSE(GetFolderRights(&session, kGroup, "Work\\Reports\\2026", rights, &from, false));
  TGroupRights none;
  ClearGroupRights(none);
  EXPECT_EQ(rights.Value, none.Value);
  EXPECT_EQ(from, "");
  // The owner's own entry applies; AnyEntry takes the first row.
  EXPECT_TRUE(GetFolderRights(&session, kGroup, "Work\\Reports", rights, &from, true));
  EXPECT_EQ(from, "Work\\Reports");
  EXPECT_TRUE(GetFolderRights(&session, kGroup, "Work", rights, &from, false));
  EXPECT_EQ(from, "Work");
  TGroupRights level1;
  SetGroupRightsLevel(level1, 1, false);
  EXPECT_EQ(rights.Value, level1.Value);

  AddRight("Work\\Reports", "<Anna@Example.org>", 2);
  EXPECT_TRUE(GetFolderRights(&session, kGroup, "Work\\Reports\\2026", rights, &from, false));
  TGroupRights level2;
  SetGroupRightsLevel(level2, 2, false);
  EXPECT_EQ(rights.Value, level2.Value);
  EXPECT_FALSE(rights.Owner);
  // A group-level row counts only when no folder of the path has rows.
  Exec("DELETE FROM GW_FolderRights");
  AddRight("", "anyone", 3);
  EXPECT_TRUE(GetFolderRights(&session, kGroup, "Work", rights, &from, false));
  EXPECT_EQ(from, "");
}

TEST_P(GWFoldersTest, DeletingATree) {
  api.Answer("CommitSessionTransaction", "1");
  Exec("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass) VALUES ('e1', " + Q(kGroup) + ", " +
       Q("Work\\Reports\\2026") + ", 'E')");
  Exec(std::string("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass) VALUES ('e2', '") + kGroup +
       "', 'Calendar', 'E')");
  AddRight("Work\\Reports", "anyone", 1);
  AddRight("Work", "anyone", 1);

  // Bit 1: folders stay, items and rights go (no folder session: by statement).
  EXPECT_TRUE(DeleteGroupFolder(&session, 0, "Work", kDeleteKeepFolders));
  EXPECT_TRUE(FolderExists(kGroup, "Work\\Reports\\2026"));
  EXPECT_EQ(Count("GW_Events", "EVN_ID = 'e1'"), 0);
  EXPECT_EQ(Count("GW_Events", "EVN_ID = 'e2'"), 1);
  EXPECT_EQ(Count("GW_FolderRights", "FrtRight = 1"), 0);
  // Children first, each opened as a folder session of the first group session.
  EXPECT_EQ(api.CallsOf("OpenFolder"),
            (std::vector<std::string>{"g1|Work\\Reports\\2026|0", "g1|Work\\Reports|0", "g1|Work|0"}));
  EXPECT_EQ(api.CallsOf("BeginSessionTransaction").size(), 1u);
  EXPECT_EQ(api.CallsOf("CommitSessionTransaction").size(), 1u);

  // Bit 0 keeps rights; with a folder session the items go through the API.
  AddRight("Work", "anyone", 1);
  api.Clear();
  api.Answer("OpenFolder", "f1");
  EXPECT_TRUE(DeleteGroupFolder(&session, 0, "Work", kDeleteKeepRights));
  EXPECT_FALSE(FolderExists(kGroup, "Work"));
  EXPECT_FALSE(FolderExists(kGroup, "Work\\Reports"));
  EXPECT_TRUE(FolderExists(kOtherGroup, "Work"));
  EXPECT_EQ(Count("GW_FolderRights", "FrtRight = 1"), 1);
  EXPECT_EQ(api.CallsOf("DeleteFolderItems").size(), 3u);
  EXPECT_EQ(api.CallsOf("DeleteFolderItems")[0], "f1||0|;NORECOVERY");
  EXPECT_EQ(api.CallsOf("CloseGroup").size(), 3u);

  // With the trash switched on the items move there instead.
  MailServer().Set(TMailServer::GroupwareUseTrash, true);
  Publish();
  api.Clear();
  EXPECT_TRUE(DeleteGroupFolder(&session, 0, "Calendar", 0));
  EXPECT_EQ(api.CallsOf("MoveItems"), std::vector<std::string>{"f1||@@TRASH@@|1"});
  EXPECT_TRUE(api.CallsOf("DeleteFolderItems").empty());
  EXPECT_FALSE(FolderExists(kGroup, "Calendar"));
  EXPECT_FALSE(DeleteGroupFolder(&session, 0, "", 0));
  EXPECT_FALSE(DeleteGroupFolder(&session, 3, "Contacts", 0));
}

TEST_P(GWFoldersTest, UnionItemsTakeTheirRowsClass) {
  Exec(std::string("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass) VALUES ('e1', '") + kGroup +
       "', 'Mixed', 'T')");
  Exec(std::string("INSERT INTO GW_ContactItems (ITM_ID, ItmGRP_ID, ItmFolder, ItmClass) VALUES ('c1', '") + kGroup +
       "', 'Mixed', 'C')");
  EXPECT_EQ(GetItemFolderType("U", kGroup, "e1"), "T");
  EXPECT_EQ(GetItemFolderType("U", kGroup, "c1"), "C");
  EXPECT_FALSE(IsEventItemFolder("U", kGroup, "c1"));
  // No row: an empty class, which counts as an event item.
  EXPECT_EQ(GetItemFolderType("U", kGroup, "none"), "");
  EXPECT_TRUE(IsEventItemFolder("U", kGroup, "none"));
  EXPECT_EQ(GetItemFolderType("U", kGroup, "c1' OR '1'='1"), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, GWFoldersTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         [](const ::testing::TestParamInfo<TDBKindSetup>& info) { return info.param.Name; });

// ---- deferred actions of other sessions -------------------------------------------

class QueueSessionsTest : public ::testing::Test {
protected:
  void TearDown() override {
    for (const auto& s : sessions) GWSessionTable().Delete(s->SessionID);
  }
  TGWSessionObject* Add(const std::string& id, const std::string& email,
                        std::vector<std::pair<std::string, TGroupType>> groups) {
    auto s = std::make_unique<TGWSessionObject>();
    s->SessionID = id;
    s->Email = email;
    for (const auto& [group, type] : groups) {
      TGroupSession g;
      g.GroupID = group;
      g.GroupType = type;
      s->GroupSessions.push_back(g);
    }
    GWSessionTable().Add(id, s.get());
    sessions.push_back(std::move(s));
    return sessions.back().get();
  }
  std::vector<std::unique_ptr<TGWSessionObject>> sessions;
  test::TGroupwareAPIRecorder api;
};

TEST_F(QueueSessionsTest, KindsQueueForMatchingSessions) {
  TGWSessionObject* me = Add("me", "anna@example.org", {{kGroup, gtPrimary}});
  TGWSessionObject* mine = Add("mine", "anna@example.org", {{kOtherGroup, gtPrimary}});
  TGWSessionObject* member = Add("member", "bob@example.org", {{kOtherGroup, gtPrimary}, {kGroup, gtGroup}});
  TGWSessionObject* folder = Add("folder", "carl@example.org", {{kGroup, gtFolder}});
  TGWSessionObject* stranger = Add("stranger", "dora@example.org", {{kOtherGroup, gtPrimary}});

  // Kind 0 queues nothing, but every session of the group (the caller too)
  // re-opens its folder sessions.
  QueueSessionsDeferredAction(me, kGroup, 0, "", "", false);
  EXPECT_TRUE(api.CallsOf("AddDeferredAction").empty());
  EXPECT_EQ(me->FolderRefresh.load(), 1u);
  EXPECT_EQ(member->FolderRefresh.load(), 1u);
  EXPECT_EQ(folder->FolderRefresh.load(), 0u);
  EXPECT_EQ(stranger->FolderRefresh.load(), 0u);
  EXPECT_EQ(mine->FolderRefresh.load(), 0u);

  // Kind 1: the caller's other sessions subscribe.
  QueueSessionsDeferredAction(me, kGroup, 1, "", "", false);
  EXPECT_EQ(api.CallsOf("AddDeferredAction"), std::vector<std::string>{"mine|0|" + std::string(kGroup)});
  EXPECT_EQ(mine->FolderRefresh.load(), 1u);

  // Kind 3 for one address: only its sessions; a folder session of the
  // group logs out too, when no link folder is named.
  api.Clear();
  QueueSessionsDeferredAction(me, kGroup, 3, "", "carl@example.org", false);
  EXPECT_EQ(api.CallsOf("AddDeferredAction"), std::vector<std::string>{"folder|2|" + std::string(kGroup)});
  api.Clear();
  QueueSessionsDeferredAction(me, kGroup, 3, "", "anyone", false);
  auto queued = api.CallsOf("AddDeferredAction");
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued, (std::vector<std::string>{"folder|2|" + std::string(kGroup), "member|2|" + std::string(kGroup)}));
  // Kind 6: tags of every session of the group.
  api.Clear();
  QueueSessionsDeferredAction(nullptr, kGroup, 6, "", "", false);
  EXPECT_EQ(api.CallsOf("AddDeferredAction").size(), 2u);
}

TEST_F(QueueSessionsTest, WalksUnderThreadLockZero) {
  TGWSessionObject* other = Add("other", "bob@example.org", {{kGroup, gtPrimary}});
  std::atomic<bool> done{false};
  ThreadLock(0, "test");
  std::thread walker([&] {
    QueueSessionsDeferredAction(nullptr, kGroup, 0, "", "", false);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  ThreadUnlock(0);
  walker.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(other->FolderRefresh.load(), 1u);
}

}  // namespace
}  // namespace gs
