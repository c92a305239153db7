// Address-book synchronisation against an account store with groups,
// nested groups, a mailing list and resources in the test's folder, and a
// groupware database of each kind. Every card a run writes is read back by
// Python's vobject.
#include "groupware/sessions/GWAddressBookSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitStore.h"
#include "db/AccountRecords.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/sessions/GWAddressBookContacts.h"
#include "groupware/sessions/GWContactWrites.h"
#include "groupware/sessions/GWFolderList.h"
#include "groupware/sessions/GWGroups.h"
#include "groupware/sessions/GWGroupwareQueue.h"
#include "groupware/sessions/GWLogin.h"
#include "groupware/sessions/GWOpenFolder.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"
#include "platform/ProcessSpawn.h"
#include "runtime/CommandUnitFiles.h"
#include "testsupport/FileTestHelpers.h"
#include "versit/VersitUnitCard.h"

namespace gs {
namespace address_book_test {

constexpr char kPython[] = "/usr/bin/python3";
constexpr char kTeam[] = "team@example.com";

// The remote list's answers, set per test; every query noted.
struct TRemote {
  // One shared instance, because Query is a static function handed over as a plain pointer and has
  // no object of its own to reach its answers through.
  static TRemote& Get() {
    static TRemote remote;
    return remote;
  }
  // The text is filled in even when Answers is false. The cache test relies on this: it sends
  // "ignored" with a failed answer and expects the cached members, not that text.
  static bool Query(const std::string& group, std::string& text) {
    Get().Asked.push_back(group);
    text = Get().Text;
    return Get().Answers;
  }
  bool Answers = true;
  std::string Text;
  std::vector<std::string> Asked;
};

// Serves TRemote as the directory's remote list for one test.
class TRemoteServed {
public:
  // The shared remote is reset before it is served, so answers and noted queries of an earlier
  // test do not leak into this one. The table served is this object's own FCalls, and the one it
  // replaces is kept for the destructor to put back.
  TRemoteServed() {
    TRemote::Get() = TRemote();
    FCalls.QueryRemoteGALMembers = TRemote::Query;
    FPrevious = SetGWDirectoryCalls(&FCalls);
  }
  ~TRemoteServed() { SetGWDirectoryCalls(FPrevious); }
  // Copying is deleted because each copy's destructor would put the previous table back again,
  // possibly while the original is still meant to be serving.
  TRemoteServed(const TRemoteServed&) = delete;
  TRemoteServed& operator=(const TRemoteServed&) = delete;

private:
  TGWDirectoryCalls FCalls;
  const TGWDirectoryCalls* FPrevious = nullptr;
};

// The accounts every test starts from:
//   team  (group): ann, bob, eve, [sub], [news]
//   sub   (group "Sub;Sub Team"): carl, dora (excluded from lists)
//   news  (mailing list): frank
//   room  (resource, a room), van (resource, unavailable)
// and zed, gus, who belong to no group.
class TAccountStore {
public:
  // FDomain is built in the initialiser list, before the accounts that are written into its
  // domain. In the member files a plain line is a user's address and a bracketed one names another
  // group or list, which is how team reaches carl and dora through sub, and frank through news.
  explicit TAccountStore(test::TempDir& Dir) : FDir(Dir), FDomain(Dir, "example.com") {
    Account(aaUser, "ann", "Ann Smith");
    Account(aaUser, "bob", "Bob Stone");
    Account(aaUser, "carl", "Carl Hannover");
    // Dora is excluded from address lists but stays in sub.txt. The tests use her to tell two
    // things apart: she gets no contact of her own, yet she is still named as a member in the
    // cards of Sub Team and Team.
    Account(aaUser, "dora", "Dora Quinn", "", 0, kExcludeFromGAL);
    Account(aaUser, "eve", "Eve Adams");
    Account(aaUser, "frank", "Frank Lee");
    Account(aaUser, "zed", "Zed Zulu");
    Account(aaUser, "gus", "Gus Grey");
    Account(aaGroup, "team", "Team", "team.txt", kGALMembersFlag);
    // The semicolon in the name is deliberate: the group's folder and card are expected under "Sub
    // Team", and the plan's log shows the name split.
    Account(aaGroup, "sub", "Sub;Sub Team", "sub.txt");
    Account(aaMailingList, "news", "News", "news.txt");
    Account(aaResource, "room", "Room One");
    Account(aaResource, "van", "Van");
    Members("team.txt", "ann@example.com\r\nbob@example.com\r\neve@example.com\r\n[sub@example.com]\r\n"
                        "[news@example.com]\r\n");
    Members("sub.txt", "carl@example.com\r\ndora@example.com\r\n");
    Members("news.txt", "frank@example.com\r\n");
  }
  void Account(TAliasAttribute Kind, const std::string& Alias, const std::string& Name, const std::string& File = "",
               uint8_t Flags = 0, uint8_t Exclude = 0) {
    TUserSetting account;
    account.Set(TUserSetting::Attribute, Kind);
    account.Set(TUserSetting::Alias, Alias);
    account.Set(TUserSetting::Name, Name);
    account.Set(UserFields::ExcludeFlags, Exclude);
    if (!File.empty()) account.Set(ListFields::MailingListFile, File);
    // Flags are written for groups and lists only; a value passed for another kind of account is
    // dropped.
    if (Kind == aaGroup || Kind == aaMailingList) account.Set(ListFields::GroupwareFlags, Flags);
    // Each resource is typed as a room, which is where the expected category "Room" comes from,
    // also for van. Only the alias "van" is marked unavailable, so its plan is expected to be
    // empty.
    if (Kind == aaResource) {
      account.Set(ResourceFields::ResourceType, rtRoom);
      account.Set(ResourceFields::ResourceUnavailable, Alias == "van");
    }
    const int32_t at = FindAccountRecordIndex("example.com", Alias);
    ASSERT_GE(WriteAccountRecord("example.com", account, at), 0);
  }
  // Changes one field set of an existing account.
  template <typename TField, typename TValue>
  void Change(const std::string& Alias, TField Field, TValue Value) {
    TUserSetting account;
    const int32_t at = FindAccountRecordIndex("example.com", Alias);
    // The whole record is read before one field is set and written back at the same index, so the
    // account's other fields keep their values. An unknown alias fails here rather than creating
    // an account.
    ASSERT_GE(ReadAccountRecord("example.com", account, at), 0);
    account.Set(Field, Value);
    ASSERT_GE(WriteAccountRecord("example.com", account, at), 0);
  }
  // The text is the complete member list, so a test takes a member out by passing the list again
  // without that line.
  void Members(const std::string& File, const std::string& Text) { test::Put(FDir / ("config/" + File), Text); }

private:
  test::TempDir& FDir;
  test::TOneDomainAccounts FDomain;
};

// ---- the member plan ---------------------------------------------------------------

class GWAddressBookPlanTest : public ::testing::Test, public test::CalendarFixture {
protected:
  // The store needs the fixture's folder, so it is held in an optional and built here instead of
  // with the fixture. TearDown takes the two down in the reverse order, the remote list first.
  void SetUp() override {
    FStore.emplace(tmp);
    FRemote.emplace();
  }
  void TearDown() override {
    FRemote.reset();
    FStore.reset();
  }
  // "path|key" of every planned entry, and the run.
  static std::vector<std::string> Plan(TAddressBookRun& Run, const std::string& Owner) {
    Run.Owner = Owner;
    CollectSyncMembers(Run);
    std::vector<std::string> out;
    for (const auto& [path, item] : Run.Plan) {
      // A planned folder without members still shows, as its path and a bare "|". An empty result
      // therefore means that not even the top folder was planned, as for the unavailable van.
      if (item->Entries.empty()) out.push_back(path + "|");
      for (const auto& entry : item->Entries) out.push_back(path + "|" + entry.first);
    }
    return out;
  }

