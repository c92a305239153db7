// Attachment access: paths, revisions, WebDAV and ticket URLs (the display
// name cut to the URL limit), kinds without case, the write lock (twice in
// one session, quota and virus refusals on UNLOCK through the antivirus
// driver and a scanner script, a file gone before UNLOCK), hex-named files
// renamed for a ticket, ticket grants, and the ticket archive read back by
// unzip and bsdtar.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "Components/Lib/HeaderText.h"
#include "accounts/AccountUnitQuotas.h"
#include "db/AccountRecords.h"
#include "groupware/records/GWAttachmentAccess.h"
#include "groupware/records/GWAttachmentStore.h"
#include "groupware/records/GWAttachments.h"
#include "groupware/records/tests/CalendarTestSupport.h"
#include "groupware/records/tests/GroupwareAPIRecorder.h"
#include "groupware/records/tests/ToolRunner.h"
#include "mime/MimeUnitText.h"
#include "security/ContentSecuritySettings.h"
#include "testsupport/ScopedSettings.h"

namespace gs {
namespace {

namespace fs = std::filesystem;

// Runs ResolveAttachmentAccess and the calls around it on real files in a temporary folder, with a
// recorder answering for the groupware API. A test stores a file through Stored, hands request
// parameters to Access and judges the text that returns: a path, a URL, "0" or "1", or nothing.
// Both helpers work on group session 0, so changing its FolderType or TicketID steers the calls
// that follow. Lock tests go in the order LOCK, change on disk, UNLOCK, and the last step decides
// whether the changed file stays. GWTicketZipTest adds archive checks to the same setup.
constexpr const char* kAGroup = "00000000aaaa";
constexpr const char* kAItem = "0123456789ab";
constexpr const char* kAItem2 = "0123456789ac";
constexpr const char* kEICAR = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// The callback below is a plain function and can't capture anything, so the total lives in a
// static that a test sets through this reference.
int64_t& AccessMailboxBytes() {
  static int64_t bytes = 0;
  return bytes;
}
// Answers the same total for whichever folder is asked about. It does not look at the disk, so a
// test must raise the total itself when a file grows.
bool AccessMailboxStats(const std::string&, int64_t& bytes, int64_t& items) {
  bytes = AccessMailboxBytes();
  items = 1;
  return true;
}

class GWAttachmentAccessTest : public test::CalendarFixture, public ::testing::Test {
protected:
  // The calendar core is reset and set up again before the session is filled, so each test starts
  // from a new one. Tests that need another folder type or ticket replace the "E" and "TK1" given
  // here.
  GWAttachmentAccessTest() {
    ResetCalendarCore();
    EnsureCalendarCore();
    TGroupSession& g = test::OneFolderGroupSession(session, kAGroup, "Files", tmp / "att/");
    g.FolderType = "E";
    api.Answer("CreateTicket", "TK1");
  }
  TGroupSession& Group() { return session.GroupSessions[0]; }
  // Stores the data and returns the path the file can be found under. Name and description are
  // URL-encoded because the parameters are a "&"-separated list, in which a raw "&" or "=" would
  // be read as syntax. A failed store is reported, but the test goes on.
  std::string Stored(const std::string& item, const std::string& name, const std::string& kind, std::string data,
                     const std::string& desc = "") {
    const std::string params = "AttName=" + URLEncode(name) + "&AttType=" + kind + "&AttDesc=" + URLEncode(desc) + "&";
    EXPECT_FALSE(StoreAttachment(Group(), kAGroup, item, params, data, false).empty()) << name;
    return GetSafeAttachmentPath(Group(), kAGroup, item, "", name, true);
  }
  std::string Access(const std::string& params, const std::string& name = "a.txt", const std::string& item = kAItem) {
    return ResolveAttachmentAccess(session, 0, kAGroup, item, name, params);
  }

