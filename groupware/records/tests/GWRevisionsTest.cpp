// Item revisions: index lines and their encoding, automatic and forced
// revisions of a files-folder item (comments from two language files),
// one revision kept under a WebDAV lock, an index that cannot be written,
// the listing with owners' addresses, the automatic mode of ticket
// sessions, and the item's file attachment.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "config/ServerLocalization.h"
#include "crypto/MD5.h"
#include "groupware/records/GWAttachments.h"
#include "groupware/records/GWRevisions.h"
#include "groupware/records/tests/CalendarTestSupport.h"
#include "groupware/records/tests/GroupwareAPIRecorder.h"
#include "runtime/CommandUnitHooks.h"

namespace gs {
namespace {

namespace fs = std::filesystem;

// Runs the revision functions on a real item folder below a temporary directory and checks what
// they leave in "~rev/": one copy of the item's files per revision, and an index naming them. The
// fixture opens one files folder holding one item with one file, and installs an English and a
// German language file. Tests then rewrite the item's attachment index to simulate an edit and
// call CreateItemRevision or the index functions. Install path and localization settings are
// shared by the whole process, so they are saved before a test and put back after it.
constexpr const char* kRevItem = "0123456789ab";
constexpr const char* kRevGroup = "00000000aaaa";
// Under a WebDAV lock this hash becomes the revision's ID and folder name letter for letter, so
// its capitals have to survive.
constexpr const char* kLockHash = "0123456789abcdef0123456789ABCDEF";

class GWRevisionsTest : public ::testing::Test, public test::CalendarFixture {
protected:
  // The language files must be written and the install path set before the localization is
  // rebuilt, because the rebuild reads them from there.
  void SetUp() override {
    FSavedInstall = InstallPath();
    FSavedLocalization = LocalizationSettings();
    const std::string install = tmp / "install/";
    fs::create_directories(install + "xml/server/en");
    fs::create_directories(install + "xml/server/de");
    Write(install + "xml/server/en/lang.xml", LangXML("Automatic revision", "Saved while editing"));
    Write(install + "xml/server/de/lang.xml", LangXML("Automatische Version", "Beim Bearbeiten gesichert"));
    SetInstallPath(install);
    // The languages are read once per instance: a fresh one reads ours.
    FinalizeServerLocalization();
    InitializeServerLocalization();

    session.SessionID = "s1";
    session.OwnerID = "owner-anna";
    session.GroupSessions.resize(1);
    TGroupSession& files = session.GroupSessions[0];
    files.GroupSessionID = "f1";
    files.GroupID = kRevGroup;
    files.GroupType = gtFolder;
    // This letter makes the folder one that keeps revisions; with "C" IsRevisionFolder answers
    // false.
    files.FolderType = "F";
    files.GroupAttachmentPath = tmp / "att/";
    folder = tmp / (std::string("att/") + kRevItem + "/");
    fs::create_directories(folder);
    Write(folder + "a.txt", "first");
    // A revision remembers the MD5 of this text, so altering one field of the line is enough to
    // count as a change of the item.
    Write(folder + kAttachmentIndexFile, "a.txt;F;1;5;;;\r\n");
  }
  // Settings and path go back before the localization is rebuilt; the other way round, later tests
  // would keep this test's texts.
  void TearDown() override {
    SetLocalizationSettings(FSavedLocalization);
    SetInstallPath(FSavedInstall);
    FinalizeServerLocalization();
    InitializeServerLocalization();
  }