  std::optional<TAccountStore> FStore;
  std::optional<TRemoteServed> FRemote;
};

// Runs the plan for a group under three sets of flags and for two resources, then looks closely at
// single entries and at the log text. Frank reaches the team only through news, so he shows
// whether lists are expanded; carl comes through sub and shows where nested members are put.
TEST_F(GWAddressBookPlanTest, OwnersAndTheirFlags) {
  struct Case {
    std::string Owner;
    uint8_t Flags;
    std::vector<std::string> Plan;
  } cases[] = {
      // Members first-level and nested (dora excluded below the first
      // level), member groups as group entries, the list expanded.
      {kTeam, kGALMembersFlag,
       {"|[news@example.com]", "|[sub@example.com]", "|[team@example.com]", "|ann@example.com", "|bob@example.com",
        "|carl@example.com", "|eve@example.com", "|frank@example.com"}},
      // Lists not expanded: frank is gone.
      {kTeam, kGALMembersFlag | kGALListsNotExpandedFlag,
       {"|[news@example.com]", "|[sub@example.com]", "|[team@example.com]", "|ann@example.com", "|bob@example.com",
        "|carl@example.com", "|eve@example.com"}},
      // Hierarchical: no group entries; the nested group's members in its
      // folder named after the group's display name, a list's after its
      // address.
      {kTeam, kGALHierarchyFlag,
       {"|ann@example.com", "|bob@example.com", "|eve@example.com", "news@example.com|frank@example.com",
        "Sub Team|carl@example.com"}},
      {"room@example.com", 0, {"|room@example.com"}},
      {"van@example.com", 0, {}},
  };
  for (const Case& c : cases) {
    // The flags matter for the group only; the 0 in the resource cases is never written.
    if (c.Owner == kTeam) FStore->Change("team", ListFields::GroupwareFlags, c.Flags);
    TAddressBookRun run;
    EXPECT_EQ(Plan(run, c.Owner), c.Plan) << c.Owner << " " << int(c.Flags);
    EXPECT_EQ(run.IsResource, c.Owner != kTeam) << c.Owner;
    EXPECT_EQ(run.Category, run.IsResource ? "Room" : "") << c.Owner;
  }
  // The last group case left the hierarchy flag set, under which no group entries are planned. The
  // members flag is put back so that the bracketed entries looked up below exist.
  FStore->Change("team", ListFields::GroupwareFlags, kGALMembersFlag);
  TAddressBookRun run;
  Plan(run, kTeam);
  const TGroupUserSync* carl = run.Plan[""]->Find("carl@example.com");
  ASSERT_NE(carl, nullptr);
  EXPECT_EQ(carl->Name, "Carl Hannover");
  EXPECT_FALSE(carl->Remote);
  const TGroupUserSync* sub = run.Plan[""]->Find("[sub@example.com]");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->Email, "sub@example.com");
  EXPECT_EQ(sub->Attr, aaGroup);
  EXPECT_EQ(run.Plan[""]->Find("[news@example.com]")->Attr, aaMailingList);
  const std::string log = GALPlanText(run);
  // With a start position of 0, rfind can match only at the beginning, so a result of 0 means that
  // the log starts with this text.
  EXPECT_EQ(log.rfind("GAL sync of team@example.com: member list=\r\nfolder=\r\n", 0), 0u) << log;
  // A group's name is split by the groupware's name splitter, as a user's.
  EXPECT_NE(log.find("\r\nsub@example.com;Sub;Sub Team;Sub;;;[sub@example.com] (group) (aaGroup)\r\n"),
            std::string::npos)
      << log;
}

// Takes the remote list through its three outcomes for the same group: an answer, which is planned
// and cached; no answer, where the cache stands in; and an empty answer, which removes the cache.
// The stages depend on their order, since the second reads what the first stored.
TEST_F(GWAddressBookPlanTest, RemoteMembersAndTheirCache) {
  const std::string card = [](const std::string& email, const std::string& fn) {
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + fn + "\r\nN:" + fn + ";;;;\r\nEMAIL:" + email + "\r\nEND:VCARD\r\n";
  }("Rita@Remote.org", "Rita Far");
  // Each card has its part: Rita's own, a group card whose UID is the local sub group, one without
  // an address, which cannot be a member, and a second card with Rita's address in lower case.
  // After the delimiter comes a block with the path Far\Away that repeats Rita's card.
  TRemote::Get().Text =
      card +
      "BEGIN:VCARD\r\nVERSION:3.0\r\nX-KIND:group\r\nUID:sub@example.com\r\nFN:Sub\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:No Mail\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Second\r\nEMAIL:rita@remote.org\r\nEND:VCARD\r\n"
      "@@__VCARD_DELIM_HAB__@@Far\\Away\r\n" +
      card;
  TAddressBookRun run;
  const std::vector<std::string> plan = Plan(run, kTeam);
  // One query for the whole run: the nested group and the list are not asked for separately.
  EXPECT_EQ(TRemote::Get().Asked, std::vector<std::string>{kTeam});
  // The remote group card keeps the local group out; the first card of an
  // address wins; a block's path only counts with hierarchical books.
  EXPECT_EQ(std::count(plan.begin(), plan.end(), "|rita@remote.org"), 1);
  EXPECT_EQ(std::count(plan.begin(), plan.end(), "|[sub@example.com]"), 0);
  const TGroupUserSync* rita = run.Plan[""]->Find("rita@remote.org");
  ASSERT_NE(rita, nullptr);
  EXPECT_TRUE(rita->Remote);
  EXPECT_EQ(rita->Name, "Rita Far");
  // The card's N line is "Rita Far;;;;", so the whole name sits in the family-name part and that
  // is what sn holds.
  EXPECT_EQ(rita->sn, "Rita Far");
  // The stored card ends at END:VCARD, so the two bytes of the closing line break are taken off
  // the expected text.
  EXPECT_EQ(rita->vCard, card.substr(0, card.size() - 2));
  EXPECT_NE(GALPlanText(run).find(";rita@remote.org (remote) (aaUser)"), std::string::npos);

  const std::string cache = RemoteGALCachePath(kTeam);
  ASSERT_FALSE(cache.empty());
  // The cache holds the answer byte for byte, the skipped cards and the block path included. That
  // is why the next stage can read it under other flags and get other folders.
  EXPECT_EQ(test::CalendarFixture::Read(cache), TRemote::Get().Text);

  // No answer: the cached members come back.
  TRemote::Get().Answers = false;
  // Answers is false here, so this text must not be used. The flags change as well: with
  // hierarchical books the cached path now counts, and Rita is expected once in the top folder and
  // once in Far\Away. An address is thus unique within a folder, not across the plan.
  TRemote::Get().Text = "ignored";
  FStore->Change("team", ListFields::GroupwareFlags, kGALHierarchyFlag);
  TAddressBookRun cached;
  const std::vector<std::string> again = Plan(cached, kTeam);
  EXPECT_EQ(std::count(again.begin(), again.end(), "|rita@remote.org"), 1);
  EXPECT_EQ(std::count(again.begin(), again.end(), "Far\\Away|rita@remote.org"), 1);
  EXPECT_EQ(std::count(again.begin(), again.end(), "Far|"), 1) << "the parent folder is planned";

  // An empty answer deletes the cache.
  TRemote::Get().Answers = true;
  // An answer with no text says the list is empty, unlike no answer at all, so the members must go
  // rather than come back from the cache.
  TRemote::Get().Text.clear();
  TAddressBookRun empty;
  Plan(empty, kTeam);
  EXPECT_FALSE(std::filesystem::exists(cache));
  EXPECT_EQ(empty.Plan[""]->Find("rita@remote.org"), nullptr);
}

// Feeds raw text to the parser and checks how many cards come out and under which path. Two cards
// are told apart even with no line break between them, a slash in a path becomes a backslash, and
// a block without cards yields nothing. A path that is refused costs only the path: its card is
// kept for the top folder. In the last case the card without an END line is still returned, under
// its block's path Q.
TEST(GWRemoteGALTextTest, BlocksPathsAndBounds) {
  const std::string card = "BEGIN:VCARD\r\nEMAIL:a@b.c\r\nEND:VCARD";
  const std::string d = kRemoteGALBlockDelimiter;
  struct Case {
    std::string Text;
    bool Hierarchy;
    std::vector<std::string> Paths;
  } cases[] = {
      {card + card, false, {"", ""}},
      {"Top\\Inner\r\n" + card, true, {"Top\\Inner"}},
      {"Top\\Inner\r\n" + card, false, {""}},
      {"Top/Inner\r\n" + card, true, {"Top\\Inner"}},
      {"Top\\\\Inner\r\n" + card, true, {""}},      // an empty part
      {"..\\x\r\n" + card, true, {""}},             // a dot-dot part
      {"A\x01" "B\r\n" + card, true, {""}},         // a control byte
      {"no cards here" + d + "x" + d + d, true, {}},
      {"P\r\n" + card + d + "Q\r\n" + card + "\r\nBEGIN:VCARD\r\nEMAIL:t@u.v", true, {"P", "Q", "Q"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> paths;
    for (const TRemoteGALCard& r : ParseRemoteGALText(c.Text, c.Hierarchy)) {
      paths.push_back(r.Path);
      // Whatever stood before a card, such as the path line, must not be left in its text.
      EXPECT_EQ(r.Text.rfind("BEGIN:VCARD", 0), 0u) << r.Text;
    }
    EXPECT_EQ(paths, c.Paths) << c.Text;
  }
  std::string deep;
  // The loop runs up to and including the limit, so the path has one part more than
  // kRemoteGALMaxPathDepth and the card falls back to the top folder.
  for (size_t i = 0; i <= kRemoteGALMaxPathDepth; ++i) deep += "p\\";
  EXPECT_EQ(ParseRemoteGALText(deep + "\r\n" + card, true).at(0).Path, "");
  std::string many;
  // Five blocks more than the limit, with one card each: the parser stops at the limit and keeps
  // the cards read so far.
  for (size_t i = 0; i < kRemoteGALMaxBlocks + 5; ++i) many += card + d;
  EXPECT_EQ(ParseRemoteGALText(many, false).size(), kRemoteGALMaxBlocks);
}

// ---- whole runs --------------------------------------------------------------------

class GWAddressBookSyncTest : public test::TSessionDBFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be asked for here
    // before the tables are touched. TearDown runs after a skip too, where resetting an empty
    // optional does nothing.
    if (IsSkipped()) return;
    FreshTables({"GW_Owners", "GW_Groups", "GW_GroupUsers", "GW_Folders", "GW_FolderRights", "GW_ContactLocations",
                 "GW_ItemAttributes", "GW_ItemAttributeData", "GW_Tags", "GW_TagItems"});
    MailServer().Set(TMailServer::GroupwareAdminUser, "gwadmin");
    MailServer().Set(TMailServer::GroupwareAdminPassword, "s3cret");
    Publish();
    // The superuser's name is taken from the published snapshot, so setting the record above is
    // not enough for the logins of the tests.
    PublishGroupwareSessionsSettings(MailServer());
    FStore.emplace(tmp);
    FRemote.emplace();
  }
  void TearDown() override {
    FRemote.reset();
    FStore.reset();
    PublishGroupwareSessionsSettings(FSaved);
  }
  static int32_t Sessions() {
    TThreadLockGuard lock(0, "test");
    return GWSessionTable().Count();
  }
  // Runs f with a superuser session acting as Owner, its primary group open.
  template <typename F>
  static void As(const std::string& Owner, F f) {
    // The order matters: log in as the superuser, become Owner, and only then open the group, so
    // that it is Owner's. A fatal assertion inside f returns from f alone, so the logout below
    // still runs.
    const std::string id = LoginUser("gwadmin", "s3cret", "", "");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(SubstituteUser(id, Owner));
    const std::string group = OpenGroup(id, "", "", 0);
    ASSERT_FALSE(group.empty());
    f(id, group);
    LogoutUser(id);
  }
  // The folder's cards as vobject reads them ("kind|FN|email|GAL name|members").
  std::vector<std::string> Cards(const std::string& Owner, const std::string& Folder) {
    std::string cards;
    As(Owner, [&](const std::string&, const std::string& group) {
      const std::string folder = OpenFolder(group, Folder, false);
      ASSERT_FALSE(folder.empty()) << Folder;
      cards = GetContactsvCards(folder, "", "");
    });
    std::string out;
    // Importing vobject first tells a missing module from cards it cannot read. Without the module
    // a CI run fails, while elsewhere a marker is returned, which callers test with CardsRead to
    // leave out the comparison.
    if (RunProgram({kPython, "-c", "import vobject"}, &out, 60000) != 0) {
      if (test::UnderCI()) ADD_FAILURE() << "python3-vobject is missing: " << out;
      return {"<no vobject>"};
    }
    const std::string file = tmp / "cards.vcf";
    test::Put(file, cards);
    out.clear();
    EXPECT_EQ(RunProgram({kPython, std::string(GS_TEST_DATA_DIR) + "/gal_cards.py", file}, &out, 60000), 0) << out;
    std::vector<std::string> lines;
    for (const std::string& line : SplitText(out, '\n'))
      if (!line.empty()) lines.push_back(line);
    return lines;
  }
  static std::string Joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += x + "\n";
    return s;
  }
  // The addresses of the person contacts of a folder.
  static std::vector<std::string> Contacts(const std::string& Folder) {
    // Only persons (class 'C') are listed; group cards have class 'L'. A contact without a
    // location row drops out of the join. The rows come sorted by address, so expected lists are
    // alphabetical.
    return Values("SELECT LctEmail1 FROM GW_ContactItems c JOIN GW_ContactLocations l ON l.LCTITM_ID = c.ITM_ID "
                  "WHERE c.ItmFolder = " + GWSQLLiteral(Folder) + " AND c.ItmClass = 'C' ORDER BY LctEmail1");
  }
  static std::vector<std::string> Folders() {
    // Only folders with FdrHAB set are returned, so Contacts and the folders a test inserts with 0
    // stay out.
    std::vector<std::string> v = Values("SELECT FDR_ID FROM GW_Folders WHERE FdrHAB = 1");
    std::sort(v.begin(), v.end());
    return v;
  }
  // An empty list counts as read, so a folder that lost all its cards is still compared and fails
  // the test.
  bool CardsRead(const std::vector<std::string>& cards) { return cards.empty() || cards[0] != "<no vobject>"; }

