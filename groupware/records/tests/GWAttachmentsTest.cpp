// The attachment store: references, stored names, paths that must keep
// their forms, the index file written and read back (and a failed write
// reported), the root in the owner's mailbox with its one-time move,
// revisions, listings, and files-path items read from the event table of
// SQLite and MariaDB.
#include <gtest/gtest.h>

#include <filesystem>

#include "Components/Lib/UtilsUnit.h"
#include "db/AccountRecords.h"
#include "groupware/records/GWAttachments.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/tests/CalendarTestSupport.h"
#include "groupware/records/tests/GroupwareAPIRecorder.h"
#include "testsupport/DBTestSupport.h"
#include "testsupport/ScopedSettings.h"

namespace gs {
namespace {

namespace fs = std::filesystem;

// The ids have the forms the path builder accepts: 12 lower-case hex digits for a group or an item
// and 32 for a revision. Tests further down swap in upper-case or shortened ids to get a refusal.
constexpr const char* kAttGroup = "00000000aaaa";
constexpr const char* kAttItem = "0123456789ab";
constexpr const char* kAttRevision = "0123456789abcdef0123456789abcdef";

// Points the attachment store at a folder under tmp and restarts the calendar core on those
// settings. The settings are set and published before the core comes up, so each test starts with
// the shared root in place.
class GWAttachmentsTest : public test::CalendarFixture, public ::testing::Test {
protected:
  GWAttachmentsTest() {
    MailServer().Set(TMailServer::CalendarAttachments, tmp / "shared");
    Publish();
    ResetCalendarCore();
    EnsureCalendarCore();
    group.GroupSessionID = "g1";
    group.GroupID = kAttGroup;
  }
  // Has no slash at the end, while the paths the store returns for a folder do, so comparisons add
  // one. The tmp / "shared" part binds before the plus signs; the rest is plain string appending.
  std::string ItemFolder() const { return tmp / "shared" + "/" + kAttGroup + "/" + kAttItem; }
  // Builds an index entry only; no file is written. The description repeats the name, and Size is
  // just a stored number that need not match a file.
  static TAttachment Entry(const std::string& name, const std::string& type = "F") {
    TAttachment a;
    a.Name = name;
    a.Type_ = type;
    a.Time = 1700000000;
    a.Size = 3;
    a.Desc = name;
    return a;
  }