  TGWSessionObject session;
  test::TGroupwareAPIRecorder api;
};

TEST_F(GWAttachmentAccessTest, PathsURLsAndKindsWithoutCase) {
  const std::string path = Stored(kAItem, "a.txt", "F", "hello");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(Access(""), path);
  EXPECT_EQ(Access("", "missing.txt"), "");
  EXPECT_EQ(Access("", ""), "");  // never the item's folder
  EXPECT_EQ(Access("", "../a.txt"), "");
  const std::string url = "http://127.0.0.1/webdav/attachments/anna@example.org/Files/0123456789ab/a.txt";
  EXPECT_EQ(Access("url"), url);
  // The kind is recognised in mixed case, and neither its value "x" nor the additional rights pair
  // changes the URL.
  EXPECT_EQ(Access("Url=x&rights=r"), url);
  EXPECT_EQ(Access("unknown=1"), "");
  EXPECT_EQ(Access("ticket=a%2Fb%3Dc=d&rights=rw&expire=2&short=1"),
            "http://127.0.0.1/webdav/ticket/TK1/a.txt");
  // The kind value runs to the end of the pair, "=" included.
  EXPECT_EQ(api.CallsOf("CreateTicket").back(), "g1|rights=rw&id=a/b%3Dc%3Dd&expire=2&short=1");
  // With neither a value nor a name, the ticket id is the item with a trailing slash, and "t"
  // takes the place of the file name in the URL.
  EXPECT_EQ(Access("TICKET", ""), "http://127.0.0.1/webdav/ticket/TK1/t");
  EXPECT_EQ(api.CallsOf("CreateTicket").back(), "g1|rights=&id=0123456789ab/&expire=&short=");
  // Without "/webdav/" the URL comes back as it is, and no ticket is made.
  api.Clear();
  api.Answer("GetWebDAVURL", "http://dav.example.org/files/a.txt");
  EXPECT_EQ(Access("TICKET"), "http://dav.example.org/files/a.txt");
  EXPECT_TRUE(api.CallsOf("CreateTicket").empty());
}

TEST_F(GWAttachmentAccessTest, PhotoCacheAnswersForTheAddress) {
  // A cached entry names the photo; the item id is the address.
  const std::string photo = tmp / "bob.jpg";
  Write(photo, "photo of bob");
  fs::create_directories(CalendarPath() + "photo_cache");
  Write(CalendarPath() + "photo_cache/bob@example.org.dat", photo);
  EXPECT_EQ(Access("photocache", "", "bob@example.org"), photo);
  EXPECT_EQ(Access("PHOTOCACHE", "", "bob/../x"), "");
}

TEST_F(GWAttachmentAccessTest, RevisionPathsNeedTheirIdForm) {
  Stored(kAItem, "a.txt", "F", "now");
  const std::string rev = "00000000beef";
  // An empty name gives the item's own folder. The revision is laid down by hand below it under
  // the same file name but with other content, so "then" instead of "now" proves which of the two
  // files was answered.
  const std::string folder = GetAttachmentFilePath(Group(), kAGroup, kAItem, "", "", false);
  fs::create_directories(folder + kRevisionFolder + rev);
  Write(folder + kRevisionFolder + rev + "/a.txt", "then");
  EXPECT_EQ(Read(Access("REVID=" + rev)), "then");
  // Decoded, this value is "../../etc". The next check puts the step upwards into the item id
  // instead, with a revision id that does exist.
  EXPECT_EQ(Access("REVID=..%2F..%2Fetc"), "");
  EXPECT_EQ(Access("REVID=" + rev, "a.txt", "../0123456789ab"), "");
}

TEST_F(GWAttachmentAccessTest, ThumbnailTypeInAContactFolderGivesThePhoto) {
  Group().FolderType = "C";
  const std::string photo = Stored(kAItem, "ContactPicture.jpg", "P", "photo");
  Stored(kAItem, "thumb.jpg", "T", "thumb");
  // Both a photo and a thumbnail are stored, so the folder type alone decides: the same request
  // gives the photo in a "C" folder and the real thumbnail in an "E" folder.
  EXPECT_EQ(Access("&AttType=T", ""), photo);
  Group().FolderType = "E";
  EXPECT_EQ(Read(Access("&AttType=T", "")), "thumb");
  EXPECT_EQ(Access("&AttType=Q", "a.txt"), "");
}

TEST_F(GWAttachmentAccessTest, LongDisplayNamesAreCutWholeToTheURLLimit) {
  std::string display;
  for (int i = 0; i < 100; ++i) display += "\xC3\xA4";
  display += "1234567890123456789012345678901234567890.pdf";
  // The name is 100 two-byte characters, each six characters long once escaped ("%C3%A4"), then 40
  // digits and ".pdf": 644 characters in the URL before any cut.
  api.Answer("GetItemAttachmentList", "attname&atttype&attdesc&\r\nx&F&" + URLEncode(display) + "&\r\n");
  // Tickets of every length up to 8 move the cut across the escapes.
  for (const std::string ticket : {"T", "TK", "TK1", "TK12", "TK123", "TK1234", "TK12345", "TK123456"}) {
    // Eight consecutive ticket lengths shift the room left for the name by more than the six
    // characters of one escaped "ä".
    api.Answer("CreateTicket", ticket);
    const std::string url = Access("TICKET", "x");
    EXPECT_LE(url.size(), kTicketURLMax) << url;
    ASSERT_TRUE(url.ends_with(".pdf")) << url;
    const std::string name = url.substr(url.rfind('/') + 1);
    const std::string decoded = URLDecode(name.substr(0, name.size() - 4));
    EXPECT_FALSE(decoded.empty());
    // Whole characters only: pairs of the two bytes of "ä", then digits.
    size_t i = 0;
    while (i + 1 < decoded.size() && decoded.compare(i, 2, "\xC3\xA4") == 0) i += 2;
    // Half a character would stop the loop above at its first byte, which is not a digit and so is
    // found here.
    EXPECT_EQ(decoded.find_first_not_of("0123456789", i), std::string::npos) << name;
    // Encoding the decoded name again must give the same text, which an escape cut in the middle,
    // such as "%C", would not.
    EXPECT_EQ(URLEncodeStrict(decoded) + ".pdf", name);
  }
  // A short name is not cut.
  api.Answer("GetItemAttachmentList", "attname&atttype&attdesc&\r\nx&F&Plan%20Q3.pdf&\r\n");
  // The ticket is the last one of the loop, whose answer is still in force.
  EXPECT_EQ(Access("TICKET", "x"), "http://127.0.0.1/webdav/ticket/TK123456/Plan%20Q3.pdf");
}

TEST_F(GWAttachmentAccessTest, HexNamedFilesTakeTheirDescriptionForATicket) {
  Stored(kAItem, "00000000cafe", "F", "pdf bytes", "Report.pdf");
  Stored(kAItem, "00000000beef", "F", "plain", "00000000beef");
  std::string ticket = std::string(kAItem) + "/00000000cafe";
  // The call looks beyond the file the ticket names and changes the ticket text in place.
  // 00000000cafe takes its description as its name, while 00000000beef, whose description equals
  // its name, stays as it is and is what the ticket ends in afterwards.
  RenameHexNamedAttachments(Group(), kAGroup, kAItem, ticket);
  TAttachments list;
  LoadAttachmentIndex(Group(), kAGroup, kAItem, "", list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "Report.pdf");
  EXPECT_EQ(list[1].Name, "00000000beef");
  EXPECT_EQ(ticket, std::string(kAItem) + "/00000000beef");
  EXPECT_EQ(Read(GetSafeAttachmentPath(Group(), kAGroup, kAItem, "", "Report.pdf", true)), "pdf bytes");
  // A ticket not ending in a generated name renames nothing.
  Stored(kAItem2, "00000000cafe", "F", "x", "Other.pdf");
  std::string plain = std::string(kAItem2) + "/Other.pdf";
  RenameHexNamedAttachments(Group(), kAGroup, kAItem2, plain);
  EXPECT_FALSE(GetSafeAttachmentPath(Group(), kAGroup, kAItem2, "", "00000000cafe", true).empty());
}

TEST_F(GWAttachmentAccessTest, TicketGrantsTheItemsItNames) {
  // Entries are separated by "|", blanks around them don't count, and the item is the part before
  // the first slash, so "00000000beef/x/y" grants 00000000beef. The blank entry in the middle must
  // not grant the empty item id.
  Group().TicketID = " 0123456789ab/a.txt | |00000000beef/x/y|";
  EXPECT_TRUE(TicketGrantsItem(session, 0, kAItem));
  EXPECT_TRUE(TicketGrantsItem(session, 0, "00000000beef"));
  EXPECT_FALSE(TicketGrantsItem(session, 0, kAItem2));
  EXPECT_FALSE(TicketGrantsItem(session, 0, ""));
  EXPECT_FALSE(TicketGrantsItem(session, 1, kAItem));
}

TEST_F(GWAttachmentAccessTest, LockIsOnePerSessionAndUnlockReleasesIt) {
  const std::string path = Stored(kAItem, "a.txt", "F", "12345");
  EXPECT_EQ(Access("LOCK"), path);
  EXPECT_EQ(api.HeldFileLock(session), path);
  ASSERT_EQ(session.Params.GetCount(), 1);
  // The entry keeps the file's size at the time of the lock, here the 5 bytes of "12345". UNLOCK
  // needs it to tell whether the file has grown.
  EXPECT_EQ(session.Params.Get(0), "LOCK" + path + "=5");
  EXPECT_EQ(Access("LOCK"), "");
  EXPECT_EQ(session.LastError, kGWErrorFileLockBusy);
  // Another session waits for the same path in vain.
  TGWSessionObject other;
  other.SessionID = "s2";
  // With copies of the group sessions, index 0 leads to the same path, while the session id and
  // the Params holding lock entries are the other session's own.
  other.GroupSessions = session.GroupSessions;
  EXPECT_EQ(ResolveAttachmentAccess(other, 0, kAGroup, kAItem, "a.txt", "lock"), "");
  EXPECT_EQ(other.LastError, kGWErrorFileLockBusy);

  Write(path, "1234");  // shrunk: no quota question
  EXPECT_EQ(Access("UNLOCK"), "1");
  EXPECT_EQ(api.HeldFileLock(session), "");
  EXPECT_EQ(session.Params.GetCount(), 0);
  TAttachments list;
  LoadAttachmentIndex(Group(), kAGroup, kAItem, "", list);
  // UNLOCK also brings the index up to date: the entry now has the size of the changed file, not
  // the one it was stored with.
  EXPECT_EQ(list[0].Size, 4u);
  EXPECT_EQ(ResolveAttachmentAccess(other, 0, kAGroup, kAItem, "a.txt", "lock"), path);
  // UNLOCK without a LOCK entry answers empty and still releases.
  EXPECT_EQ(ResolveAttachmentAccess(other, 0, kAGroup, kAItem, "a.txt", "UNLOCK"), "1");
  EXPECT_EQ(Access("UNLOCK"), "");
}

TEST_F(GWAttachmentAccessTest, UnlockOfAFileGoneReleasesTheLock) {
  const std::string path = Stored(kAItem, "a.txt", "F", "12345");
  ASSERT_EQ(Access("LOCK"), path);
  fs::remove(path);
  // A vanished file answers empty, unlike the "0" of a file that was refused and deleted. The lock
  // and the session's entry must go in either case, or the path would stay locked.
  EXPECT_EQ(Access("UNLOCK"), "");
  EXPECT_EQ(api.HeldFileLock(session), "");
  EXPECT_EQ(session.Params.GetCount(), 0);
}

TEST_F(GWAttachmentAccessTest, UnlockOverTheQuotaDeletesTheFile) {
  test::TScopedSettings server;
  server->MailPath = tmp / "mail/";
  session.User.Set(UserFields::MailBoxPath, "anna/");
  session.User.Set(UserFields::MaxBox, true);
  // The limit is 10 * 1024 = 10240 bytes. At 5120 the five bytes of "small" fit. After the file
  // has grown to 8000 bytes the total is set to 13312, which is over the limit, so UNLOCK refuses.
  session.User.Set(UserFields::MaxBoxSize, 10);  // kilobytes
  SetAccountFolderCalls(AccessMailboxStats, nullptr);
  AccessMailboxBytes() = 5 * 1024;
  const std::string path = Stored(kAItem, "a.txt", "F", "small");
  ASSERT_EQ(Access("LOCK"), path);
  Write(path, std::string(8000, 'x'));
  AccessMailboxBytes() = 13 * 1024;
  EXPECT_EQ(Access("UNLOCK"), "0");
  EXPECT_EQ(session.LastError, kGWErrorQuotaExceeded);
  EXPECT_FALSE(fs::exists(path));
  TAttachments list;
  LoadAttachmentIndex(Group(), kAGroup, kAItem, "", list);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(api.HeldFileLock(session), "");
  // The callbacks are set for the whole process, not for this fixture, so they are taken out again
  // before other tests run.
  SetAccountFolderCalls(nullptr, nullptr);
}

TEST_F(GWAttachmentAccessTest, UnlockOfAnInfectedFileDeletesIt) {
  TContentSecuritySettings saved = ContentSecuritySettings();
  TContentSecuritySettings av;
  av.AVBuiltInEnabled = false;
  TAVExternalFilterDef scanner;
  scanner.FileName = "/bin/sh";
  // For "sh -c", the first argument after the script is $0, so the path put in for %s is the file
  // grep searches. A match exits with 1, the value listed in ReturnValues as a finding, and
  // anything else exits with 0.
  scanner.Parameters = "-c \"grep -q EICAR-STANDARD-ANTIVIRUS-TEST-FILE $0 && exit 1; exit 0\" %s";
  scanner.ReturnValues = "1";
  av.AVExternalFilters.push_back(scanner);
  PublishContentSecuritySettings(MailServer(), av);
  MailServer().Set(TMailServer::AntivirusEnabled, true);
  MailServer().Set(TMailServer::GroupwareScanAttachments, true);
  Publish();
  session.AV = true;

  const std::string clean = Stored(kAItem, "clean.txt", "F", "x");
  // Both files are stored with harmless content and get their real content only under the lock, so
  // the verdict comes from UNLOCK and not from the store.
  const std::string infected = Stored(kAItem, "a.txt", "F", "x");
  ASSERT_EQ(Access("LOCK", "clean.txt"), clean);
  Write(clean, "just text");
  EXPECT_EQ(Access("UNLOCK", "clean.txt"), "1");
  ASSERT_EQ(Access("LOCK"), infected);
  Write(infected, kEICAR);
  EXPECT_EQ(Access("UNLOCK"), "0");
  EXPECT_EQ(session.LastError, kGWErrorVirusFound);
  EXPECT_FALSE(fs::exists(infected));
  EXPECT_TRUE(fs::exists(clean));
  // Data in memory goes through a temporary file; the session's flag, and
  // the setting, switch scanning off.
  std::string data = kEICAR;
  // False means that a virus was found. The same data then passes twice, first with the session's
  // flag off, then with the flag on again but the setting off.
  EXPECT_FALSE(CheckAttachmentVirus(session, data, false));
  session.AV = false;
  EXPECT_TRUE(CheckAttachmentVirus(session, data, false));
  session.AV = true;
  MailServer().Set(TMailServer::GroupwareScanAttachments, false);
  Publish();
  EXPECT_TRUE(CheckAttachmentVirus(session, data, false));
  // The content security settings outlive the test, so those saved at its start are published
  // again.
  PublishContentSecuritySettings(MailServer(), saved);
}

// The ticket archive, listed and unpacked by unzip and bsdtar.
class GWTicketZipTest : public GWAttachmentAccessTest {
protected:
  // The entry names the tool lists, sorted.
  static std::vector<std::string> Listed(const std::string& zip, bool useUnzip) {
    std::string out;
    // Both commands print bare entry names, one to a line, which lets the loop below serve either
    // tool.
    const int rc = useUnzip ? test::RunTool({"/usr/bin/unzip", "-Z1", zip}, &out)
                            : test::RunTool({"/usr/bin/bsdtar", "-tf", zip}, &out);
    EXPECT_EQ(rc, 0) << out;
    std::vector<std::string> names;
    size_t at = 0;
    while (at < out.size()) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      if (end > at) names.push_back(out.substr(at, end - at));
      at = end + 1;
    }
    // The order of entries in the archive is left open: callers compare with a sorted list.
    std::sort(names.begin(), names.end());
    return names;
  }
  void SetUp() override {
    for (const char* tool : {"/usr/bin/unzip", "/usr/bin/bsdtar"})
      if (!fs::exists(tool)) {
        // A missing tool skips the test on a developer's machine but fails it under CI, where a
        // skip could pass unnoticed.
        if (test::UnderCI()) FAIL() << tool << " missing";
        GTEST_SKIP() << tool << " missing";
      }
  }
};

TEST_F(GWTicketZipTest, ArchiveHoldsExactlyTheGrantedFiles) {
  Group().FolderType = "F";
  Stored(kAItem, "00000000cafe", "F", "report bytes", "Report 2027.pdf");
  Stored(kAItem, "notes.txt", "F", "not granted");
  Stored(kAItem2, "plan*.txt", "F", "plan bytes");
  Stored(kAItem2, "planX.txt", "F", "not granted either");
  // The "*" must be taken as a plain character: read as a wildcard it would bring in planX.txt
  // too. The third entry names no valid item and must drop out without spoiling the archive.
  Group().TicketID = std::string(kAItem) + "/00000000cafe|" + kAItem2 + "/plan*.txt|../x/y";
  Group().TicketZip = true;

  const std::string zip = Access("", "", kTicketItem);
  ASSERT_FALSE(zip.empty());
  EXPECT_TRUE(zip.ends_with(kTicketArchiveSuffix));
  // The first file appears under its description, not under the generated name that the ticket
  // gives.
  const std::vector<std::string> expected{"Report 2027.pdf", "plan*.txt"};
  EXPECT_EQ(Listed(zip, true), expected);
  EXPECT_EQ(Listed(zip, false), expected);
  const std::string out = tmp / "out";
  fs::create_directories(out);
  std::string log;
  ASSERT_EQ(test::RunTool({"/usr/bin/bsdtar", "-xf", zip, "-C", out}, &log), 0) << log;
  EXPECT_EQ(Read(out + "/Report 2027.pdf"), "report bytes");
  EXPECT_EQ(Read(out + "/plan*.txt"), "plan bytes");
  fs::remove_all(out);
  fs::create_directories(out);
  ASSERT_EQ(test::RunTool({"/usr/bin/unzip", "-q", zip, "-d", out}, &log), 0) << log;
  EXPECT_EQ(Read(out + "/Report 2027.pdf"), "report bytes");

  // Nothing newer: the same archive; a newer file rebuilds it.
  const auto built = fs::last_write_time(zip);
  EXPECT_EQ(BuildTicketZip(session, 0), zip);
  EXPECT_EQ(fs::last_write_time(zip), built);
  const std::string plan = GetSafeAttachmentPath(Group(), kAGroup, kAItem2, "", "plan*.txt", true);
  Write(plan, "plan bytes, newer");
  // The time is set 5 seconds past the archive's, because a write straight after the build might
  // not differ in time stamp. The rebuilt archive keeps its path.
  fs::last_write_time(plan, built + std::chrono::seconds(5));
  EXPECT_EQ(BuildTicketZip(session, 0), zip);
  // The folder still holds the files of the first unpacking, and -o replaces them without asking.
  ASSERT_EQ(test::RunTool({"/usr/bin/unzip", "-o", "-q", zip, "-d", out}, &log), 0) << log;
  EXPECT_EQ(Read(out + "/plan*.txt"), "plan bytes, newer");

  // Another ticket of the same last item never gets this archive.
  Group().TicketID = std::string(kAItem2) + "/plan*.txt";
  const std::string narrow = BuildTicketZip(session, 0);
  EXPECT_NE(narrow, zip);
  EXPECT_EQ(Listed(narrow, true), std::vector<std::string>{"plan*.txt"});
  fs::remove(zip);
  fs::remove(narrow);
}

TEST_F(GWTicketZipTest, ItemsOutsideFilesFoldersArePackedAsVersitText) {
  Group().FolderType = "C";
  // No attachment is stored in this test: the content comes from this answer, which puts the
  // requested item id into UID, and the entry's name comes from the ticket.
  api.Serve("GetItemsVersit", [](const std::vector<std::string>& p) {
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + p[1] + "\r\nEND:VCARD\r\n";
  });
  Group().TicketID = std::string(kAItem) + "/anna.vcf";
  const std::string zip = BuildTicketZip(session, 0);
  ASSERT_FALSE(zip.empty());
  EXPECT_EQ(Listed(zip, false), std::vector<std::string>{"anna.vcf"});
  std::string card;
  ASSERT_EQ(test::RunTool({"/usr/bin/unzip", "-p", zip, "anna.vcf"}, &card), 0);
  EXPECT_EQ(card, std::string("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:") + kAItem + "\r\nEND:VCARD\r\n");
  fs::remove(zip);
  // A ticket of nothing packable gives no archive.
  Group().TicketID = "|../etc/passwd|";
  EXPECT_EQ(BuildTicketZip(session, 0), "");
}

}  // namespace
}  // namespace gs