  // Copied when the fixture is constructed, before SetUp changes the superuser's fields; TearDown
  // publishes from this copy.
  TMailServer FSaved = MailServer();
  std::optional<TAccountStore> FStore;
  std::optional<TRemoteServed> FRemote;
};


// The team's primary group.
std::string TeamGroup() {
  // Empty as long as the team has no owner and group rows, so the tests call it, or HandMade, only
  // after a first run.
  const std::vector<std::string> v = test::TSessionDBFixture::Values(
      "SELECT GRP_ID FROM GW_Groups g JOIN GW_Owners o ON g.GrpOwn_ID = o.OWN_ID WHERE o.OwnEmail = 'team@example.com'");
  return v.empty() ? std::string() : v.front();
}

// A contact made by hand in the team's folder.
void HandMade(const std::string& ID, const std::string& Email, const std::string& Owner) {
  test::TSessionDBFixture::Exec("INSERT INTO GW_ContactItems (ITM_ID, ItmGRP_ID, ItmFolder, ItmClass, ItmOWN_ID, "
                                "ItmClassifyAs, Itm_Modified) VALUES ('" + ID + "', '" + TeamGroup() +
                                "', 'Contacts', 'C', '" + Owner + "', 'By Hand', 1)");
  // The location's id is the contact's with its first letter replaced: h00000000001 gives
  // l00000000001. Ids passed in must therefore differ after the first letter.
  test::TSessionDBFixture::Exec("INSERT INTO GW_ContactLocations (LCT_ID, LCTITM_ID, LctType, LctEmail1) VALUES ('l" +
                                ID.substr(1) + "', '" + ID + "', 'H', '" + Email + "')");
}

