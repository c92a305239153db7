// The contact photo cache: keys of addresses and numbers, negative entries
// and their day, contacts found on SQLite through the recording API (its
// contact search runs the built filter on a location table), photos gone
// behind the cache, XMPP vCards, invalidation and small copies that Pillow
// reads back.
#include <gtest/gtest.h>

#include <filesystem>

#include "Components/Lib/Base64.h"
#include "db/AccountRecords.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWPhotoCache.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/tests/GroupwareAPIRecorder.h"
#include "groupware/records/tests/ItemTableFixture.h"
#include "groupware/records/tests/ToolRunner.h"
#include "testsupport/DBTestSupport.h"

namespace gs {
namespace {

namespace fs = std::filesystem;

// The columns must cover every name the built contact filter uses. A name absent here would make
// the query fail on SQLite, and a failed query reads as an empty result, so the contact would look
// like a miss.
constexpr const char* kLocationsDDL =
    "CREATE TABLE gw_locations (ITM_ID VARCHAR(12), LctType VARCHAR(1), LctEmail1 VARCHAR(128), "
    "LctEmail2 VARCHAR(128), LctEmail3 VARCHAR(128), LctPhnHome1 VARCHAR(40), LctPhnHome2 VARCHAR(40), "
    "LctPhnAssistant VARCHAR(40), LctPhnWork1 VARCHAR(40), LctPhnWork2 VARCHAR(40), LctPhnCompany VARCHAR(40), "
    "LctPhnMobile VARCHAR(40), LctPhnOther VARCHAR(40), LctPhnPrimary VARCHAR(40))";
constexpr const char* kDefaultFolder = "fdefault";
constexpr const char* kGALFolderSession = "fgal";

// Starts each test with an empty location table, one user session and a recorder that answers the
// groupware calls. Tests add rows with Contact and files with Photo, call the cache, then check
// the recorded calls and the item files on disk.
class GWPhotoCacheTest : public ::testing::Test, public test::ItemTableFixture {
protected:
  void SetUp() override {
    // The user's cache folder is built from this path, the session's mailbox path and a fixed
    // tail, giving mail/anna/~gw/photo_cache/ below the temporary folder.
    MailServer().Set(TMailServer::MailPath, tmp / "mail/");
    UseItemTables(kSQLite.ConnectionText(tmp, "photos"));
    LoadCalendarDefinitions(ShippedDefinitions(), tmp / "none.xml");
    ASSERT_TRUE(ExecGWSQL(kLocationsDDL, nullptr, "")) << GetGWLastDBError();
    session.SessionID = "s1";
    session.Email = "me@example.org";
    session.User.Set(UserFields::MailBoxPath, "anna/");
    // Lookups in these tests run on index 0. Index 1 is there so that the invalidation test can
    // turn it into the own card's session.
    session.GroupSessions.resize(2);
    session.GroupSessions[0].GroupSessionID = "g1";
    session.GroupSessions[1].GroupSessionID = "g2";
    // The default contact folder and the global address list open; their
    // contacts are the rows of the location table (the list's with
    // LctType "G").
    api.Serve("OpenFolder", [](const std::vector<std::string>& p) {
      // p[0] is the group session and p[1] the folder name. Any other folder answers with an empty
      // session, which stands for one that did not open.
      return p[1] == "@@DEFAULT@@#C" ? kDefaultFolder : p[1] == "@@GAL@@" ? kGALFolderSession : "";
    });
    // p[0] is the session that OpenFolder handed out and so picks the location type, while p[1] is
    // the filter built by the cache. The brackets around the filter keep an OR inside it from
    // reaching past the LctType condition.
    api.Serve("GetContactDetailList", [](const std::vector<std::string>& p) {
      const std::string kind = p[0] == kDefaultFolder ? "H" : "G";
      return GWQueryToText("SELECT ITM_ID FROM gw_locations WHERE LctType = '" + kind + "' AND (" + p[1] + ")");
    });
    // The lambda captures the fixture and not a copy of the map, so photos registered or cleared
    // after SetUp take effect. An id without an entry answers with an empty path, meaning no
    // photo.
    api.Serve("GetAttachment", [this](const std::vector<std::string>& p) {
      const auto it = photos.find(p[1]);
      return it == photos.end() ? std::string() : it->second;
    });
  }