  // The keys serve as element names. The texts go in without XML escaping, so they must not hold
  // "&" or "<".
  static std::string LangXML(const std::string& normal, const std::string& webdav) {
    return std::string("<STRINGS><") + kNormalAutoRevisionKey + ">" + normal + "</" + kNormalAutoRevisionKey + "><" +
           kWebDAVAutoRevisionKey + ">" + webdav + "</" + kWebDAVAutoRevisionKey + "></STRINGS>";
  }
  void Language(const std::string& code) {
    TLocalizationSettings settings = LocalizationSettings();
    settings.ServerLanguage = code;
    SetLocalizationSettings(settings);
  }
  void ChangeFiles(const std::string& text) { Write(folder + kAttachmentIndexFile, text); }
  // Parses the whole index, newest revision first. The step of 2 skips "\r\n", so it relies on
  // ReadRevisionIndex ending its lines that way, which it does even for an index file with bare
  // LF. A missing index gives an empty list.
  std::vector<TRevisionInfo> Revisions() {
    std::vector<TRevisionInfo> out;
    std::string text = ReadRevisionIndex(folder, false, false, false, nullptr);
    for (size_t start = 0, end; start < text.size(); start = end + 2) {
      end = text.find("\r\n", start);
      out.push_back(ParseRevisionLine(text.substr(start, end - start)));
    }
    return out;
  }
  // The item's lock row as the API answers it.
  void StoredLock(const std::string& owner, int32_t mask, const std::string& hash) {
    // Bit 2 of the mask stands for WebDAV: with 3 the revision takes the lock's hash as its ID,
    // with 1 it gets an ID of its own. The empty last field is EvnLockInfo.
    api.Answer("GetItemInfo", "EVN_ID&EvnLockOWN_ID&EvnLockAppMask&EvnLockHash&EvnLockInfo&\r\n" +
                                  std::string(kRevItem) + "&" + owner + "&" + std::to_string(mask) + "&" + hash +
                                  "&&\r\n");
  }