// Checks the first run three ways: the addresses in the tables, the cards as an outside reader
// sees them, and the owner of a contact. Dora appears in the group cards only. The Team card lists
// direct members first, then those of sub and news.
TEST_P(GWAddressBookSyncTest, FirstRunWritesMembersAndGroupsSecondChangesNothing) {
  const int32_t before = Sessions();
  ASSERT_TRUE(SyncAccountAddressBooks(kTeam, ""));
  EXPECT_EQ(Sessions(), before) << "the run's session is logged out";
  EXPECT_EQ(Contacts("Contacts"), (std::vector<std::string>{"ann@example.com", "bob@example.com", "carl@example.com",
                                                             "eve@example.com", "frank@example.com"}));
  const std::vector<std::string> cards = Cards(kTeam, "Contacts");
  if (CardsRead(cards)) {
    EXPECT_EQ(cards, (std::vector<std::string>{
                         "individual|Ann Smith|ann@example.com|Ann Smith|",
                         "individual|Bob Stone|bob@example.com|Bob Stone|",
                         "individual|Carl Hannover|carl@example.com|Carl Hannover|",
                         "individual|Eve Adams|eve@example.com|Eve Adams|",
                         "individual|Frank Lee|frank@example.com|Frank Lee|",
                         "group|News|||Frank Lee<frank@example.com>",
                         "group|Sub Team|||Carl Hannover<carl@example.com>,Dora Quinn<dora@example.com>",
                         "group|Team|||Ann Smith<ann@example.com>,Bob Stone<bob@example.com>,"
                         "Eve Adams<eve@example.com>,Carl Hannover<carl@example.com>,"
                         "Dora Quinn<dora@example.com>,Frank Lee<frank@example.com>",
                     }))
        << Joined(cards);
  }
  // Contacts carry each member's own owner id, groups the book owner's.
  EXPECT_EQ(Values("SELECT o.OwnEmail FROM GW_ContactItems c JOIN GW_Owners o ON o.OWN_ID = c.ItmOWN_ID "
                   "WHERE c.ItmClassifyAs = 'Ann Smith'"),
            std::vector<std::string>{"ann@example.com"});

  // The 5 is a marker put on every contact: one written by the second run would carry another
  // stamp and be found by the query below. Deleted contacts would not show there, so the total is
  // compared too.
  Exec("UPDATE GW_ContactItems SET Itm_Modified = 5");
  const size_t count = Values("SELECT ITM_ID FROM GW_ContactItems").size();
  ASSERT_TRUE(SyncAccountAddressBooks(kTeam, ""));
  EXPECT_EQ(Values("SELECT ITM_ID FROM GW_ContactItems WHERE Itm_Modified <> 5"), std::vector<std::string>{});
  EXPECT_EQ(Values("SELECT ITM_ID FROM GW_ContactItems").size(), count);
}

