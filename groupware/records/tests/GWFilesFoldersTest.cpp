// Files-path folders on the real file system: the directory tree listed
// depth first without following links, a root below a missing mount point,
// files by name ignoring case, folders made and deleted against the tree,
// items made, stored again and deleted against the files (a renamed file, a
// rewritten one, a 4 GiB one), the sessions the work opens, and the check
// before a folder session is used.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/UtilsUnit.h"
#include "groupware/records/GWAttachmentStore.h"
#include "groupware/records/GWFilesFolders.h"
#include "groupware/records/tests/FolderTablesFixture.h"
#include "mime/MimeUnitText.h"

namespace gs {
namespace {

namespace fs = std::filesystem;

// Group id shared by the folder session, the inserted rows and the stored thumbnail, so all of
// them must use this same value.
constexpr const char* kFilesGroup = "00000000aaaa";
// A fixed time in Unix seconds, so file times and time stamps can be compared exactly and do not
// depend on when the test runs.
constexpr uint32_t kFileTime = 1700000000;

// Sets access and modification time to a whole second; on a symbolic link it changes the link, not
// its target. Call it after the last write: writing a file, or making an entry in a directory,
// moves the time again. A failed assertion here returns from this helper only, so the test itself
// goes on.
void SetTime(const std::string& path, uint32_t unixTime) {
  const timespec times[2] = {{unixTime, 0}, {unixTime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The credential of the administrator and the answers of a session that
// logs in, becomes the owner and opens the group and folder.
void ServeSyncSession(test::TGroupwareAPIRecorder& api, TGWSessionObject& sync) {
  MailServer().Set(TMailServer::GroupwareAdminUser, "gwadmin");
  MailServer().Set(TMailServer::GroupwareServiceToken, "service-token");
  PublishGroupwareRecordsSettings(MailServer());
  sync.SessionID = "S1";
  // The recorder holds the address, not a copy, so the test can read back what the work did to the
  // session, such as its Flags.
  api.Sessions["S1"] = &sync;
  // These answers feed later calls: GS1 is the session that AddFolder and DeleteFolder are
  // expected on, FS1 the one that AddEventInfo is expected on.
  api.Answer("LoginUser", "S1");
  api.Answer("SubstituteUser", "1");
  api.Answer("OpenGroup", "GS1");
  api.Answer("OpenFolder", "FS1");
  api.Answer("GetOwnerEmail", "anna@example.org");
}

class GWFilesTreeTest : public test::CalendarFixture, public ::testing::Test {
protected:
  GWFilesTreeTest() {
    EnsureCalendarCore();
    // The trailing slash matters, since the tests append names to root directly.
    root = tmp / "roots/docs/";
    fs::create_directories(root);
  }
  std::string root;
};

TEST_F(GWFilesTreeTest, TreeIsListedDepthFirstWithoutLinks) {
  // Making 2016/Q1 also makes 2016, so the tree holds four directories and the list five entries
  // with the root itself.
  for (const char* dir : {"2016/Q1", "2016/Q2", "Plans"}) fs::create_directories(root + dir);
  fs::create_directories(tmp / "outside/deep");
  // If the link were followed, "out" and "out\deep" would raise the count from five to seven.
  fs::create_directory_symlink(tmp / "outside", root + "out");
  TSyncFolderList list;
  ASSERT_TRUE(TSyncFilesClass::FolderList(root, "Docs", nullptr, list));
  std::vector<std::string> ids;
  for (const TSyncFolderObject& f : list) ids.push_back(f.FDRID);
  ASSERT_EQ(ids.size(), 5u) << ::testing::PrintToString(ids);
  EXPECT_EQ(ids[0], "Docs");
  EXPECT_EQ(list[0].FPath, root);
  // Gives the position of an id, or 5 when it is absent, which is why the check of Plans against 5
  // proves that it is listed. Only parent before child is compared, because the order of siblings
  // on disk is not fixed.
  const auto at = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
  EXPECT_LT(at("Docs\\2016"), at("Docs\\2016\\Q1"));
  EXPECT_LT(at("Docs\\2016"), at("Docs\\2016\\Q2"));
  EXPECT_EQ(list[static_cast<size_t>(at("Docs\\2016\\Q1"))].FPath, root + "2016/Q1/");
  EXPECT_LT(at("Docs\\Plans"), 5);

  // A root below a mount point that is not there.
  TSyncFolderList none;
  // The false result lets a caller tell a missing volume from a root that merely has no
  // sub-directories.
  EXPECT_FALSE(TSyncFilesClass::FolderList(tmp / "mnt/usb/docs/", "Docs", nullptr, none));
  EXPECT_TRUE(none.empty());

  SetTime(root + "Plans", kFileTime);
  // The stamp is in file date form, not Unix seconds, and a missing directory gives 0.
  EXPECT_EQ(TSyncFilesClass::FolderTimeStamp(root + "Plans/"), UnixTimeToFileDate(kFileTime));
  EXPECT_EQ(TSyncFilesClass::FolderTimeStamp(root + "missing/"), 0);
}

TEST_F(GWFilesTreeTest, FilesByNameIgnoringCase) {
  // Two names that differ only in case share the key report.txt. Which of them is kept depends on
  // the directory order, so the checks below accept either, but the size must belong to the same
  // file: 5 bytes for "first", 7 for "second!".
  Write(root + "Report.txt", "first");
  Write(root + "REPORT.TXT", "second!");
  Write(root + "notes.md", "n");
  Write(tmp / "secret.txt", "secret");
  // Neither the link nor the sub-directory counts as a file, which leaves two entries: report.txt
  // and notes.md.
  fs::create_symlink(tmp / "secret.txt", root + "link.txt");
  fs::create_directories(root + "sub");
  SetTime(root + "notes.md", kFileTime);
  SetTime(root + "sub", kFileTime);

  TGWSessionObject session;
  // Earlier than the time just given to sub, so the listing has to notice that directory as newer.
  session.LastSyncFolders = UnixTimeToDateTime(kFileTime) - 1;
  TSyncFileHash files;
  ASSERT_TRUE(TSyncFilesClass::ItemList(root, &session, 0, files));
  ASSERT_EQ(files.size(), 2u);
  ASSERT_EQ(files.count("report.txt"), 1u);
  const TSyncFileInfo& report = files["report.txt"];
  EXPECT_TRUE(report.FileName == "Report.txt" || report.FileName == "REPORT.TXT") << report.FileName;
  EXPECT_EQ(report.FileSize, report.FileName == "Report.txt" ? 5 : 7);
  EXPECT_EQ(files["notes.md"].FileTime, kFileTime);
  EXPECT_FALSE(files["notes.md"].Found);
  // A sub-directory newer than the last folder synchronisation asks for one.
  EXPECT_EQ(session.LastSyncFolders, 0);
  EXPECT_EQ(session.FolderRefresh.load(), 1u);
  EXPECT_FALSE(TSyncFilesClass::ItemList(tmp / "mnt/usb/", &session, 0, files));
}

TEST_F(GWFilesTreeTest, FoldersFollowTheTree) {
  test::TGroupwareAPIRecorder api;
  TGWSessionObject sync;
  ServeSyncSession(api, sync);
  for (const char* dir : {"2016/Q1", "Reports"}) fs::create_directories(root + dir);
  const std::string header = "FDR_ID&FdrType&FdrParam&\r\n";
  // The parameter holds & and = of its own, so it is encoded as one field; otherwise its parts
  // would be read as further columns of the row.
  const auto row = [](const std::string& id, const std::string& type, const std::string& param) {
    return URLEncode(id) + "&" + type + "&" + URLEncode(param) + "&\r\n";
  };
  // Docs stands for the root, and docs\REPORTS matches the directory Reports despite its case, so
  // both stay. Docs\Old has no directory and is deleted. Calendar has another type and Plain has
  // no sync parameter, so both are left alone. The directories without a row, 2016 and 2016/Q1,
  // are added, parent first.
  const std::string list = header + row("Docs", "F", "path=" + root + "&sync=1") +
                           row("docs\\REPORTS", "F", "path=" + root + "Reports&sync=2") +
                           row("Docs\\Old", "F", "path=" + root + "Old&sync=2") +
                           row("Calendar", "E", "sync=1") + row("Plain", "F", "path=" + root);
  ASSERT_TRUE(SyncFilesFolders(list, "anna@example.org"));
  const std::vector<std::string> added = api.CallsOf("AddFolder");
  ASSERT_EQ(added.size(), 2u) << ::testing::PrintToString(api.Calls());
  for (size_t i = 0; i < 2; ++i) {
    const std::string id = i == 0 ? "Docs\\2016" : "Docs\\2016\\Q1";
    const std::string dir = root + (i == 0 ? "2016/" : "2016/Q1/");
    const std::string head = "GS1|" + id + "|F|FdrParam=";
    ASSERT_TRUE(added[i].starts_with(head)) << added[i];
    // Cuts off the head and the one separator character at the end before decoding, which gives
    // back a plain list of path and sync.
    const std::string param = URLDecode(added[i].substr(head.size(), added[i].size() - head.size() - 1));
    EXPECT_EQ(URLParamValue(kFilesPathParam, param, '&', false, "", false), dir);
    EXPECT_EQ(URLParamValue(kFilesSyncParam, param, '&', false, "", false), "2");
  }
  EXPECT_EQ(api.CallsOf("DeleteFolder"), std::vector<std::string>{"GS1|Docs\\Old|8"});
  EXPECT_EQ(api.CallsOf("LoginUser"), std::vector<std::string>{"gwadmin|*"});
  EXPECT_EQ(api.CallsOf("SubstituteUser"), std::vector<std::string>{"S1|anna@example.org"});
  EXPECT_EQ(api.CallsOf("LogoutUser"), std::vector<std::string>{"S1"});
  // The flag marks the session as the synchronisation's own; RefreshFolderSession does nothing for
  // a session that carries it, so the work cannot start itself again.
  EXPECT_EQ(sync.Flags, kGWSessionSyncFlag);

  // A root whose volume is gone keeps every folder.
  api.Clear();
  const std::string gone = tmp / "mnt/usb/docs/";
  // Judged by directories alone, Docs\Old would look deleted here too. The missing root has to
  // stop the work before any row is compared.
  EXPECT_FALSE(SyncFilesFolders(header + row("Docs", "F", "path=" + gone + "&sync=1") +
                                    row("Docs\\Old", "F", "path=" + gone + "Old&sync=2"),
                                "anna@example.org"));
  EXPECT_TRUE(api.CallsOf("DeleteFolder").empty());
  EXPECT_TRUE(api.CallsOf("AddFolder").empty());

  // The owner refused: nothing is changed and the session goes.
  api.Clear();
  api.Answer("SubstituteUser", "0");
  SyncFilesFolders(list, "anna@example.org");
  EXPECT_TRUE(api.CallsOf("AddFolder").empty());
  EXPECT_TRUE(api.CallsOf("DeleteFolder").empty());
  // Clear drops the recorded calls, but the earlier LoginUser answer must still serve, as S1 is
  // logged out again here.
  EXPECT_EQ(api.CallsOf("LogoutUser"), std::vector<std::string>{"S1"});
  // Nothing synchronised in the list: nothing at all.
  api.Clear();
  EXPECT_FALSE(SyncFilesFolders(header + row("Calendar", "E", ""), "anna@example.org"));
  // Not even a login is made, so a list without synchronised folders costs no session.
  EXPECT_TRUE(api.Calls().empty());
}

TEST_F(GWFilesTreeTest, RefreshBeforeAFolderSessionIsUsed) {
  test::TGroupwareAPIRecorder api;
  TGWSessionObject session;
  session.GroupSessions.resize(2);
  session.GroupSessions[0].GroupSessionID = "G0";
  // This reference is used only until the push_back further down, which can move the entries;
  // after that the test goes through session.GroupSessions again.
  TGroupSession& files = session.GroupSessions[1];
  files.GroupSessionID = "F1";
  files.GroupID = kFilesGroup;
  files.GroupType = gtFolder;
  files.FolderFilesPath = true;
  files.FolderFilesFullPath = root;
  SetTime(root, kFileTime);

  // A synchronisation session never synchronises again.
  session.Flags = kGWSessionSyncFlag;
  size_t index = 1;
  RefreshFolderSession(session, index);
  EXPECT_TRUE(api.Calls().empty());
  // An unchanged directory neither.
  session.Flags = 0;
  files.FolderFilesTimeStamp = TSyncFilesClass::FolderTimeStamp(root);
  RefreshFolderSession(session, index);
  EXPECT_TRUE(api.Calls().empty());
  // A changed one synchronises items, then folders.
  files.FolderFilesTimeStamp = 1;
  // The stamp 1 differs from that of the directory, so the work runs and then stores the current
  // stamp, which makes the next call do nothing.
  RefreshFolderSession(session, index);
  EXPECT_EQ(api.CallsOf("GetEventList").size(), 1u);
  EXPECT_EQ(api.CallsOf("GetFolderList"), std::vector<std::string>{"F1||0"});
  EXPECT_EQ(api.CallsOf("ShouldSync"), std::vector<std::string>{std::string(kFilesGroup) + "|"});
  EXPECT_EQ(files.FolderFilesTimeStamp, TSyncFilesClass::FolderTimeStamp(root));
  EXPECT_EQ(index, 1u);

  // The group changed elsewhere: the folder session is opened again and
  // keeps its id.
  api.Clear();
  files.GroupInitFolder = "Docs";
  files.GroupFolderRefresh = 0;
  // The session's count 3 against the entry's 0 is what shows that the folder session is out of
  // date.
  session.FolderRefresh = 3;
  session.GroupSessions.push_back(TGroupSession());
  session.GroupSessions[2].GroupSessionID = "F2";
  api.Answer("OpenFolder", "F2");
  // Ties the id F2 to entry 2, so the answer of OpenFolder can be resolved to a position.
  api.ServeGroupSession("F2", &session, 2);
  RefreshFolderSession(session, index);
  EXPECT_EQ(api.CallsOf("CloseGroup"), std::vector<std::string>{"F1"});
  EXPECT_EQ(api.CallsOf("OpenFolder"), std::vector<std::string>{"G0|Docs|0"});
  // The caller's index moves to the new entry, and that entry takes over the old id F1, so whoever
  // still holds F1 reaches the reopened folder.
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(session.GroupSessions[2].GroupSessionID, "F1");
  // Not resolved: the first entry.
  index = 1;
  // No entry is served for F9, so the index falls back to 0 instead of pointing at the closed
  // session.
  api.Answer("OpenFolder", "F9");
  RefreshFolderSession(session, index);
  EXPECT_EQ(index, 0u);
}

// ---- items on real databases --------------------------------------------------------------

class GWFilesItemsTest : public test::FolderTablesFixture {
protected:
  void SetUp() override {
    FolderTablesFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it must be
    // checked before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    MailServer().Set(TMailServer::CalendarAttachments, tmp / "shared");
    Publish();
    root = tmp / "roots/docs/";
    fs::create_directories(root);
  }
  std::string root;
};

// The item list and the stores go through the recorder, while deletions and attachments work on
// the real tables. Each row below therefore exists twice, in the served list and in GW_Events.
TEST_P(GWFilesItemsTest, ItemsFollowTheFiles) {
  TGWSessionObject sync;
  ServeSyncSession(api, sync);
  // On disk: a renamed file, one rewritten with its size and time, one
  // touched, a title in other case, and a sparse file of 4 GiB.
  Write(root + "new.txt", "new");
  Write(root + "same.txt", "four");
  Write(root + "touched.txt", "four");
  Write(root + "Case.TXT", "case");
  const int fd = ::open((root + "big.bin").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // 4294967296 is 2^32, one more than 32 bits can hold. A size cut to 32 bits would become 0,
  // differ from the row and cause a third store.
  ASSERT_EQ(::ftruncate(fd, 4294967296LL), 0);
  ::close(fd);
  for (const char* f : {"new.txt", "same.txt", "Case.TXT", "big.bin"}) SetTime(root + f, kFileTime);
  // One minute later than its row while the size stays 4, so the time alone makes this item be
  // stored again.
  SetTime(root + "touched.txt", kFileTime + 60);

  const std::string t = std::to_string(kFileTime);
  std::string items = "EVN_ID&EvnTitle&EvnComplete&Evn_Modified&\r\n";
  // Id, title and size; the time is the same for all rows. Only old.txt has no file, and case.txt
  // has to match Case.TXT.
  const char* rows[][3] = {{"000000000001", "old.txt", "3"}, {"000000000002", "same.txt", "4"},
                           {"000000000003", "touched.txt", "4"}, {"000000000004", "case.txt", "4"},
                           {"000000000005", "big.bin", "4294967296"}};
  for (const auto& r : rows) {
    items += std::string(r[0]) + "&" + r[1] + "&" + r[2] + "&" + t + "&\r\n";
    Exec("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass, EvnTitle) VALUES (" + GWSQLLiteral(r[0]) +
         ", " + GWSQLLiteral(kFilesGroup) + ", 'Docs', 'F', " + GWSQLLiteral(r[1]) + ")");
  }
  api.Answer("GetEventList", items);

  TGWSessionObject session;
  session.GroupSessions.resize(1);
  TGroupSession& entry = session.GroupSessions[0];
  entry.GroupSessionID = "F1";
  entry.GroupID = kFilesGroup;
  entry.GroupOwner = "own1";
  entry.GroupFolder = "Docs";
  entry.FolderFilesPath = true;
  entry.FolderFilesFullPath = root;
  // The old item has a stored thumbnail.
  std::string thumb = "t";
  ASSERT_EQ(StoreAttachment(entry, kFilesGroup, "000000000001", "AttName=thumb.jpg&AttType=T&", thumb, false),
            "thumb.jpg");
  // Without this check, the missing index after the synchronisation would prove nothing.
  ASSERT_TRUE(HasAttachmentIndex(entry, kFilesGroup, "000000000001", ""));

  SyncFilesFolderItems(session, 0);
  const std::vector<std::string> stored = api.CallsOf("AddEventInfo");
  ASSERT_EQ(stored.size(), 2u) << ::testing::PrintToString(api.Calls());
  EXPECT_TRUE(stored[0].starts_with("FS1|EvnClass=F&EvnShareType=U&EvnRID=touched.txt&EvnTitle=touched.txt&"))
      << stored[0];
  // The id before |0| makes this a rewrite of item 3; for new.txt it is empty, which makes a new
  // item. NOW carries the time of the file, here 1700000060, not the current time.
  EXPECT_TRUE(stored[0].ends_with("|000000000003|0|;ALLOWDUPLICITY;NOW=" + std::to_string(kFileTime + 60)))
      << stored[0];
  EXPECT_NE(stored[1].find("EvnTitle=new.txt&EvnLocation=new.txt&EvnComplete=3&EvnStartDate="), std::string::npos)
      << stored[1];
  EXPECT_TRUE(stored[1].ends_with("||0|;ALLOWDUPLICITY;NOW=" + t)) << stored[1];
  // The renamed file's old item goes with its attachments.
  EXPECT_EQ(Column(GWQueryToText("SELECT EVN_ID FROM GW_Events ORDER BY EVN_ID"), "EVN_ID"),
            (std::vector<std::string>{"000000000002", "000000000003", "000000000004", "000000000005"}));
  EXPECT_FALSE(HasAttachmentIndex(entry, kFilesGroup, "000000000001", ""));
  // One session, one transaction, marked as a synchronisation.
  EXPECT_EQ(api.CallsOf("OpenFolder"), std::vector<std::string>{"GS1|Docs|0"});
  EXPECT_EQ(api.CallsOf("BeginSessionTransaction"), std::vector<std::string>{"S1"});
  EXPECT_EQ(api.CallsOf("CommitSessionTransaction"), std::vector<std::string>{"S1"});
  EXPECT_EQ(api.CallsOf("LogoutUser"), std::vector<std::string>{"S1"});
  EXPECT_EQ(sync.Flags, kGWSessionSyncFlag);
  EXPECT_EQ(entry.FolderFilesTimeStamp, TSyncFilesClass::FolderTimeStamp(root));

  // A volume that is gone deletes nothing.
  api.Clear();
  entry.FolderFilesFullPath = tmp / "mnt/usb/docs/";
  SyncFilesFolderItems(session, 0);
  // The work stops before the items are even asked for, so none of them can be taken for an item
  // whose file is gone.
  EXPECT_TRUE(api.CallsOf("GetEventList").empty());
  EXPECT_TRUE(api.CallsOf("ExecSessionSQL").empty());
}

TEST_P(GWFilesItemsTest, FilesPathFolderOfARow) {
  AddFolder(kFilesGroup, "Docs", "F", 0, "path=" + root + "&sync=1");
  AddFolder(kFilesGroup, "Calendar", "E", 0, "path=" + root);
  std::string path, param;
  // The 7 is a marker: a failed lookup empties the path but must leave sync as it was.
  int32_t sync = 7;
  ASSERT_TRUE(TSyncFilesClass::IsFilesPathFolder(nullptr, kFilesGroup, "Docs", path, sync, param));
  EXPECT_EQ(path, root);
  EXPECT_EQ(sync, 1);
  EXPECT_EQ(param, "path=" + root + "&sync=1");
  sync = 7;
  // Calendar has a path but not the type F, the empty name is no folder, and Missing has no row.
  for (const char* folder : {"Calendar", "", "Missing"}) {
    EXPECT_FALSE(TSyncFilesClass::IsFilesPathFolder(nullptr, kFilesGroup, folder, path, sync, param)) << folder;
    EXPECT_EQ(path, "");
    EXPECT_EQ(sync, 7);
  }
  // Directories made and deleted only under the files roots.
  MailServer().Set(TMailServer::GroupwareFilesRoots, tmp / "roots");
  Publish();
  // The parent 2017 does not exist yet, so missing levels are made along the way.
  EXPECT_TRUE(TSyncFilesClass::CreateFolder(root + "2017/Q3/"));
  EXPECT_TRUE(fs::is_directory(root + "2017/Q3"));
  EXPECT_TRUE(TSyncFilesClass::RenameFolder(root + "2017/", root + "2018/"));
  EXPECT_TRUE(fs::is_directory(root + "2018/Q3"));
  EXPECT_FALSE(TSyncFilesClass::CreateFolder(tmp / "elsewhere/"));
  // The text begins with an allowed root, but the three steps up lead out of docs, roots and the
  // temporary directory. A plain comparison of prefixes would accept it.
  EXPECT_FALSE(TSyncFilesClass::CreateFolder(root + "../../../x/"));
  fs::create_directories(tmp / "outside/keep");
  fs::create_directory_symlink(tmp / "outside", root + "link");
  // The link lies below the root but its target does not, so the deletion is refused and the
  // target keeps its content.
  EXPECT_FALSE(TSyncFilesClass::DeleteFolder(root + "link/"));
  EXPECT_TRUE(fs::is_directory(tmp / "outside/keep"));
  // 2018 still holds Q3, so the deletion covers the whole tree below the directory.
  EXPECT_TRUE(TSyncFilesClass::DeleteFolder(root + "2018/"));
  EXPECT_FALSE(fs::exists(root + "2018"));
}

// Runs each GWFilesItemsTest case once per database kind and takes the kind's Name as the test
// suffix, so the names must differ.
INSTANTIATE_TEST_SUITE_P(Kinds, GWFilesItemsTest, ::testing::Values(kSQLite, kMariaDB),
                         [](const ::testing::TestParamInfo<TDBKindSetup>& info) { return info.param.Name; });

}  // namespace
}  // namespace gs