  TGroupSession group;
};

TEST(GWAttachmentNamesTest, ReferencesAndNames) {
  // A reference needs a leading "?" and at least one character after it. The check does not look
  // at the parts: "?a" passes though it has no second "?", and a "?" further in does not count.
  for (const auto& [id, ref] : {std::pair{"?a", true}, std::pair{"?", false}, std::pair{"a?b", false},
                                std::pair{"", false}, std::pair{"?g?i", true}})
    EXPECT_EQ(IsFileFolderItemRef(id), ref) << id;

  EXPECT_EQ(GetSafeAttachmentFileName("caf\xE9 menu.pdf"), "caf%E9%20menu.pdf");
  const std::string ascii(300, 'a');
  // The length limit applies to names that had to be encoded: this one keeps all its 304 bytes.
  EXPECT_EQ(GetSafeAttachmentFileName(ascii + ".pdf"), ascii + ".pdf");
  // 66 encoded bytes of 3 characters: 198, then ".pdf" makes 202.
  const std::string encoded = GetSafeAttachmentFileName(std::string(66, '\xE9') + ".pdf");
  // The part before the extension is cut to 120 bytes, which is 40 whole escapes, and ".pdf" is
  // put back: 120 + 4 = 124.
  EXPECT_EQ(encoded.size(), 124u);
  EXPECT_EQ(encoded.substr(0, 6), "%E9%E9");
  EXPECT_EQ(encoded.substr(117), "%E9.pdf");
  // A "extension" past 16 bytes is the rest of the name and is cut with it.
  const std::string longTail = GetSafeAttachmentFileName("a." + std::string(100, '\xE9'));
  // The result is 120 bytes again: "a." and 118 bytes of escapes, that is 39 whole ones and the
  // first byte of the next. The cut counts bytes, not escapes.
  EXPECT_EQ(longTail, "a." + [] { std::string e; for (int i = 0; i < 40; ++i) e += "%E9"; return e; }().substr(0, 118));

  // The name starts after the last "/", "\" or ":", so "a/b\c:d.txt" gives "d.txt", and a text
  // ending in a separator gives an empty name.
  for (const auto& [text, part] :
       {std::pair{"a/b\\c:d.txt", "d.txt"}, std::pair{"plain", "plain"}, std::pair{"dir/", ""}})
    EXPECT_EQ(ExtractFileNamePart(text), part);
  // Refused are the empty name, the two dot names, both kinds of slash and control characters.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "../x", "x\ny", "tab\tx"})
    EXPECT_FALSE(IsSafeAttachmentName(bad)) << bad;
  // The length is passed because a plain literal would end at the zero byte, and the check would
  // then see only "nul".
  EXPECT_FALSE(IsSafeAttachmentName(std::string("nul\0x", 5)));
  // Dots are refused only as a whole name, so "..a" passes. A colon passes here too, although
  // ExtractFileNamePart splits on it.
  for (const char* good : {"report.pdf", "Re: plan.txt", "..a", "~index.dat.bak"})
    EXPECT_TRUE(IsSafeAttachmentName(good)) << good;
}

TEST_F(GWAttachmentsTest, PathsKeepTheirForms) {
  // With the last argument false the path is only put together; none of these files exist. An
  // empty name gives the item folder with its closing slash.
  EXPECT_EQ(GetAttachmentFilePath(group, kAttGroup, kAttItem, "", "", false), ItemFolder() + "/");
  EXPECT_EQ(GetAttachmentFilePath(group, kAttGroup, kAttItem, "", "a.pdf", false), ItemFolder() + "/a.pdf");
  EXPECT_EQ(GetAttachmentFilePath(group, kAttGroup, kAttItem, kAttRevision, "a.pdf", false),
            ItemFolder() + "/~rev/" + kAttRevision + "/a.pdf");
  // Each row is item, revision and name, with one part out of form: a name that leaves the folder,
  // an item id that is empty, upper-case or a path, a revision that is not 32 hex digits, or a
  // reference whose item part is no id or is followed by a third part.
  const std::string refused[][3] = {
      {kAttItem, "", "../../x"},
      {kAttItem, "", "a/b"},
      {kAttItem, "", ".."},
      {"../0123456789", "", ""},
      {"0123456789AB", "", ""},
      {"", "", "a.pdf"},
      {kAttItem, "../../../etc", "a"},
      {kAttItem, "0123", "a"},
      {std::string("?") + kAttGroup + "?x'1", "", "a"},
      {std::string("?") + kAttGroup + "?" + kAttItem + "?z", "", "a"},
  };
  // An empty result is the refusal, so callers have to test for it before they append to the path
  // or open it.
  for (const auto& r : refused)
    EXPECT_EQ(GetAttachmentFilePath(group, kAttGroup, r[0], r[1], r[2], false), "")
        << r[0] << " " << r[1] << " " << r[2];
  // A files-path reference: the group id is the disk folder ("\" read).
  const std::string ref = std::string("?") + kAttGroup + "?" + kAttItem;
  // The backslash becomes a slash and the doubled slash at the end shrinks to one, so
  // "/data\team//" gives "/data/team/".
  EXPECT_EQ(GetAttachmentFilePath(group, "/data\\team//", ref, "", "", false), "/data/team/");
  EXPECT_EQ(GetAttachmentFilePath(group, "/data/team/", ref, "", "plan.txt", false), "/data/team/plan.txt");
  // The name is checked in a disk folder just as in the store.
  EXPECT_EQ(GetAttachmentFilePath(group, "/data/team/", ref, "", "..", false), "");
  // Names with high bytes in the stored form, for stored items only.
  EXPECT_EQ(GetSafeAttachmentPath(group, kAttGroup, kAttItem, "", "\xE9.txt", false), ItemFolder() + "/%E9.txt");
  // A file in the disk folder carries its real name, so encoding the name here would lead to a
  // file that is not there.
  EXPECT_EQ(GetSafeAttachmentPath(group, "/data/team/", ref, "", "\xE9.txt", false), "/data/team/\xE9.txt");
}

TEST_F(GWAttachmentsTest, ItemFolderOfAGroupSession) {
  TGWSessionObject session;
  session.GroupSessions.resize(2);
  session.GroupSessions[0].GroupID = kAttGroup;
  TGroupSession& files = session.GroupSessions[1];
  files.GroupID = kAttGroup;
  files.GroupType = gtFolder;
  files.FolderFilesPath = true;
  // The path value decodes to "/data\\team" with two backslashes. They are read as one slash and a
  // closing slash is added, which gives "/data/team/".
  files.FolderParam = "sync=1&path=%2Fdata%5C%5Cteam&";
  const std::string own = GetItemAttachmentFolder(session, 0, kAttItem);
  EXPECT_TRUE(own.starts_with("/")) << own;
  EXPECT_TRUE(own.ends_with(std::string("/shared/") + kAttGroup + "/" + kAttItem + "/")) << own;
  // A files-path folder maps the pair to its disk folder and a reference.
  EXPECT_EQ(GetItemAttachmentFolder(session, 1, kAttItem), "/data/team/");
  std::string groupRef = kAttGroup, itemRef = kAttItem;
  // Both texts are changed in place: the group id becomes the disk folder, and the item id becomes
  // a reference that still carries the original group and item ids.
  MapFileFolderAttachmentRef(session, 1, groupRef, itemRef);
  EXPECT_EQ(groupRef, "/data/team/");
  EXPECT_EQ(itemRef, std::string("?") + kAttGroup + "?" + kAttItem);
  // There are two group sessions, so index 2 is one past the end and gives an empty folder.
  EXPECT_EQ(GetItemAttachmentFolder(session, 2, kAttItem), "");
}

TEST_F(GWAttachmentsTest, IndexIsWrittenAndReadBack) {
  TAttachments list{Entry("report.pdf")};
  list[0].Size = 20480;
  list[0].Time = 1700000000;
  list[0].Params = "mimetype=application/pdf";
  // An entry marked Delete is left out of the written index, so only one of the two comes back.
  list.push_back(Entry("gone.txt"));
  list.back().Delete = true;
  fs::create_directories(ItemFolder());
  ASSERT_TRUE(SaveAttachmentIndex(group, kAttGroup, kAttItem, "", list));
  // Each field ends with ";" and each line with CR LF. The "=" in the parameters is escaped as %3D
  // while "/" stays, and reading the line turns %3D back.
  EXPECT_EQ(Read(ItemFolder() + "/~index.dat"),
            "report.pdf;F;1700000000;20480;report.pdf;mimetype%3Dapplication/pdf;\r\n");
  TAttachments back;
  ASSERT_TRUE(LoadAttachmentIndex(group, kAttGroup, kAttItem, "", back));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Params, "mimetype=application/pdf");
  EXPECT_EQ(back[0].Size, 20480u);
  EXPECT_TRUE(HasAttachmentIndex(group, kAttGroup, kAttItem, ""));
  EXPECT_EQ(FindAttachment(back, "report.pdf"), 0);
  // Names are compared with their case, and -1 means not found.
  EXPECT_EQ(FindAttachment(back, "Report.pdf"), -1);
  // The index lists the file, but nothing is on disk yet, so the data is empty. Once the file is
  // written the same call returns its bytes.
  EXPECT_EQ(LoadAttachmentData(group, kAttGroup, kAttItem, "", "report.pdf"), "");
  Write(ItemFolder() + "/report.pdf", "%PDF");
  EXPECT_EQ(LoadAttachmentData(group, kAttGroup, kAttItem, "", "report.pdf"), "%PDF");
  // A files-path reference has no index of its own to write.
  EXPECT_FALSE(SaveAttachmentIndex(group, "/tmp/", std::string("?") + kAttGroup + "?" + kAttItem, "", list));
}

TEST_F(GWAttachmentsTest, EmptiedItemFolderGoesUnlessItHasRevisions) {
  TAttachments list{Entry("a.txt")};
  list[0].Delete = true;
  fs::create_directories(ItemFolder());
  Write(ItemFolder() + "/a.txt", "abc");
  ASSERT_TRUE(SaveAttachmentIndex(group, kAttGroup, kAttItem, "", list));
  // With no entry left to keep, saving succeeds by removing the whole item folder, a.txt included.
  EXPECT_FALSE(fs::exists(ItemFolder()));

  // A ~rev folder stops that removal, since the older revisions live inside the item folder. The
  // index is then left empty instead.
  fs::create_directories(ItemFolder() + "/~rev/" + kAttRevision);
  ASSERT_TRUE(SaveAttachmentIndex(group, kAttGroup, kAttItem, "", list));
  EXPECT_EQ(Read(ItemFolder() + "/~index.dat"), "");
  EXPECT_TRUE(fs::exists(ItemFolder() + "/~rev"));
}

TEST_F(GWAttachmentsTest, FailedWriteIsReportedAndKeepsTheOldIndex) {
  fs::create_directories(ItemFolder());
  Write(ItemFolder() + "/~index.dat", "old.txt;F;1;1;old.txt;;\r\n");
  // A folder in place of the temporary file makes the save fail.
  fs::create_directories(ItemFolder() + "/~index.dat" + kSafeSaveSuffix + "/x");
  EXPECT_FALSE(SaveAttachmentIndex(group, kAttGroup, kAttItem, "", {Entry("new.txt")}));
  // The old index must still be whole, because the new text goes to the temporary name first and
  // replaces the index only after it has been written.
  EXPECT_EQ(Read(ItemFolder() + "/~index.dat"), "old.txt;F;1;1;old.txt;;\r\n");
}

// Index text is read leniently: missing fields stay empty or 0, "+" is a space, and broken escapes
// such as "%zz" stay as they are. Numbers stop at the first other character, so "12x" is 12, and
// "-1" wraps to 4294967295. A bare CR does not end a line, so the "y" after it is no second entry.
TEST(GWAttachmentIndexTest, MalformedIndexLines) {
  struct Case {
    const char* What;
    std::string Text;
    size_t Count;
    const char *Name, *Type, *Desc, *Params;
    uint32_t Time, Size;
  } cases[] = {
      {"empty", "", 0, "", "", "", "", 0, 0},
      {"blank lines", "\r\n  \n\n", 0, "", "", "", "", 0, 0},
      {"name, F and four empty fields", "a.txt;F;;;;;\r\n", 1, "a.txt", "F", "", "", 0, 0},
      {"name only, no end", "a.txt", 1, "a.txt", "", "", "", 0, 0},
      {"plus and escapes", "a+b%41;F%;12x;-1;%zz;p%3D1%26;\n", 1, "a bA", "F%", "%zz", "p=1&", 12, 4294967295u},
      {"too long type", "n;" + std::string(100, 'T') + ";1;2;;;", 1, "n", "", "", "", 1, 2},
      {"bare LF and CR", "x;F;1;1;;;\ry;F\n", 1, "x", "F", "", "", 1, 1},
  };
  // Row 5 is the too long type. A null Type makes the loop compare the length with
  // kAttachmentTypeMax instead of the text, so this index must follow if rows are added before it.
  cases[5].Type = nullptr;
  for (const Case& c : cases) {
    TAttachments list;
    // The parser returns true only when it found at least one entry.
    EXPECT_EQ(ParseAttachmentIndex(c.Text, list), c.Count > 0) << c.What;
    ASSERT_EQ(list.size(), c.Count) << c.What;
    if (!c.Count) continue;
    EXPECT_EQ(list[0].Name, c.Name) << c.What;
    if (c.Type)
      EXPECT_EQ(list[0].Type_, c.Type) << c.What;
    else
      EXPECT_EQ(list[0].Type_.size(), kAttachmentTypeMax) << c.What;
    EXPECT_EQ(list[0].Desc, c.Desc) << c.What;
    EXPECT_EQ(list[0].Params, c.Params) << c.What;
    EXPECT_EQ(list[0].Time, c.Time) << c.What;
    EXPECT_EQ(list[0].Size, c.Size) << c.What;
    EXPECT_FALSE(list[0].Delete);
  }
  // Long texts are cut to their room.
  TAttachments list;
  // The parameters have no closing ";" and run to the end of the text. All three texts are cut to
  // the same limit, which the 300 characters show to be below 300.
  ParseAttachmentIndex(std::string(400, 'n') + ";F;1;1;" + std::string(400, 'd') + ";" + std::string(300, 'p'), list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name.size(), kAttachmentTextMax);
  EXPECT_EQ(list[0].Desc.size(), kAttachmentTextMax);
  EXPECT_EQ(list[0].Params.size(), kAttachmentTextMax);
}

TEST_F(GWAttachmentsTest, RevisionPaths) {
  const std::string folder = ItemFolder() + "/";
  const std::string rev = folder + "~rev/" + kAttRevision + "/";
  // Without a revision id the name goes straight under ~rev.
  EXPECT_EQ(GetRevisionPath(folder, "", "a.txt"), folder + "~rev/a.txt");
  EXPECT_EQ(GetRevisionPath(folder, kAttRevision, ""), rev);
  // No file, no index: the name as given.
  EXPECT_EQ(GetRevisionPath(folder, kAttRevision, "a.txt"), rev + "a.txt");
  // The revision kept its file under another name: its first file entry.
  fs::create_directories(rev);
  Write(rev + "~index.dat", "thumb.jpg;T;1;1;;;\r\nold name.txt;F;1;1;;;\r\n");
  // The lookup tries the given name on disk first, then the first entry of type F in the
  // revision's index. The T entry before it is passed over, and once a.txt exists it wins over the
  // index.
  EXPECT_EQ(GetRevisionPath(folder, kAttRevision, "a.txt"), rev + "old name.txt");
  Write(rev + "a.txt", "x");
  EXPECT_EQ(GetRevisionPath(folder, kAttRevision, "a.txt"), rev + "a.txt");

  // Listing a revision by name gives its file rows, whatever their names.
  std::string text = GetAttachmentList(group, kAttGroup, kAttItem, kAttRevision, "AttName=zzz&");
  EXPECT_EQ(text,
            "AttName&AttType&AttTime&AttSize&AttDesc&AttParams&AttQueued&\r\n"
            "old%20name.txt&F&1&1&&&0&\r\n");
}

TEST_F(GWAttachmentsTest, ListingFiltersAndAsksTheConversionQueue) {
  fs::create_directories(ItemFolder());
  Write(ItemFolder() + "/~index.dat", "doc.pdf;F;5;6;My doc;;\r\nphoto.jpg;P;7;8;;;\r\n");
  const std::string header = "AttName&AttType&AttTime&AttSize&AttDesc&AttParams&AttQueued&\r\n";
  EXPECT_EQ(GetAttachmentList(group, kAttGroup, kAttItem, "", ""),
            header + "doc.pdf&F&5&6&My%20doc&&0&\r\nphoto.jpg&P&7&8&&&0&\r\n");
  // The filter key is matched without regard to case: "atttype" selects on the AttType column.
  EXPECT_EQ(GetAttachmentList(group, kAttGroup, kAttItem, "", "atttype=P&"), header + "photo.jpg&P&7&8&&&0&\r\n");
  // An item without a folder still gives the header line, so an empty listing is not an empty
  // text.
  EXPECT_EQ(GetAttachmentList(group, kAttGroup, "ffffffffffff", "", ""), header);

  // A thumbnail source without a thumbnail counts as queued on every row
  // and is handed to the conversion.
  struct TCalls : IGWConversionCalls {
    bool IsThumbnailEnabledFolder(const TGroupSession&) override { return true; }
    bool IsThumbnailAtt(const TAttachments&, size_t Index) override { return Index == 0; }
    bool ProcessThumbnail(const std::string& Name, int32_t, TGroupSession&, const std::string&,
                          const std::string& Item) override {
      Processed = Name + "|" + Item;
      return true;
    }
    std::string Processed;
  } calls;
  IGWConversionCalls* before = SetGWConversionCalls(&calls);
  const std::string queued = GetAttachmentList(group, kAttGroup, kAttItem, "", "AttName=doc.pdf");
  // The former object is put back before the checks, because calls is a local and must not stay
  // registered after the test ends.
  SetGWConversionCalls(before);
  EXPECT_EQ(queued, header + "doc.pdf&F&5&6&My%20doc&&1&\r\n");
  EXPECT_EQ(calls.Processed, std::string("doc.pdf|") + kAttItem);
}

TEST_F(GWAttachmentsTest, RootInTheOwnersMailboxTakesTheSharedFolderOnce) {
  MailServer().Set(TMailServer::CalendarAttachments, tmp / "shared");
  MailServer().Set(TMailServer::CalendarAttachmentsMailboxPath, true);
  Publish();
  test::TGroupwareAPIRecorder api;
  TGWSessionObject session;
  session.SessionID = "s1";
  session.OwnerID = "own1";
  session.Email = "anna@example.org";
  session.User.Set(TUserSetting::Attribute, aaUser);
  session.User.Set(UserFields::MailBoxPath, "anna/");
  test::TScopedSettings server;
  server->MailPath = tmp / "mail/";
  session.GroupSessions.resize(2);
  session.GroupSessions[0].GroupSessionID = "g1";
  session.GroupSessions[0].GroupOwner = "own1";
  session.GroupSessions[1].GroupSessionID = "g1";
  session.GroupSessions[1].GroupOwner = "own1";
  session.GroupSessions[1].GroupType = gtFolder;
  // Session 1 is a folder whose master is session 0, so a root found for the folder must be stored
  // in both.
  session.GroupSessions[1].GroupFolderMaster = 0;
  api.Sessions["g1"] = &session;
  fs::create_directories(ItemFolder());
  Write(ItemFolder() + "/a.txt", "old");

  PrepareAttachmentRoot(session.GroupSessions[1], kAttGroup);
  // The root is the mail path, the owner's mailbox path, "~gw/attachments/" and the group id, in
  // that order.
  const std::string root = tmp / "mail/anna/~gw/attachments/" + std::string(kAttGroup) + "/";
  EXPECT_EQ(session.GroupSessions[1].GroupAttachmentPath, root);
  // Kept in the master group session too, and the old files moved over.
  EXPECT_EQ(session.GroupSessions[0].GroupAttachmentPath, root);
  EXPECT_EQ(Read(root + kAttItem + "/a.txt"), "old");
  EXPECT_FALSE(fs::exists(tmp / "shared" + "/" + kAttGroup));

  // Another owner's group: that owner's mailbox, asked of the API.
  TGroupSession other;
  other.GroupSessionID = "g1";
  other.GroupOwner = "own2";
  api.Answer("GetGroupOwner", "");
  PrepareAttachmentRoot(other, "00000000bbbb");
  // The API gives no owner, so the root falls back to the shared folder of that group. The
  // recorded call shows that it was asked for this group.
  EXPECT_EQ(other.GroupAttachmentPath, tmp / "shared/00000000bbbb/");
  EXPECT_EQ(api.CallsOf("GetGroupOwner").back(), "00000000bbbb|1");
}

// ---- files-path items on real databases -------------------------------------------------

class GWFilesPathItemsTest : public ::testing::TestWithParam<TDBKindSetup>, public test::CalendarFixture {
protected:
  // The work is done here and not in a constructor because the fatal assertions of GoogleTest need
  // a void function to return from.
  void SetUp() override {
    // A kind without a Server function needs no running server and goes straight on.
    if (GetParam().Server) GS_REQUIRE_DB_SERVER(GetParam().Server());
    MailServer().Set(TMailServer::GroupwareDBConnection, GetParam().ConnectionText(tmp, "gw"));
    MailServer().Set(TMailServer::Cache, 2);
    MailServer().Set(TMailServer::CalendarAttachments, tmp / "shared");
    Publish();
    EnsureCalendarCore();
    LoadCalendarDefinitions(ShippedDefinitions(), tmp / "none.xml");
    // A database server can still hold the table from an earlier run, so it is dropped before it
    // is created again.
    ExecGWSQL("DROP TABLE IF EXISTS GW_Events", nullptr, "");
    // The table is made with the shipped statements, so these tests run on the real columns.
    // Statements that do not mention GW_Events are skipped.
    for (const std::string& create : CalendarDefinitions()->CreateTable)
      if (create.find("GW_Events") != std::string::npos)
        ASSERT_TRUE(ExecGWSQL(create, nullptr, "")) << GetGWLastDBError();
    group.GroupSessionID = "g1";
    group.GroupID = kAttGroup;
    disk = tmp / "disk/";
    fs::create_directories(disk);
  }
  // The values are joined into the statement as they are, so they must hold no single quote. A
  // failed insert ends only this helper, not the test that called it.
  static void AddEvent(const std::string& group, const std::string& id, const std::string& title) {
    ASSERT_TRUE(ExecGWSQL("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnTitle) VALUES ('" + id + "', '" +
                              group + "', 'Files', '" + title + "')",
                          nullptr, ""))
        << GetGWLastDBError();
  }