// The first run is needed so that the contacts exist as the run's own before members change. Zed
// and ghost are then added by hand under a foreign owner id; they differ in that zed has an
// account and ghost has none.
TEST_P(GWAddressBookSyncTest, LeaversRenamesAndHandMadeContacts) {
  ASSERT_TRUE(SyncAccountAddressBooks(kTeam, ""));
  HandMade("h00000000001", "zed@example.com", "someoneelse1");
  HandMade("h00000000002", "ghost@example.com", "someoneelse1");
  FStore->Members("team.txt", "ann@example.com\r\neve@example.com\r\n[sub@example.com]\r\n[news@example.com]\r\n");
  FStore->Change("ann", TUserSetting::Name, std::string("Ann Jones"));
  // Carl's display name edited by hand; his recorded name still matches.
  Exec("UPDATE GW_ContactItems SET ItmClassifyAs = 'Carlos' WHERE ItmClassifyAs = 'Carl Hannover'");
  ASSERT_TRUE(SyncAccountAddressBooks(kTeam, ""));
  // Bob left (his contact was the run's); ghost's account does not exist;
  // zed's contact is someone else's.
  EXPECT_EQ(Contacts("Contacts"), (std::vector<std::string>{"ann@example.com", "carl@example.com", "eve@example.com",
                                                             "frank@example.com", "zed@example.com"}));
  EXPECT_EQ(Values("SELECT ItmClassifyAs FROM GW_ContactItems WHERE ItmClassifyAs LIKE 'Carl%'"),
            std::vector<std::string>{"Carlos"});
  const std::vector<std::string> cards = Cards(kTeam, "Contacts");
  if (CardsRead(cards)) {
    // The new account name must reach both places that carry it: Ann's own card and her entry in
    // the Team group's member list.
    EXPECT_NE(std::find(cards.begin(), cards.end(), "individual|Ann Jones|ann@example.com|Ann Jones|"), cards.end())
        << Joined(cards);
    EXPECT_NE(std::find(cards.begin(), cards.end(),
                        "group|Team|||Ann Jones<ann@example.com>,Eve Adams<eve@example.com>,"
                        "Carl Hannover<carl@example.com>,Dora Quinn<dora@example.com>,Frank Lee<frank@example.com>"),
              cards.end())
        << Joined(cards);
  }
}