  // Fills the second address column and leaves the first one NULL, so a hit by address proves that
  // the filter looks beyond LctEmail1. The values are pasted into the SQL as they are and must not
  // contain a single quote.
  void Contact(const std::string& id, const std::string& type, const std::string& email, const std::string& mobile) {
    ASSERT_TRUE(ExecGWSQL("INSERT INTO gw_locations (ITM_ID, LctType, LctEmail2, LctPhnMobile) VALUES ('" + id +
                              "', '" + type + "', '" + email + "', '" + mobile + "')",
                          nullptr, ""))
        << GetGWLastDBError();
  }
  // Creates a real file as well as the map entry, because a cached path counts only while its file
  // exists.
  std::string Photo(const std::string& id) {
    const std::string path = tmp / (id + ".jpg");
    Write(path, "photo of " + id);
    photos[id] = path;
    return path;
  }
  // Moves the time back from what the file has now, so repeated calls add up: 23 hours and then 2
  // make 25.
  static void AgeBy(const std::string& path, std::chrono::hours hours) {
    fs::last_write_time(path, fs::last_write_time(path) - hours);
  }
  // Photos from the default contact folder are remembered in the user's folder. Those from the
  // global address list, and all misses, go to the global folder, and vCard photos to the xmpp
  // folder below it.
  std::string UserItem(const std::string& key) { return tmp / ("mail/anna/~gw/photo_cache/" + key + ".dat"); }
  std::string GlobalItem(const std::string& key) { return tmp / ("calendar/photo_cache/" + key + ".dat"); }
  std::string XMPPFile(const std::string& name) { return tmp / ("calendar/photo_cache/xmpp/" + name); }

