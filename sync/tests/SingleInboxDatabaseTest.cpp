// The single-inbox tables on SQLite files, MariaDB and PostgreSQL: creation
// and the probe, folder rows, the foreign-key cascade, item batches as one
// transaction each, the two maps of a folder's rows and dropping the tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "sync/SingleInboxDatabase.h"
#include "testsupport/DBTestSupport.h"
#include "testsupport/ErrorLogCapture.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

TSyncedItems Items(std::initializer_list<TSyncedItem> rows) {
  TSyncedItems out;
  for (const TSyncedItem& r : rows) out.push_back(r.Duplicate());
  return out;
}

class SingleInboxDatabaseTest : public ::testing::TestWithParam<TDBKindSetup> {
protected:
  void SetUp() override {
    if (GetParam().Server) GS_REQUIRE_DB_SERVER(GetParam().Server());
    Text = GetParam().ConnectionText(Dir, "singleinbox");
    conn = test::OpenConnection(Text);
    query = test::NewQuery(*conn);
    // A server keeps its tables from test to test.
    for (const char* table : {"singleinbox_message", "singleinbox_folder"}) Drop(table);
    ASSERT_TRUE(Db.Initialize(Text, Dir.Path()));
    Inbox.TK_id = "F-1";
    Inbox.TK_path = "voiceinbox";
  }
  void TearDown() override {
    query.reset();
    conn.reset();
  }
  void Drop(const std::string& table) {
    try {
      test::RunSQL(*query, "DROP TABLE " + table);
    } catch (const std::exception&) {
    }
  }
  std::string Scalar(const std::string& sql) {
    test::RunSQL(*query, sql, true);
    const std::string v = query->Eof() ? "<none>" : query->FieldByIndex(0)->AsString();
    query->Close();
    return v;
  }
  int Count(const std::string& table) { return std::stoi(Scalar("SELECT count(*) FROM " + table)); }
  // The folder's rows as "file:cisco:flags", in file id order.
  std::vector<std::string> Rows(const TSyncedFolder& folder) {
    std::unique_ptr<TSyncedItemHashes> maps = Db.GetItems(folder);
    EXPECT_TRUE(maps);
    std::vector<std::string> rows;
    if (maps)
      for (const auto& item : maps->Items)
        rows.push_back(item->TKFileId + ":" + item->CiscoID + ":" + std::to_string(item->Flags));
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  test::TempDir Dir;
  std::string Text;
  std::unique_ptr<TDBConnection> conn;
  std::unique_ptr<TDBQuery> query;
  TSingleInboxDatabase Db;
  TSyncedFolder Inbox{sftInbox, "owner-1"};
};

TEST_P(SingleInboxDatabaseTest, TablesAreMadeOnceAndDropped) {
  EXPECT_EQ(Count("singleinbox_folder"), 0);
  ASSERT_TRUE(Db.AddFolder(Inbox));
  // A second start finds the tables and keeps their rows; nothing fails on
  // the way (no statement of the creation runs).
  {
    test::TErrorLogCapture errors;
    TSingleInboxDatabase again;
    ASSERT_TRUE(again.Initialize(Text, Dir.Path()));
    ASSERT_TRUE(Db.Initialize(Text, Dir.Path()));
    EXPECT_TRUE(errors.Lines().empty());
  }
  EXPECT_EQ(Count("singleinbox_folder"), 1);

  EXPECT_TRUE(Db.DropTables());
  EXPECT_FALSE(Db.DropTables());
  EXPECT_FALSE(Db.GetFolders("owner-1"));
  // Made again by the next start.
  ASSERT_TRUE(Db.Initialize(Text, Dir.Path()));
  EXPECT_EQ(Count("singleinbox_message"), 0);
}

TEST_P(SingleInboxDatabaseTest, FoldersAndTheCascade) {
  TSyncedFolder sent(sftSent, "owner-1"), other(sftInbox, "owner-2");
  sent.TK_id = "F-3";
  sent.TK_path = "voicesent";
  other.TK_id = "F-1";  // the same id under another owner
  other.TK_path = "O'Brien's voice";
  for (const TSyncedFolder* f : {&Inbox, &sent, &other}) ASSERT_TRUE(Db.AddFolder(*f));
  EXPECT_FALSE(Db.AddFolder(Inbox));  // the key is taken

  Inbox.TK_path = "renamed/voice";
  ASSERT_TRUE(Db.ModifyFolder(Inbox));
  auto folders = Db.GetFolders("owner-1");
  ASSERT_TRUE(folders);
  ASSERT_EQ(folders->size(), 2u);
  std::sort(folders->begin(), folders->end(), [](const auto& a, const auto& b) { return a->TK_id < b->TK_id; });
  EXPECT_EQ((*folders)[0]->TK_path, "renamed/voice");
  EXPECT_EQ((*folders)[0]->FolderType, sftInbox);
  EXPECT_EQ((*folders)[1]->FolderType, sftSent);
  EXPECT_EQ((*folders)[1]->Owner_id, "owner-1");
  folders = Db.GetFolders("owner-2");
  ASSERT_TRUE(folders);
  ASSERT_EQ(folders->size(), 1u);
  EXPECT_EQ((*folders)[0]->TK_path, "O'Brien's voice");
  EXPECT_TRUE(Db.GetFolders("nobody")->empty());

  ASSERT_TRUE(Db.AddItems(Inbox, Items({{"a", "c1", 0}, {"b", "c2", 2}})));
  ASSERT_TRUE(Db.AddItems(other, Items({{"a", "c9", 0}})));
  ASSERT_TRUE(Db.DeleteFolder(Inbox));
  EXPECT_TRUE(Rows(Inbox).empty());
  EXPECT_EQ(Rows(other), std::vector<std::string>{"a:c9:0"});
  EXPECT_EQ(Count("singleinbox_folder"), 2);

  // The database itself drops the rows of a folder row that goes.
  ASSERT_TRUE(Db.AddItems(sent, Items({{"s", "c5", 2}})));
  test::RunSQL(*query, "DELETE FROM singleinbox_folder WHERE owner_id='owner-2'");
  EXPECT_TRUE(Rows(other).empty());
  EXPECT_EQ(Rows(sent), std::vector<std::string>{"s:c5:2"});
  // A message row needs its folder row.
  EXPECT_FALSE(Db.AddItems(other, Items({{"x", "c", 0}})));
}

TEST_P(SingleInboxDatabaseTest, ItemBatchesAreAllOrNothing) {
  ASSERT_TRUE(Db.AddFolder(Inbox));
  EXPECT_TRUE(Db.AddItems(Inbox, TSyncedItems()));
  ASSERT_TRUE(Db.AddItems(Inbox, Items({{"f1", "c1", 0}, {"f2", "c2", 2}})));
  // The third row repeats a key: the two before it go too.
  EXPECT_FALSE(Db.AddItems(Inbox, Items({{"f3", "c3", 0}, {"f4", "c4", 0}, {"f1", "c5", 0}})));
  EXPECT_EQ(Rows(Inbox), (std::vector<std::string>{"f1:c1:0", "f2:c2:2"}));

  // A row that matches nothing still counts as done.
  ASSERT_TRUE(Db.ChangeItems(Inbox, Items({{"f1", "", 2}, {"f2", "", 0}, {"gone", "", 2}})));
  EXPECT_EQ(Rows(Inbox), (std::vector<std::string>{"f1:c1:2", "f2:c2:0"}));
  // Flag words keep every bit.
  ASSERT_TRUE(Db.ChangeItems(Inbox, Items({{"f2", "", 0x80000022u}})));
  EXPECT_EQ(Rows(Inbox)[1], "f2:c2:" + std::to_string(0x80000022u));

  ASSERT_TRUE(Db.DeleteItems(Inbox, Items({{"f1", "", 0}, {"nothing", "", 0}})));
  EXPECT_EQ(Rows(Inbox).size(), 1u);

  // A failing statement inside a change rolls the earlier ones back.
  ASSERT_TRUE(Db.AddItems(Inbox, Items({{"f5", "c5", 0}})));
  test::RunSQL(*query, "DROP TABLE singleinbox_message");
  EXPECT_FALSE(Db.DeleteItems(Inbox, Items({{"f5", "", 0}})));
  EXPECT_FALSE(Db.GetItems(Inbox));
}

TEST_P(SingleInboxDatabaseTest, TheTwoMapsOfAFolder) {
  ASSERT_TRUE(Db.AddFolder(Inbox));
  std::unique_ptr<TSyncedItemHashes> maps = Db.GetItems(Inbox);
  ASSERT_TRUE(maps);
  EXPECT_EQ(maps->HashByTKID.Count(), 0);
  EXPECT_EQ(maps->HashByCiscoID.Count(), 0);

  // Two rows of one voicemail id (apart only by letter case).
  ASSERT_TRUE(Db.AddItems(Inbox, Items({{"File-1", "Msg-A", 2}, {"file-2", "MSG-a", 0}, {"file-3", "m-b", 0}})));
  maps = Db.GetItems(Inbox);
  ASSERT_TRUE(maps);
  ASSERT_EQ(maps->Items.size(), 3u);
  EXPECT_EQ(maps->HashByTKID.Count(), 3);
  EXPECT_EQ(maps->HashByCiscoID.Count(), 2);
  auto* byFile = static_cast<TSyncedItem*>(maps->HashByTKID.Get("FILE-1"));
  ASSERT_TRUE(byFile);
  EXPECT_EQ(byFile->CiscoID, "Msg-A");
  EXPECT_EQ(byFile->Flags, 2u);
  // The map by voicemail id keeps the later of the two rows as read; both
  // maps hold the same objects.
  const TSyncedItem* later = nullptr;
  for (const auto& item : maps->Items)
    if (item->TKFileId != "file-3") later = item.get();
  EXPECT_EQ(maps->HashByCiscoID.Get("msg-a"), later);
  EXPECT_EQ(maps->HashByCiscoID.Get("M-B"), maps->HashByTKID.Get("FILE-3"));
  EXPECT_EQ(maps->HashByTKID.Get("nothing"), nullptr);
}

TEST(SingleInboxDatabase, WithoutADatabase) {
  test::TempDir dir;
  TSingleInboxDatabase db;
  TSyncedFolder folder(sftInbox, "o");
  const TSyncedItems none;
  // Nothing before a successful start.
  EXPECT_FALSE(db.AddFolder(folder));
  EXPECT_FALSE(db.ModifyFolder(folder));
  EXPECT_FALSE(db.DeleteFolder(folder));
  EXPECT_FALSE(db.GetFolders("o"));
  EXPECT_FALSE(db.GetItems(folder));
  EXPECT_FALSE(db.AddItems(folder, none));
  EXPECT_FALSE(db.ChangeItems(folder, none));
  EXPECT_FALSE(db.DeleteItems(folder, none));
  EXPECT_FALSE(db.DropTables());
  test::TErrorLogCapture errors;
  std::ofstream(dir / "plain") << "not a folder";
  EXPECT_FALSE(db.Initialize(dir / "plain/x.db;;;;7;3", dir.Path()));
  EXPECT_FALSE(db.AddFolder(folder));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SingleInboxDatabaseTest, ::testing::Values(kSQLite, kMariaDB, kPostgreSQL),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace gs