  test::TGroupwareAPIRecorder api;
  TGWSessionObject session;
  std::string folder;

private:
  std::string FSavedInstall;
  TLocalizationSettings FSavedLocalization;
};

TEST_F(GWRevisionsTest, IndexLinesRoundTripAndMalformedOnesReadAsFarAsTheyGo) {
  TRevisionInfo info{"abc", "d41d8cd98f00b204e9800998ecf8427e", 1700000000, "own er", "a & b\r\nc%d=e"};
  const std::string line = FormatRevisionLine(info);
  // "&" ends a field and "\r\n" a line, so both are encoded inside values; "%" is encoded too, or
  // decoding would be ambiguous: "c%d" is written as "c%25d".
  EXPECT_EQ(line, "abc&d41d8cd98f00b204e9800998ecf8427e&1700000000&own%20er&a%20%26%20b%0D%0Ac%25d%3De&\r\n");
  const TRevisionInfo back = ParseRevisionLine(line);
  EXPECT_EQ(back.ID, info.ID);
  EXPECT_EQ(back.Hash, info.Hash);
  EXPECT_EQ(back.TimeStamp, info.TimeStamp);
  EXPECT_EQ(back.Owner, info.Owner);
  EXPECT_EQ(back.Comment, info.Comment);

  // Missing fields read as empty or 0. A time that is no number gives 0 without stopping the
  // parser, so "a&b&notanumber&o&c&" still yields the comment "c". The invalid escape "%zz%" stays
  // as it is, and fields after the fifth are ignored.
  const struct {
    const char* Line;
    const char* ID;
    int32_t TimeStamp;
    const char* Comment;
  } cases[] = {
      {"", "", 0, ""},
      {"only", "only", 0, ""},
      {"a&b", "a", 0, ""},
      {"a&b&notanumber&o&c&", "a", 0, "c"},
      {"a&b&-5&o&%zz%&extra&more&", "a", -5, "%zz%"},
      {"&&&&&", "", 0, ""},
  };
  for (const auto& c : cases) {
    const TRevisionInfo r = ParseRevisionLine(c.Line);
    EXPECT_EQ(r.ID, c.ID) << c.Line;
    EXPECT_EQ(r.TimeStamp, c.TimeStamp) << c.Line;
    EXPECT_EQ(r.Comment, c.Comment) << c.Line;
  }

  TRevisionInfo target{"t", "h", 1, "o", "c"};
  // ID and owner are not in the mask, so "t" and "o" stay while the other three fields are taken
  // from info.
  CopyRevisionFields(target, info, rfHash | rfTimeStamp | rfComment);
  EXPECT_EQ(target.ID, "t");
  EXPECT_EQ(target.Hash, info.Hash);
  EXPECT_EQ(target.TimeStamp, info.TimeStamp);
  EXPECT_EQ(target.Owner, "o");
  EXPECT_EQ(target.Comment, info.Comment);
}

TEST_F(GWRevisionsTest, AutomaticRevisionsFollowChangesOfTheAttachmentIndex) {
  EXPECT_TRUE(AttachmentsChangedSinceRevision(folder));  // no revision yet
  // A change alone is not enough: an unforced revision also needs the automatic mode.
  EXPECT_FALSE(CreateItemRevision(session, 0, kRevItem, false, "dropped"));  // mode off
  session.OwnerParams.AutoRevisionMode = 1;

  // An automatic revision ignores the comment passed in and takes the text of the server's
  // language instead.
  ASSERT_TRUE(CreateItemRevision(session, 0, kRevItem, false, "dropped"));
  std::vector<TRevisionInfo> revs = Revisions();
  ASSERT_EQ(revs.size(), 1u);
  EXPECT_TRUE(IsRevisionID(revs[0].ID) && revs[0].ID.size() == 12) << revs[0].ID;
  EXPECT_EQ(revs[0].Hash, MD5String("a.txt;F;1;5;;;\r\n", true));
  EXPECT_EQ(revs[0].Owner, "owner-anna");
  EXPECT_EQ(revs[0].Comment, "Automatic revision");
  EXPECT_NEAR(revs[0].TimeStamp, static_cast<double>(std::time(nullptr)), 5);
  const std::string copy = folder + "~rev/" + revs[0].ID + "/";
  EXPECT_EQ(Read(copy + "a.txt"), "first");
  EXPECT_EQ(Read(copy + kAttachmentIndexFile), "a.txt;F;1;5;;;\r\n");
  // "~rev" lies inside the folder being copied and has to be left out, or a revision would contain
  // all the earlier ones.
  EXPECT_FALSE(fs::exists(copy + "~rev"));

  // Unchanged: no second revision.
  EXPECT_FALSE(AttachmentsChangedSinceRevision(folder));
  EXPECT_FALSE(CreateItemRevision(session, 0, kRevItem, false, ""));
  EXPECT_EQ(Revisions().size(), 1u);

  // Changed, in the server's other language: newest first.
  Language("de");
  // The new index line triggers the revision; the new file content only lets the two copies be
  // told apart below.
  Write(folder + "a.txt", "second");
  ChangeFiles("a.txt;F;2;6;;;\r\n");
  ASSERT_TRUE(CreateItemRevision(session, 0, kRevItem, false, ""));
  revs = Revisions();
  ASSERT_EQ(revs.size(), 2u);
  EXPECT_EQ(revs[0].Comment, "Automatische Version");
  EXPECT_NE(revs[0].ID, revs[1].ID);
  EXPECT_EQ(Read(folder + "~rev/" + revs[0].ID + "/a.txt"), "second");
  EXPECT_EQ(Read(folder + "~rev/" + revs[1].ID + "/a.txt"), "first");
  TRevisionInfo latest;
  ASSERT_TRUE(GetLatestRevision(folder, latest));
  EXPECT_EQ(latest.ID, revs[0].ID);

  // Forced: made without a change, with its own comment.
  ASSERT_TRUE(CreateItemRevision(session, 0, kRevItem, true, "before & after\r\nreview"));
  // This comment holds a field separator and a line break, so it also takes the encoding through
  // the index file and back.
  ASSERT_TRUE(GetLatestRevision(folder, latest));
  EXPECT_EQ(latest.Comment, "before & after\r\nreview");
  EXPECT_EQ(Revisions().size(), 3u);
}

TEST_F(GWRevisionsTest, OneRevisionIsKeptUnderAWebDAVLock) {
  session.OwnerParams.AutoRevisionMode = 1;
  StoredLock("owner-bob", 3, kLockHash);
  ASSERT_TRUE(CreateItemRevision(session, 0, kRevItem, false, ""));
  // Made to look older, then saved again after a change.
  TRevisionInfo old;
  old.TimeStamp = 100;
  old.Comment = "old";
  // Two saves within one second would carry the same time. Setting it back to 100 makes the
  // renewal visible.
  ASSERT_TRUE(UpdateRevisionIndex(folder, kLockHash, old, rfTimeStamp | rfComment, false));
  Language("de");
  ChangeFiles("a.txt;F;2;6;;;\r\n");
  ASSERT_TRUE(CreateItemRevision(session, 0, kRevItem, false, ""));
  std::vector<TRevisionInfo> revs = Revisions();
  // The lock's hash names the same revision again, so the second save renews its folder, hash,
  // time and comment instead of adding a line.
  ASSERT_EQ(revs.size(), 1u);
  EXPECT_EQ(revs[0].ID, kLockHash);
  EXPECT_EQ(revs[0].Hash, GetAttachmentIndexHash(folder));
  EXPECT_GT(revs[0].TimeStamp, 100);
  EXPECT_EQ(revs[0].Comment, "Beim Bearbeiten gesichert");
  // The owner is the one of the saving session, not "owner-bob", who holds the lock.
  EXPECT_EQ(revs[0].Owner, "owner-anna");
  EXPECT_EQ(Read(folder + "~rev/" + kLockHash + "/" + kAttachmentIndexFile), "a.txt;F;2;6;;;\r\n");

  // A lock held by another application makes revisions of their own.
  StoredLock("owner-bob", 1, kLockHash);
  ChangeFiles("a.txt;F;3;6;;;\r\n");
  ASSERT_TRUE(CreateItemRevision(session, 0, kRevItem, false, ""));
  revs = Revisions();
  ASSERT_EQ(revs.size(), 2u);
  EXPECT_NE(revs[0].ID, kLockHash);
  EXPECT_EQ(revs[0].Comment, "Automatische Version");

  // A lock hash without the revision-id form names no folder.
  StoredLock("owner-bob", 2, "../../x");
  // The hash would become part of a path, so one with "../" is refused before anything is written,
  // although the index has changed.
  ChangeFiles("a.txt;F;4;6;;;\r\n");
  EXPECT_FALSE(CreateItemRevision(session, 0, kRevItem, false, ""));
  EXPECT_EQ(Revisions().size(), 2u);
  EXPECT_FALSE(fs::exists(tmp / "x"));
  EXPECT_EQ(SaveItemRevision(folder, "o", "c", "../x"), "");
  // An empty string reports the refusal. Twelve hex digits in capitals are refused too, although
  // the longer lock hash may contain them.
  EXPECT_EQ(SaveItemRevision(folder, "o", "c", "0123456789AB"), "");
}

TEST_F(GWRevisionsTest, RevisionTheIndexCannotHoldIsNotMade) {
  // "~index.dat" of the revisions is a folder: the index cannot be written.
  fs::create_directories(folder + "~rev/" + kAttachmentIndexFile);
  EXPECT_EQ(SaveItemRevision(folder, "o", "c", ""), "");
  // Forcing skips the test for a change, but the revision still fails when its index line cannot
  // be written.
  EXPECT_FALSE(CreateItemRevision(session, 0, kRevItem, true, "c"));
  // Nothing but the blocking folder is left.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder + "~rev")) left.push_back(entry.path().filename());
  // A copy without an index line could not be listed, so a failed revision must take its folder
  // away again.
  EXPECT_EQ(left, std::vector<std::string>{kAttachmentIndexFile});
}

TEST_F(GWRevisionsTest, UpdatesReplaceAddOrRefuse) {
  TRevisionInfo a{"aaaaaaaaaaaa", "h1", 1, "o1", "one"}, b{"bbbbbbbbbbbb", "h2", 2, "o2", "two"};
  ASSERT_TRUE(fs::create_directories(folder + "~rev"));
  ASSERT_TRUE(AppendRevision(folder, a));
  ASSERT_TRUE(AppendRevision(folder, b));
  const std::string before = ReadRevisionIndex(folder, false, false, false, nullptr);
  // The last one appended stands first; GetLatestRevision and the listing of only the newest line
  // depend on this order.
  EXPECT_EQ(before, FormatRevisionLine(b) + FormatRevisionLine(a));

  TRevisionInfo c{"cccccccccccc", "h3", 3, "o3", "three"};
  // With false as the last argument an unknown ID is refused and the file stays as it was; with
  // true, as further down, a line is added at the front.
  EXPECT_FALSE(UpdateRevisionIndex(folder, c.ID, c, rfComment, false));
  EXPECT_EQ(ReadRevisionIndex(folder, false, false, false, nullptr), before);
  // Only the masked fields change.
  ASSERT_TRUE(UpdateRevisionIndex(folder, a.ID, c, rfComment | rfOwner, false));
  std::vector<TRevisionInfo> revs = Revisions();
  ASSERT_EQ(revs.size(), 2u);
  // An updated line keeps its place: a is changed last and still stands behind b.
  EXPECT_EQ(revs[1].ID, a.ID);
  EXPECT_EQ(revs[1].Hash, "h1");
  EXPECT_EQ(revs[1].Owner, "o3");
  EXPECT_EQ(revs[1].Comment, "three");
  ASSERT_TRUE(UpdateRevisionIndex(folder, c.ID, c, rfComment, true));
  EXPECT_EQ(Revisions().front().ID, c.ID);
}

TEST_F(GWRevisionsTest, ListingCarriesHeaderAndOwnersAddresses) {
  // The three flags of ReadRevisionIndex mean, in order: only the newest line, header first, and a
  // column with the owner's address.
  const std::string header = std::string(kRevisionListHeader) + "\r\n";
  const std::string withEmail = std::string(kRevisionListHeader) + kRevisionEmailColumn + "\r\n";
  // No index: the header alone, no revision, always changed.
  EXPECT_EQ(ReadRevisionIndex(folder, false, true, true, &session), withEmail);
  EXPECT_EQ(ReadRevisionIndex(folder, false, false, false, nullptr), "");
  TRevisionInfo none;
  EXPECT_FALSE(GetLatestRevision(folder, none));

  fs::create_directories(folder + "~rev");
  TRevisionInfo a{"aaaaaaaaaaaa", "h1", 1, "o2", "one"}, b{"bbbbbbbbbbbb", "h2", 2, "o1", "two"},
      c{"cccccccccccc", "h3", 3, "o2", "three"};
  // Lines as another writer may leave them: blank lines, LF only.
  Write(folder + "~rev/" + kAttachmentIndexFile, FormatRevisionLine(c) + "\r\n  \n" + Trim(FormatRevisionLine(b)) +
                                                     "\n" + FormatRevisionLine(a));
  api.OwnerEmails = {{"o1", "ann@example.org"}};
  const std::string all = ReadRevisionIndex(folder, false, true, true, &session);
  // Blank lines are dropped and line ends restored. The address is encoded and added as one more
  // field; o2 has none, so its lines end in "three&&" and "one&&", which keeps the columns
  // aligned.
  EXPECT_EQ(all, withEmail + Trim(FormatRevisionLine(c)) + "&\r\n" + Trim(FormatRevisionLine(b)) +
                     "ann%40example.org&\r\n" + Trim(FormatRevisionLine(a)) + "&\r\n");
  // Owners are asked for in one call and without duplicates, although o2 owns two of the three
  // revisions.
  EXPECT_EQ(api.CallsOf("GetOwnerEmails"), std::vector<std::string>{"s1|o1,o2"});
  EXPECT_EQ(ReadRevisionIndex(folder, true, true, false, nullptr), header + FormatRevisionLine(c));
  EXPECT_EQ(ReadRevisionIndex(folder, true, false, true, nullptr), Trim(FormatRevisionLine(c)) + "&\r\n");
}

TEST_F(GWRevisionsTest, ConcurrentWritersKeepEveryLine) {
  fs::create_directories(folder + "~rev");
  constexpr int kEach = 25;
  const auto writer = [this](char tag) {
    // A new line goes to the front, so the file is rewritten on an append, and two unsynchronized
    // writers would lose lines. A writer's 25 lines share one ID, and appending must not merge
    // them: 50 are expected.
    for (int i = 0; i < kEach; ++i) AppendRevision(folder, TRevisionInfo{std::string(12, tag), "h", i, "o", ""});
  };
  std::thread one(writer, 'a'), two(writer, 'b');
  one.join();
  two.join();
  EXPECT_EQ(Revisions().size(), 2u * kEach);
}

TEST_F(GWRevisionsTest, AutomaticModeOfTicketSessionsIsTheIssuersOne) {
  EXPECT_TRUE(IsRevisionFolder(session, 0));
  session.OwnerParams.AutoRevisionMode = 2;
  // Mode 2 counts as on, just like mode 1 in the other tests.
  EXPECT_TRUE(IsAutoRevisionOn(session, 0));
  session.Anonymous = true;
  EXPECT_FALSE(IsAutoRevisionOn(session, 0));  // no issuer
  session.GroupSessions[0].TicketIssuer = "owner-carl";
  api.Answer("GetOwnerEmail", "carl@example.org");
  EXPECT_FALSE(IsAutoRevisionOn(session, 0));  // issuer unknown
  TOwnerParams carl;
  carl.AutoRevisionMode = 1;
  // The issuer's settings are found in two steps: from the ID to the address, then from the
  // address to the parameters.
  api.OwnerParams["carl@example.org"] = carl;
  EXPECT_TRUE(IsAutoRevisionOn(session, 0));
  api.OwnerParams["carl@example.org"].AutoRevisionMode = 0;
  // The session's own mode is still 2, so this result can only come from the issuer's 0.
  EXPECT_FALSE(IsAutoRevisionOn(session, 0));
  session.GroupSessions[0].FolderType = "C";
  EXPECT_FALSE(IsRevisionFolder(session, 0));
}

TEST_F(GWRevisionsTest, FileAttachmentIsTheFirstOfTheFileKind) {
  // File attachments and files folders with letters of their own.
  Write(tmp / "defs.xml",
        "<calendar><codes><EVENTCLASSFILE>F</EVENTCLASSFILE><ATTACHMENTFILE>A</ATTACHMENTFILE></codes></calendar>");
  LoadCalendarDefinitions(tmp / "defs.xml", tmp / "none.xml");
  ASSERT_EQ(CalendarDefinition(kAttachmentFileKey), "A");
  // Folder letter and file letter differ here, so "folder.txt" with "F" is passed over and
  // "report.pdf" with "A" is the first match; "later.pdf" is ignored. The "+" in the description
  // decodes to a blank.
  api.Answer("GetItemAttachmentList",
             "AttName&AttType&AttDesc&\r\nthumb.jpg&T&Thumb&\r\nfolder.txt&F&Not+a+file&\r\nreport.pdf&A&Report+"
             "2024&\r\nlater.pdf&A&Later&\r\n");
  api.Answer("GetAttachment", "https://example.org/ticket/x");
  EXPECT_EQ(GetFileItemAttachment(session, 0, kRevItem), "Report 2024");
  // A ticket is requested only when the caller passes a string for the URL.
  EXPECT_TRUE(api.CallsOf("GetAttachment").empty());
  std::string url;
  EXPECT_EQ(GetFileItemAttachment(session, 0, kRevItem, &url), "Report 2024");
  EXPECT_EQ(url, "https://example.org/ticket/x");
  EXPECT_EQ(api.CallsOf("GetAttachment"), std::vector<std::string>{"f1|0123456789ab|report.pdf|TICKET"});
  EXPECT_EQ(api.CallsOf("GetItemAttachmentList").back(), "f1|0123456789ab");

  api.Answer("GetItemAttachmentList", "AttName&AttType&AttDesc&\r\nthumb.jpg&T&Thumb&\r\n");
  url = "unchanged";
  EXPECT_EQ(GetFileItemAttachment(session, 0, kRevItem, &url), "");
  // Without a file attachment the caller's URL is left alone rather than emptied.
  EXPECT_EQ(url, "unchanged");
  // The session has one group, so index 5 is out of range and gives an empty result.
  EXPECT_EQ(GetFileItemAttachment(session, 5, kRevItem), "");
}

}  // namespace
}  // namespace gs