  test::TGroupwareAPIRecorder api;
  TGWSessionObject session;
  std::map<std::string, std::string> photos;
};

TEST_F(GWPhotoCacheTest, KeysNumbersByTheirDigitsAndAddressesWhole) {
  // MaxLen keeps the last digits of a number: "+49 170 1234567" becomes 00491701234567, of which a
  // limit of 6 leaves 234567. A limit of 8 does not touch the seven digits of 1234567, and 0 sets
  // no limit.
  const struct {
    const char* Email;
    int32_t MaxLen;
    const char* Key;
  } cases[] = {
      {"12345@sms.example.org", 0, "12345"},
      {"+49 (170) 123-456@sms", 0, "0049170123456"},
      {"+123@x", 0, "00123"},  // "+" counts as "00"
      {"1234@example.org", 0, "1234@example.org"},
      {"anna@example.org", 0, "anna@example.org"},
      {" Anna.B_x-1@example.org ", 0, "Anna.B_x-1@example.org"},
      {"anna@example.org bob@example.org", 0, "anna@example.org"},
      {"anna@example.org,bob@example.org", 0, "anna@example.org"},
      {"+49 170 1234567@sms", 6, "234567"},
      {"1234567@sms", 8, "1234567"},
      // Refused: none of these may name a file.
      {"../../etc/passwd", 0, ""},
      {"a/b@example.org", 0, ""},
      {"a\\b@example.org", 0, ""},
      {"o'brien@example.org", 0, ""},
      {"\xC3\xA9l\xC3\xA8ve@example.org", 0, ""},
      {"", 0, ""},
  };
  EXPECT_EQ(TGWPhotoCache::GetUserPath(session), tmp / "mail/anna/~gw/photo_cache/");
  for (const auto& c : cases) {
    // The limit comes from the server settings and not from an argument, so it is set and
    // published before each key is built.
    MailServer().Set(TMailServer::GroupwareMaxNumberLen, c.MaxLen);
    Publish();
    EXPECT_EQ(TGWPhotoCache::GetItemKey(c.Email), c.Key) << c.Email;
    // A refused key has to give an empty file name. Joining the parts regardless would yield
    // "/c/.dat", one item shared by all refused addresses.
    EXPECT_EQ(TGWPhotoCache::GetItemFile("/c/", c.Email), c.Key[0] ? std::string("/c/") + c.Key + ".dat" : "")
        << c.Email;
  }
  // A refused address is neither looked up nor cached.
  EXPECT_EQ(TGWPhotoCache::Process(session, 0, "../x@example.org", false), "");
  EXPECT_TRUE(api.Calls().empty());
  // The missing folder shows that not even an empty item was written.
  EXPECT_FALSE(fs::exists(tmp / "calendar/photo_cache"));
}

TEST_F(GWPhotoCacheTest, ServedNormaliserDecidesNumberKeys) {
  // "+1 (2) 3-45" turns into 0012345, whose last four digits are 2345. Shorter numbers stay whole,
  // and a negative limit cuts nothing.
  EXPECT_EQ(DefaultNormalizeNumber("+1 (2) 3-45", 4), "2345");
  EXPECT_EQ(DefaultNormalizeNumber("12", 4), "12");
  EXPECT_EQ(DefaultNormalizeNumber("+12", -1), "0012");
  const TNormalizeNumber before =
      SetGWNormalizeNumber([](const std::string&, int32_t) { return std::string("99999"); });
  // The replacement answers with digits even for a plain address, and the key follows it. The
  // previous function is put back below because the setting outlives this test.
  EXPECT_EQ(TGWPhotoCache::GetItemKey("anna@example.org"), "99999");
  SetGWNormalizeNumber(before);
  EXPECT_EQ(TGWPhotoCache::GetItemKey("anna@example.org"), "anna@example.org");
}

TEST_F(GWPhotoCacheTest, MissIsRememberedForADay) {
  EXPECT_EQ(TGWPhotoCache::Process(session, 0, "nobody@example.org", false), "");
  const std::string item = GlobalItem("nobody@example.org");
  ASSERT_TRUE(fs::exists(item));
  // An empty item file is the negative entry, and its modification time is what the day is counted
  // from.
  EXPECT_EQ(fs::file_size(item), 0u);
  // The default folder is searched before the global list, both through the group session at the
  // given index. Each folder session opened is closed again, also when nothing is found.
  EXPECT_EQ(api.CallsOf("OpenFolder"), (std::vector<std::string>{"g1|@@DEFAULT@@#C|0", "g1|@@GAL@@|0"}));
  EXPECT_EQ(api.CallsOf("CloseGroup"), (std::vector<std::string>{kDefaultFolder, kGALFolderSession}));

  api.Clear();
  AgeBy(item, std::chrono::hours(23));
  EXPECT_EQ(TGWPhotoCache::Process(session, 0, "nobody@example.org", false), "");
  EXPECT_TRUE(api.Calls().empty());

  // A day on, the search runs again (and a contact added since is found).
  AgeBy(item, std::chrono::hours(2));
  // The item is now 25 hours old. The new contact is in the global list, so its photo path
  // replaces the empty content of the same global item.
  Contact("c9", "G", "nobody@example.org", "");
  const std::string photo = Photo("c9");
  EXPECT_EQ(TGWPhotoCache::Process(session, 0, "nobody@example.org", false), photo);
  // Two opens show that the default folder was tried first again.
  EXPECT_EQ(api.CallsOf("OpenFolder").size(), 2u);
  EXPECT_EQ(Read(item), photo);
  // A path never expires.
  AgeBy(item, std::chrono::hours(72));
  api.Clear();
  EXPECT_EQ(TGWPhotoCache::Process(session, 0, "nobody@example.org", false), photo);
  EXPECT_TRUE(api.Calls().empty());
}

TEST_F(GWPhotoCacheTest, DefaultFolderContactFoundByAddressAndByMobileNumber) {
  Contact("c1", "H", "anna@example.org", "+49170123456");
  Contact("c2", "H", "bob@example.org", "");  // no photo
  const std::string photo = Photo("c1");

  EXPECT_EQ(TGWPhotoCache::Process(session, 0, "anna@example.org", false), photo);
  EXPECT_EQ(Read(UserItem("anna@example.org")), photo);
  // The attachment is asked for with the folder session and the contact's id. One call is enough,
  // since the search stops at the first photo.
  EXPECT_EQ(api.CallsOf("GetAttachment"), std::vector<std::string>{"fdefault|c1||&AttType=P"});

  // The part before "@" is a number here, so the contact is matched by its mobile column. The same
  // photo gets a second item under the key 0049170123456.
  EXPECT_EQ(TGWPhotoCache::Process(session, 0, "+49170123456@sms.example.org", false), photo);
  EXPECT_EQ(Read(UserItem("0049170123456")), photo);

  // A second lookup reads the item only.
  api.Clear();
  EXPECT_EQ(TGWPhotoCache::Process(session, 0, "anna@example.org", false), photo);
  EXPECT_TRUE(api.Calls().empty());

  // A contact without a photo counts as a miss.
  EXPECT_EQ(TGWPhotoCache::Process(session, 0, "bob@example.org", false), "");
  // The miss goes to the global folder although the contact itself is in the user's own folder.
  EXPECT_EQ(fs::file_size(GlobalItem("bob@example.org")), 0u);
  EXPECT_FALSE(fs::exists(UserItem("bob@example.org")));

  // A session without group sessions searches no folder.
  TGWSessionObject bare;
  // Index 0 lies outside the empty list of group sessions, so Process has to check the index
  // before it uses it.
  bare.User.Set(UserFields::MailBoxPath, "anna/");
  api.Clear();
  EXPECT_EQ(TGWPhotoCache::Process(bare, 0, "carol@example.org", false), "");
  EXPECT_TRUE(api.Calls().empty());
}

TEST_F(GWPhotoCacheTest, PhotoDeletedBehindTheCacheIsSearchedAgain) {
  Contact("c1", "H", "anna@example.org", "");
  const std::string photo = Photo("c1");
  ASSERT_EQ(TGWPhotoCache::Process(session, 0, "anna@example.org", false), photo);
  fs::remove(photo);
  // Without this the attachment call would go on handing out the path of the removed file.
  photos.clear();
  api.Clear();
  EXPECT_EQ(TGWPhotoCache::Process(session, 0, "anna@example.org", false), "");
  EXPECT_FALSE(fs::exists(UserItem("anna@example.org")));
  // The contact row is still there, but a contact without a photo does not end the search, so the
  // global list is asked as well.
  EXPECT_EQ(api.CallsOf("GetContactDetailList").size(), 2u);
  EXPECT_EQ(fs::file_size(GlobalItem("anna@example.org")), 0u);
}

TEST_F(GWPhotoCacheTest, XMPPVCardsStoreAndRemoveThePhoto) {
  // The bytes include CR LF and a value above 127, so any text conversion on the way to the file
  // would show.
  const std::string png = "\x89PNG\r\n\x1a\nbytes";
  const std::string card = "<vCard xmlns='vcard-temp'><FN>Bob</FN><PHOTO><TYPE>image/png</TYPE><BINVAL>" +
                           Base64EncodeStr(png) + "</BINVAL></PHOTO></vCard>";
  // A negative global entry goes when a photo arrives.
  EXPECT_EQ(TGWPhotoCache::Process(session, 0, "bob@example.org", false), "");
  ASSERT_TRUE(fs::exists(GlobalItem("bob@example.org")));

  ASSERT_TRUE(TGWPhotoCache::XMPPSetItemCache("bob@example.org", card));
  // The file is named after the key, with the extension chosen from the vCard's TYPE.
  const std::string photo = XMPPFile("bob@example.org.png");
  EXPECT_EQ(Read(photo), png);
  EXPECT_EQ(Read(XMPPFile("bob@example.org.dat")), photo);
  // Left in place, the empty entry could go on reporting a miss after the photo has arrived.
  EXPECT_FALSE(fs::exists(GlobalItem("bob@example.org")));
  EXPECT_EQ(TGWPhotoCache::GetOwnerCache("bob@example.org", false), photo);
  EXPECT_EQ(TGWPhotoCache::Process(session, 0, "bob@example.org", false), photo);

  // Types outside the table take the default extension.
  ASSERT_TRUE(TGWPhotoCache::XMPPSetItemCache(
      "eve@example.org", "<vCard><PHOTO><TYPE>image/../../x</TYPE><BINVAL>QUJD</BINVAL></PHOTO></vCard>"));
  // "QUJD" is Base64 for "ABC". The TYPE text with its "../" parts does not get into the file
  // name.
  EXPECT_EQ(Read(XMPPFile("eve@example.org.jpg")), "ABC");

  // Without "PHOTO" the photo (and its small copy) and the item go.
  Write(XMPPFile("bob@example.org_small.png"), "small");
  // False means that no photo was stored. It is returned here even though files were removed.
  EXPECT_FALSE(TGWPhotoCache::XMPPSetItemCache("bob@example.org", "<vCard xmlns='vcard-temp'><FN>Bob</FN></vCard>"));
  EXPECT_FALSE(fs::exists(photo));
  EXPECT_FALSE(fs::exists(XMPPFile("bob@example.org_small.png")));
  EXPECT_FALSE(fs::exists(XMPPFile("bob@example.org.dat")));
  EXPECT_EQ(TGWPhotoCache::GetOwnerCache("bob@example.org", false), "");

  // An item naming a file outside the folder loses only itself.
  const std::string outside = tmp / "outside.png";
  Write(outside, "keep");
  // Three steps up from calendar/photo_cache/xmpp/ lead to the temporary folder, so the item names
  // the file just written although its text begins with the cache folder. A check of the beginning
  // alone would let that file be deleted.
  Write(XMPPFile("eve@example.org.dat"), XMPPFile("../../../outside.png"));
  EXPECT_FALSE(TGWPhotoCache::XMPPSetItemCache("eve@example.org", "<vCard/>"));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(XMPPFile("eve@example.org.dat")));