TEST_P(GWAddressBookSyncTest, AddressListFolderMarkedOrGiven) {
  ASSERT_TRUE(SyncAccountAddressBooks(kTeam, ""));
  for (const char* folder : {"Book", "Given"})
    Exec("INSERT INTO GW_Folders (FDR_ID, FDRGRP_ID, FDR_PARENT, Fdr_Created, FdrType, Fdr_Default, FdrGAL, FdrHAB) "
         "VALUES ('" + std::string(folder) + "', '" + TeamGroup() + "', '', 1, 'C', 0, " +
         (std::string(folder) == "Book" ? "1" : "0") + ", 0)");
  // Takes the mark off Contacts, leaving Book as the only folder marked as the address list. Given
  // is never marked, so contacts found there can come only from the folder argument of the last
  // run.
  Exec("UPDATE GW_Folders SET FdrGAL = 0 WHERE FDR_ID = 'Contacts'");
  ASSERT_TRUE(SyncAccountAddressBooks(kTeam, ""));
  EXPECT_EQ(Contacts("Book").size(), 5u) << "the folder marked as the address list";
  ASSERT_TRUE(SyncAccountAddressBooks(kTeam, "Given"));
  EXPECT_EQ(Contacts("Given").size(), 5u) << "the folder the caller names";
}