  TGroupSession group;
  // Ends with a slash, so a file name can be appended directly.
  std::string disk;
};

TEST_P(GWFilesPathItemsTest, DiskFileFirstThenStoredAttachments) {
  const std::string ref = std::string("?") + kAttGroup + "?" + kAttItem;
  TAttachments list;
  // No event row, or one without a title: nothing.
  EXPECT_FALSE(LoadAttachmentIndex(group, disk, ref, "", list));
  AddEvent(kAttGroup, kAttItem, "");
  EXPECT_FALSE(LoadAttachmentIndex(group, disk, ref, "", list));
  EXPECT_TRUE(list.empty());

  ASSERT_TRUE(ExecGWSQL(
      std::string("UPDATE GW_Events SET EvnTitle = 'Plan 2026.txt' WHERE EVN_ID = '") + kAttItem + "'", nullptr, ""));
  // A row of another group and item, which must not show up in the list.
  AddEvent("00000000bbbb", "ffffffffffff", "Other.txt");
  Write(disk + "Plan 2026.txt", "twelve bytes");
  const std::string stored = tmp / "shared" + "/" + kAttGroup + "/" + kAttItem;
  fs::create_directories(stored);
  // The store folder is found through the group and item ids inside the reference, not through the
  // disk folder passed as the group.
  Write(stored + "/~index.dat", "thumb.jpg;T;9;9;;;\r\n");
  ASSERT_TRUE(LoadAttachmentIndex(group, disk, ref, "", list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "Plan 2026.txt");
  EXPECT_EQ(list[0].Desc, "Plan 2026.txt");
  EXPECT_EQ(list[0].Type_, "F");
  // Size and time come from the file on disk: "twelve bytes" is 12 characters, and the time must
  // be a recent Unix time, not 0.
  EXPECT_EQ(list[0].Size, 12u);
  EXPECT_GT(list[0].Time, 1600000000u);
  EXPECT_EQ(list[1].Name, "thumb.jpg");
  // The disk file is found first; a name only stored is found in the store.
  EXPECT_EQ(GetAttachmentFilePath(group, disk, ref, "", "Plan 2026.txt", true), disk + "Plan 2026.txt");
  Write(stored + "/thumb.jpg", "t");
  EXPECT_EQ(GetAttachmentFilePath(group, disk, ref, "", "thumb.jpg", true), stored + "/thumb.jpg");
  EXPECT_TRUE(HasAttachmentIndex(group, disk, ref, ""));

  // Ids that are no groupware ids never reach the statement.
  for (const std::string& bad :
       {std::string("?") + kAttGroup + "?' OR '1'='1", std::string("?x' OR 1=1 --?") + kAttItem})
    EXPECT_FALSE(LoadAttachmentIndex(group, disk, bad, "", list)) << bad;
}

// The kind's name becomes the end of the test name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, GWFilesPathItemsTest, ::testing::Values(kSQLite, kMariaDB),
                         [](const ::testing::TestParamInfo<TDBKindSetup>& info) { return info.param.Name; });

}  // namespace
}  // namespace gs