  // Refused keys and unreadable vCards change nothing.
  EXPECT_FALSE(TGWPhotoCache::XMPPSetItemCache("../bob@example.org", card));
  // This card does contain "PHOTO" but breaks off inside it, so it takes the storing path and must
  // fail there without leaving an item.
  EXPECT_FALSE(TGWPhotoCache::XMPPSetItemCache("carol@example.org", "<vCard><PHOTO><TYPE>image/png"));
  EXPECT_FALSE(fs::exists(XMPPFile("carol@example.org.dat")));
}

TEST_F(GWPhotoCacheTest, InvalidateForgetsTheOwnCardAndOtherContacts) {
  // The photo paths need not exist, as only the items are looked at in this test.
  TGWPhotoCache::SetItemCache("/p/me.jpg", TGWPhotoCache::GetGlobalPath(), "me@example.org");
  TGWPhotoCache::SetItemCache("/p/anna.jpg", TGWPhotoCache::GetUserPath(session), "anna@example.org");
  ASSERT_TRUE(fs::exists(GlobalItem("me@example.org")));
  ASSERT_TRUE(fs::exists(UserItem("anna@example.org")));

  // This folder name marks the session as the user's own card. The key is then the session's
  // address, so the id "c0" is never looked up.
  session.GroupSessions[1].GroupFolder = "@@mycard@@";
  EXPECT_TRUE(TGWPhotoCache::InvalidateItem(session, 1, "c0"));
  EXPECT_FALSE(fs::exists(GlobalItem("me@example.org")));
  EXPECT_TRUE(api.CallsOf("GetContactLocations").empty());

  // The contact's locations come from the location table, the filter run
  // as built: only the home location's first address counts.
  api.Serve("GetContactLocations", [](const std::vector<std::string>& p) {
    // p[1] is the contact's id and p[2] the filter, which is run unchanged so that a mistake in it
    // would show as a wrong or empty result.
    return GWQueryToText("SELECT LctType, LctEmail1 FROM gw_locations WHERE ITM_ID = " + GWSQLLiteral(p[1]) +
                         " AND " + p[2]);
  });
  ASSERT_TRUE(ExecGWSQL("INSERT INTO gw_locations (ITM_ID, LctType, LctEmail1) VALUES ('c1', 'W', "
                        "'anna@example.org'), ('c2', 'H', '')",
                        nullptr, ""));
  EXPECT_FALSE(TGWPhotoCache::InvalidateItem(session, 0, "c1"));  // no home location
  EXPECT_FALSE(TGWPhotoCache::InvalidateItem(session, 0, "c2"));  // a home location without an address
  EXPECT_TRUE(fs::exists(UserItem("anna@example.org")));
  // c1 now has a work and a home location with the same address, and only the second one makes the
  // call below succeed.
  ASSERT_TRUE(ExecGWSQL("INSERT INTO gw_locations (ITM_ID, LctType, LctEmail1) VALUES ('c1', 'H', 'anna@example.org')",
                        nullptr, ""));
  EXPECT_TRUE(TGWPhotoCache::InvalidateItem(session, 0, "c1"));
  EXPECT_FALSE(fs::exists(UserItem("anna@example.org")));
  EXPECT_EQ(api.CallsOf("GetContactLocations").back(), "g1|c1|LctType='H'");
  EXPECT_FALSE(TGWPhotoCache::InvalidateItem(session, 0, "c1"));  // nothing left to delete
}

TEST_F(GWPhotoCacheTest, SmallCopyIsAJPEGInTheBox) {
  const std::string png = tmp / "big.png";
  std::string out;
  bool missing = false;
  int rc = test::RunPillow("Image.new('RGB', (400, 300), (200, 40, 90)).save(sys.argv[1])", {png}, out, missing);
  // A missing Pillow skips the test on a developer's machine but fails it under CI, where a skip
  // could go unnoticed.
  if (missing) {
    if (test::UnderCI()) FAIL() << "Pillow (python3-pil) is missing";
    GTEST_SKIP() << "Pillow (python3-pil) is missing";
  }
  ASSERT_EQ(rc, 0) << out;

  const std::string small = tmp / "big_small.png";
  EXPECT_EQ(TGWPhotoCache::GetSmallCacheFile(png), small);
  EXPECT_EQ(TGWPhotoCache::GetSmallCacheItem(png), small);
  rc = test::RunPillow("im = Image.open(sys.argv[1]); im.load(); print(im.format, im.size[0], im.size[1])", {small},
                       out, missing);
  ASSERT_EQ(rc, 0) << out;
  // The width sets the scale: 120 / 400 = 0.3, and 300 * 0.3 = 90. The content is JPEG even though
  // the name keeps the photo's .png extension.
  EXPECT_EQ(out, "JPEG 120 90\n");
  // Made once: a second call takes the file as it is.
  Write(small, "kept");
  // The text written over the copy would be gone if the picture were scaled again.
  EXPECT_EQ(TGWPhotoCache::GetSmallCacheItem(png), small);
  EXPECT_EQ(Read(small), "kept");

  // Through a lookup, and deleted with its photo.
  TGWPhotoCache::SetItemCache(png, TGWPhotoCache::GetGlobalPath(), "big@example.org");
  // The last argument asks for the small copy. The item itself still holds the path of the full
  // photo.
  EXPECT_EQ(TGWPhotoCache::Process(session, 0, "big@example.org", true), small);
  EXPECT_TRUE(TGWPhotoCache::DeleteCacheFile(png));
  EXPECT_FALSE(fs::exists(small));

  // What cannot be read serves as it is.
  const std::string text = tmp / "notes.txt";
  Write(text, "not a picture");
  EXPECT_EQ(TGWPhotoCache::GetSmallCacheItem(text), text);
  EXPECT_FALSE(fs::exists(tmp / "notes_small.txt"));
}

}  // namespace
}  // namespace gs