// The first run builds Ann's contact from her account. She then saves a card of her own with the
// name Annie and the company Sales, and the next run is expected to take over the company but keep
// the name Ann Smith.
TEST_P(GWAddressBookSyncTest, OwnCardEditedLaterRewritesTheContact) {
  ASSERT_TRUE(SyncAccountAddressBooks(kTeam, ""));
  Exec("UPDATE GW_ContactItems SET Itm_Modified = 5");
  As("ann@example.com", [](const std::string&, const std::string& group) {
    AddFolder(group, kMyCardFolderID, "C", "");
    const std::string folder = OpenFolder(group, kMyCardFolderID, false);
    ASSERT_FALSE(folder.empty());
    ASSERT_NE(AddvCard(folder,
                       "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:@@mycard@@\r\nFN:Annie\r\nORG:Sales\r\n"
                       "EMAIL:ann@example.com\r\nEND:VCARD\r\n",
                       "", ";SETUID;NOGAL"),
              "");
  });
  // The run is made here (";NOGAL": none queued to run beside the tests).
  ASSERT_TRUE(SyncAccountAddressBooks(kTeam, ""));
  // Ann's contact now comes from her card, under the book's name for her.
  EXPECT_EQ(Values("SELECT ItmCompany FROM GW_ContactItems WHERE ItmFolder = 'Contacts' AND ItmClassifyAs = 'Ann Smith'"),
            std::vector<std::string>{"Sales"});
  // Contacts the second run left alone still carry the marker 5, so Ann's is the only person
  // contact that may be returned.
  EXPECT_EQ(Values("SELECT ItmClassifyAs FROM GW_ContactItems WHERE ItmFolder = 'Contacts' AND ItmClass = 'C' "
                   "AND Itm_Modified <> 5"),
            std::vector<std::string>{"Ann Smith"})
      << "no other contact is written";
}

TEST_P(GWAddressBookSyncTest, HierarchicalFoldersAndGroupContacts) {
  // The cast settles the type that Change deduces for its value: combining flags with | gives at
  // least an int, not the one-byte value used for this field elsewhere.
  FStore->Change("team", ListFields::GroupwareFlags, uint8_t(kGALMembersFlag | kGALNoGroupContactsFlag));
  ASSERT_TRUE(SyncAccountAddressBooks(kTeam, ""));
  ASSERT_TRUE(SyncAccountAddressBooks(kTeam, ""));
  EXPECT_EQ(Values("SELECT COUNT(*) FROM GW_ContactItems WHERE ItmClass = 'L'"), std::vector<std::string>{"0"})
      << "no group cards under flag 0x40";

  FStore->Change("team", ListFields::GroupwareFlags, uint8_t(kGALMembersFlag));
  ASSERT_TRUE(SyncAccountAddressBooks(kTeam, ""));
  // The three group cards are News, Sub Team and Team. Setting the flag again below must delete
  // them, not merely stop new ones from being written.
  EXPECT_EQ(Values("SELECT COUNT(*) FROM GW_ContactItems WHERE ItmClass = 'L'"), std::vector<std::string>{"3"});
  FStore->Change("team", ListFields::GroupwareFlags, uint8_t(kGALMembersFlag | kGALNoGroupContactsFlag));
  ASSERT_TRUE(SyncAccountAddressBooks(kTeam, ""));
  EXPECT_EQ(Values("SELECT COUNT(*) FROM GW_ContactItems WHERE ItmClass = 'L'"), std::vector<std::string>{"0"});

  FStore->Change("team", ListFields::GroupwareFlags, uint8_t(kGALMembersFlag | kGALHierarchyFlag));
  ASSERT_TRUE(SyncAccountAddressBooks(kTeam, ""));
  const std::vector<std::string> nested{"Contacts\\Sub Team", "Contacts\\news@example.com"};
  EXPECT_EQ(Folders(), nested);
  EXPECT_EQ(Contacts("Contacts\\Sub Team"), std::vector<std::string>{"carl@example.com"});
  EXPECT_EQ(Contacts("Contacts\\news@example.com"), std::vector<std::string>{"frank@example.com"});
  EXPECT_EQ(Contacts("Contacts"), (std::vector<std::string>{"ann@example.com", "bob@example.com", "eve@example.com"}))
      << "the nested members are no longer in the top folder";
  // A repeated run has to recognise the nested folders it made and leave them in place.
  ASSERT_TRUE(SyncAccountAddressBooks(kTeam, ""));
  EXPECT_EQ(Folders(), nested) << "kept";

  // With only ann left, sub and news are gone from the team, so both nested folders must be
  // removed along with the contacts of bob and eve.
  FStore->Members("team.txt", "ann@example.com\r\n");
  ASSERT_TRUE(SyncAccountAddressBooks(kTeam, ""));
  EXPECT_EQ(Folders(), std::vector<std::string>{}) << "the nested group left";
  EXPECT_EQ(Contacts("Contacts"), std::vector<std::string>{"ann@example.com"});
}

// Goes from one resource's book to the queue's tasks for single owners and for all owners, and
// ends with runs that must fail. The tables are emptied in between, so each count belongs to the
// step before it.
TEST_P(GWAddressBookSyncTest, ResourcesAllOwnersAndFailedRuns) {
  ASSERT_TRUE(SyncAccountAddressBooks("room@example.com", ""));
  EXPECT_EQ(Values("SELECT ItmCategory FROM GW_ContactItems WHERE ItmClass = 'C'"), std::vector<std::string>{"Room"});
  const std::vector<std::string> cards = Cards("room@example.com", "Contacts");
  if (CardsRead(cards))
    EXPECT_EQ(cards, std::vector<std::string>{"individual|Room One|room@example.com|Room One|"});
  Exec("DELETE FROM GW_ContactItems");

  // Two owners ask for it, the third does not.
  FStore->Account(aaGroup, "crew", "Crew", "crew.txt", kGALMembersFlag);
  FStore->Members("crew.txt", "gus@example.com\r\n");
  // Sub was created with flags 0, so its task is not expected to fill a book.
  for (const char* owner : {kTeam, "crew@example.com", "sub@example.com"})
    RunGroupwareQueueTask(gqtAccountAddressBooks, owner, "");
  ASSERT_EQ(Values("SELECT COUNT(*) FROM GW_ContactItems WHERE ItmClassifyAs = 'Gus Grey'"),
            std::vector<std::string>{"1"});
  Exec("UPDATE GW_Folders SET FdrGAL = 1 WHERE FDR_ID = 'Contacts'");
  // Contacts and locations are both emptied, so every address found afterwards was written by the
  // task for all owners.
  Exec("DELETE FROM GW_ContactItems");
  Exec("DELETE FROM GW_ContactLocations");
  const int32_t before = Sessions();
  // As the groupware queue runs it: through the entry table the units
  // filled at start-up.
  RunGroupwareQueueTask(gqtAllAddressBooks, "", "");
  EXPECT_EQ(Sessions(), before);
  const std::vector<std::string> all =
      Values("SELECT LctEmail1 FROM GW_ContactLocations JOIN GW_ContactItems ON ITM_ID = LCTITM_ID "
             "WHERE ItmClass = 'C' ORDER BY LctEmail1");
  // Five addresses come from the team's book and gus from crew's. Carl appears once, which shows
  // that sub got no book of its own, and the room's address is not among them.
  EXPECT_EQ(all, (std::vector<std::string>{"ann@example.com", "bob@example.com", "carl@example.com",
                                           "eve@example.com", "frank@example.com", "gus@example.com"}));

  // A run that cannot log in or act as the owner ends without a session.
  EXPECT_FALSE(SyncAccountAddressBooks("nobody@nowhere.test", ""));
  // The empty name has to be published to take effect; after that the run cannot log in, even for
  // an owner that worked before.
  MailServer().Set(TMailServer::GroupwareAdminUser, "");
  PublishGroupwareSessionsSettings(MailServer());
  EXPECT_FALSE(SyncAccountAddressBooks(kTeam, ""));
  EXPECT_EQ(Sessions(), before);
}

// Each TEST_P above runs once per database kind, and the kind's name becomes part of the test's
// name, so a failure shows which database it belongs to.
INSTANTIATE_TEST_SUITE_P(Kinds, GWAddressBookSyncTest, ::testing::Values(kSQLite, kPostgreSQL),
                         test::kSessionDBKindName);

}  // namespace address_book_test
}  // namespace gs
