// Contact writes on the shipped schema: rights (Write for new contacts,
// Modify or the owner's own for existing ones), stamps and the edit
// counter, the work after a write (directory publication, the own card's
// instant-messaging card file) and the vCard round trip through records.
#include "groupware/sessions/GWContactWrites.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "Components/Lib/UtilsUnit.h"
#include "config/ConfigServices.h"
#include "db/AccountRecords.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/sessions/GWContacts.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"

namespace gs {
namespace contact_writes_test {

// Log of the publish calls, as "suffix|id|action". The session's group ID is cut after its first
// '-', so "<SessionID>-pub" with contact c1 and action 2 gives "pub|c1|2"; this relies on a
// SessionID without '-'. The list is static so that a lambda without captures can reach it, and it
// therefore outlives a test: SetUp has to clear it.
std::vector<std::string>& Published() {
  static std::vector<std::string> calls;
  return calls;
}

// The account's IM folder under the test's folder.
class TIMFolder final : public IConfigMessaging {
public:
  // Root must end in a slash, since the parts are only joined: "example.com/team/" becomes Root +
  // "example.com/team/~im/". An empty mailbox path gives an empty folder and not the bare Root.
  std::string IMAccountPath(const std::string& mailboxPath) override {
    return mailboxPath.empty() ? std::string() : Root + mailboxPath + "~im/";
  }
  std::string Root;
};

// One session of owner o1 with four group sessions. Tests reach them by suffix through GS() and by
// position through GroupSessions, so the order of the AddGroup calls in SetUp matters: 0 is "p", 1
// "w", 2 "pub", 3 "card". Changing a right in GroupSessions takes effect at the next call, which
// is how tests withdraw or grant one halfway.
class GWContactWritesTest : public test::TSessionDBFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    // A skip in the base SetUp only leaves that function, so it is asked for again here before the
    // database is touched.
    if (IsSkipped()) return;
    FreshTables({"GW_ContactLocations", "GW_ItemAttributes", "GW_ItemAttributeData", "GW_TagItems"});
    Published().clear();
    // Whether a group counts as published depends on its session suffix alone. "w" and "pub" share
    // group g1 and the Contacts folder, yet only writes through "pub" are logged.
    FDirectory.IsLDAPPublishedGroup = [](TGWSessionObject&, const std::string& group) {
      return group.find("-pub") != std::string::npos;
    };
    FDirectory.PublishItemToLDAP = [](TGWSessionObject&, const std::string& group, const std::string& id,
                                      int32_t action, bool) {
      Published().push_back(group.substr(group.find('-') + 1) + "|" + id + "|" + std::to_string(action));
      return true;
    };
    // The hook keeps a pointer to a member of this fixture, as does the messaging hook below, so
    // both must be put back before the fixture is destroyed.
    FPreviousDirectory = SetGWDirectoryCalls(&FDirectory);
    FIM.Root = tmp / "mail/";
    FPreviousIM = SetConfigMessaging(&FIM);

    FSession = Make();
    TGWSessionObject& s = *FSession.Get();
    s.OwnerID = "o1";
    s.Email = "team@example.com";
    s.User.Set(UserFields::MailBoxPath, "example.com/team/");
    s.User.Set(TUserSetting::Attribute, aaGroup);
    AddGroup(s, "p", "g0").GroupType = gtPrimary;
    // "w": Write only; "pub": all rights, published; "card": the own card.
    for (const char* suffix : {"w", "pub", "card"}) {
      TGroupSession& folder = AddGroup(s, suffix, "g1");
      folder.GroupType = gtFolder;
      folder.FolderType = "C";
      // "w" and "pub" open the same folder with different rights, so a contact added through one
      // can be written through the other. Only "card" lies in a folder of its own.
      folder.GroupFolder = std::string(suffix) == "card" ? kMyCardFolderID : "Contacts";
      folder.Rights.Write = true;
      folder.Rights.FolderRead = true;
      folder.Rights.Modify = std::string(suffix) != "w";
    }
  }
  // Puts the hooks back in the reverse order of SetUp. It also runs after a skipped SetUp, when
  // both saved pointers are still null.
  void TearDown() override {
    SetConfigMessaging(FPreviousIM);
    SetGWDirectoryCalls(FPreviousDirectory);
  }
  std::string GS(const char* suffix) { return FSession->SessionID + "-" + suffix; }
  static std::string Field(const std::string& id, const std::string& column) {
    const std::vector<std::string> v =
        Values("SELECT " + column + " FROM GW_ContactItems WHERE ITM_ID = '" + id + "'");
    return v.empty() ? "<none>" : v.front();
  }

  TGWDirectoryCalls FDirectory;
  const TGWDirectoryCalls* FPreviousDirectory = nullptr;
  TIMFolder FIM;
  IConfigMessaging* FPreviousIM = nullptr;
  TGWSessionRef FSession;
};

TEST_P(GWContactWritesTest, WritesFollowRightsAndStamps) {
  TGWSessionObject& s = *FSession.Get();
  // An empty id asks for a new contact, and the call returns the id it was given. ";NOW=1000"
  // fixes the time, so the stamps can be compared exactly. Group and folder are not among the
  // fields: they come from the group session.
  const std::string id = AddContactInfo(GS("w"), "ItmSurname=Smith&ItmShareType=&", "", ";NOW=1000");
  ASSERT_FALSE(id.empty()) << s.LastError;
  EXPECT_EQ(Field(id, "ItmSurname"), "Smith");
  EXPECT_EQ(Field(id, "ItmGRP_ID"), "g1");
  EXPECT_EQ(Field(id, "ItmFolder"), "Contacts");
  EXPECT_EQ(Field(id, "Itm_Created"), "1000");

  // Owned: the Write-only folder may update it; stamps move unless asked not to.
  EXPECT_EQ(AddContactInfo(GS("w"), "ItmSurname=Smyth&", id, ";NOW=2000"), id);
  EXPECT_EQ(Field(id, "ItmSurname"), "Smyth");
  EXPECT_EQ(Field(id, "Itm_Modified"), "2000");
  // With NOEDITCOUNTER the write still succeeds, but Itm_Modified stays at 2000 although NOW says
  // 3000.
  EXPECT_EQ(AddContactInfo(GS("w"), "ItmSurname=Smit&", id, ";NOW=3000;NOEDITCOUNTER"), id);
  EXPECT_EQ(Field(id, "Itm_Modified"), "2000");
  EXPECT_EQ(AddContactInfo(GS("w"), "NoSuchColumn=1&", id, ""), "") << "nothing to set";

  // Another owner's contact: Modify needed.
  Exec("INSERT INTO GW_ContactItems (ITM_ID, ItmGRP_ID, ItmFolder, ItmClass, ItmOWN_ID) "
       "VALUES ('other0000001', 'g1', 'Contacts', 'C', 'o2')");
  // The same row is tried through both sessions: "w" lacks Modify and o1 is not the owner, so it
  // ends with error 3, while "pub" has Modify and may write it.
  EXPECT_EQ(AddContactInfo(GS("w"), "ItmSurname=X&", "other0000001", ""), "");
  EXPECT_EQ(s.LastError, 3);
  EXPECT_EQ(AddContactInfo(GS("pub"), "ItmSurname=X&", "other0000001", ";NOW=5"), "other0000001");
  EXPECT_EQ(Field("other0000001", "ItmSurname"), "X");

  // Position 1 is "w". Without Write it can no longer add contacts; "pub" keeps its own rights and
  // is used for the checks below.
  s.GroupSessions[1].Rights.Write = false;
  EXPECT_EQ(AddContactInfo(GS("w"), "ItmSurname=New&", "", ""), "");
  EXPECT_EQ(s.LastError, 3);
  EXPECT_EQ(AddContactInfo(GS("pub"), "", "", ""), "") << "no fields and no id: nothing";
  // A contact of another group is not reached through this one.
  Exec("INSERT INTO GW_ContactItems (ITM_ID, ItmGRP_ID, ItmFolder, ItmClass, ItmOWN_ID) "
       "VALUES ('foreign00001', 'g2', 'Contacts', 'C', 'o2')");
  EXPECT_EQ(AddContactInfo(GS("pub"), "ItmSurname=X&", "foreign00001", ""), "");
  EXPECT_EQ(Field("foreign00001", "ItmSurname"), "");
}

// A write takes two calls. The first carries the fields and stores the contact; the second has
// empty fields and the id, and runs the work that follows a write. A caller that leaves out the
// second call stores the contact but publishes nothing and writes no card file.
TEST_P(GWContactWritesTest, AfterWritePublishesAndWritesTheOwnCardFile) {
  const std::string id = AddContactInfo(GS("pub"), "ItmSurname=Smith&", "", "");
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(Published().empty()) << "the write itself publishes nothing";
  EXPECT_EQ(AddContactInfo(GS("pub"), "", id, ""), id);
  // Action 0 is what a finished write reports; a deletion reports 2.
  EXPECT_EQ(Published(), std::vector<std::string>{"pub|" + id + "|0"});
  // The second call succeeds for an unpublished group too and returns the id. The log just doesn't
  // grow.
  EXPECT_EQ(AddContactInfo(GS("w"), "", id, ""), id);
  EXPECT_EQ(Published().size(), 1u) << "an unpublished group";
  Exec("INSERT INTO GW_ContactItems (ITM_ID, ItmGRP_ID, ItmFolder, ItmClass) VALUES ('foreign00001', 'g2', "
       "'Contacts', 'C')");
  // A contact of group g2 and an id that does not exist give the same answer, error 5, so the
  // caller cannot tell one from the other.
  for (const char* other : {"foreign00001", "unknown00001"}) {
    EXPECT_EQ(AddContactInfo(GS("pub"), "", other, ""), "") << other;
    EXPECT_EQ(FSession->LastError, 5);
  }
  EXPECT_EQ(Published().size(), 1u) << "nothing published for another group's or an unknown contact";

  // ";NOGAL": no address-book run is queued to work beside the other tests.
  const std::string card = AddContactInfo(GS("card"), "ItmSurname=Team&ItmFirstName=Blue&", "", ";NOGAL");
  ASSERT_FALSE(card.empty());
  // The path follows from the session's MailBoxPath "example.com/team/" and TIMFolder, which puts
  // "~im/" after it.
  const std::string file = FIM.Root + "example.com/team/~im/" + kOwnIMvCardFile;
  EXPECT_EQ(AddContactInfo(GS("card"), "", card, ";NOGAL"), card);
  ASSERT_TRUE(std::filesystem::exists(file)) << "written with ;NOGAL too";
  const std::string xml = LoadFileToString(file, false, true, true);
  EXPECT_NE(xml.find("Team"), std::string::npos) << xml;
  EXPECT_NE(xml.find("Blue"), std::string::npos) << xml;
  // The file must be well-formed XML and not merely contain the names. The check runs only where
  // xmllint is installed; elsewhere the two searches above have to do.
  if (std::system("command -v xmllint >/dev/null 2>&1") == 0)
    EXPECT_EQ(std::system(("xmllint --noout '" + file + "'").c_str()), 0) << xml;
  // The card file must be the only entry, so a temporary name used while writing would show up
  // here.
  for (const auto& entry : std::filesystem::directory_iterator(FIM.Root + "example.com/team/~im/"))
    EXPECT_EQ(entry.path().filename(), kOwnIMvCardFile) << "no temporary file left behind";
}

TEST_P(GWContactWritesTest, vCardsRoundTripThroughRecords) {
  // The first part of N, "Doe", has to arrive in ItmSurname. The card read back is built from the
  // records, so it is searched for its values and not compared with the text that went in.
  const std::string id = AddvCard(GS("pub"),
                                  "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe;Jane;;;\r\nFN:Jane Doe\r\n"
                                  "EMAIL;TYPE=INTERNET:jane@example.com\r\nTEL;TYPE=WORK:+1 555 0100\r\nEND:VCARD\r\n",
                                  "", "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Field(id, "ItmSurname"), "Doe");
  const std::string card = GetContactvCard(GS("pub"), id, "");
  EXPECT_NE(card.find("Doe"), std::string::npos) << card;
  EXPECT_NE(card.find("jane@example.com"), std::string::npos) << card;
  // With a single match the list must equal the single card exactly, without a header or separator
  // of its own. No match gives an empty text.
  EXPECT_EQ(GetContactsvCards(GS("pub"), "ItmSurname = 'Doe'", ""), card);
  EXPECT_EQ(GetContactsvCards(GS("pub"), "ItmSurname = 'Nobody'", ""), "");
  Exec("INSERT INTO GW_ContactItems (ITM_ID, ItmGRP_ID, ItmFolder, ItmClass, ItmSurname) "
       "VALUES ('foreign00001', 'g2', 'Contacts', 'C', 'Foreign')");
  EXPECT_EQ(GetContactvCard(GS("pub"), "foreign00001", ""), "") << "only contacts of the session's group";

  // Importing a vCard needs the same Write right as adding a contact by its fields, and is refused
  // with the same error 3.
  FSession->GroupSessions[1].Rights.Write = false;
  EXPECT_EQ(AddvCard(GS("w"), "BEGIN:VCARD\r\nVERSION:3.0\r\nN:X;Y;;;\r\nEND:VCARD\r\n", "", ""), "");
  EXPECT_EQ(FSession->LastError, 3);
}

TEST_P(GWContactWritesTest, DeleteTakesAddressesUnderTheDeleteRight) {
  TGWSessionObject& s = *FSession.Get();
  // Stores a contact and one address, whose id is the contact's with an "l" in front: "c1" gets
  // "lc1". The rows go in directly, so the owner can be someone other than the session's.
  const auto contact = [](const std::string& id, const std::string& owner) {
    Exec("INSERT INTO GW_ContactItems (ITM_ID, ItmGRP_ID, ItmFolder, ItmClass, ItmOWN_ID) VALUES ('" + id +
         "', 'g1', 'Contacts', 'C', '" + owner + "')");
    Exec("INSERT INTO GW_ContactLocations (LCT_ID, LCTITM_ID, LctCity) VALUES ('l" + id + "', '" + id + "', 'X')");
  };
  contact("c1", "o2");
  contact("c2", "o2");
  contact("c3", "o2");
  // Position 2 is "pub". It now has Delete but not Modify, which shows that deleting rests on the
  // Delete right alone.
  s.GroupSessions[2].Rights.Modify = false;
  s.GroupSessions[2].Rights.Delete = true;
  // "w" has no Delete right and c1 belongs to o2, hence error 3. An empty id fails with 5 even
  // where the right is there.
  EXPECT_FALSE(DeleteContact(GS("w"), "c1", false, ""));
  EXPECT_EQ(s.LastError, 3);
  EXPECT_FALSE(DeleteContact(GS("pub"), "", false, ""));
  EXPECT_EQ(s.LastError, 5);
  // Delete without Modify: the contact and its addresses go.
  EXPECT_TRUE(DeleteContact(GS("pub"), "c1", false, ";NOTIF=x"));
  EXPECT_EQ(Field("c1", "ITM_ID"), "<none>");
  // Unlike a write, a deletion publishes within the same call, as action 2.
  EXPECT_EQ(Published(), std::vector<std::string>{"pub|c1|2"});
  EXPECT_TRUE(DeleteContact(GS("pub"), "c2", true, ""));
  // "lc1" went with its contact. c2 is deleted but its address stays because of the flag, and c3
  // was never deleted.
  EXPECT_EQ(Values("SELECT LCTITM_ID FROM GW_ContactLocations ORDER BY LCTITM_ID"),
            (std::vector<std::string>{"c2", "c3"}))
      << "KeepRelated leaves the addresses";
  EXPECT_FALSE(DeleteContact(GS("pub"), "c1", false, "")) << "gone already";
  // The inner call runs first and adds a contact owned by o1; its id then goes to the deletion.
  EXPECT_TRUE(DeleteContact(GS("w"), AddContactInfo(GS("w"), "ItmSurname=Mine&", "", ""), false, ""))
      << "own contact without the Delete right";
}

TEST_P(GWContactWritesTest, FilesFolderLockKeepsTheItem) {
  TGWSessionObject& s = *FSession.Get();
  // Both sessions open the same folder "Shared" with the same Delete right and differ only in
  // FolderType, so a different result can only come from the type.
  for (const char* suffix : {"files", "cont"}) {
    TGroupSession& folder = AddGroup(s, suffix, "g1");
    folder.GroupType = gtFolder;
    folder.FolderType = std::string(suffix) == "files" ? "F" : "C";
    folder.GroupFolder = "Shared";
    folder.Rights.Delete = true;
  }
  for (const char* id : {"held00000001", "mine00000001", "free00000001", "cont00000001"})
    Exec(std::string("INSERT INTO GW_ContactItems (ITM_ID, ItmGRP_ID, ItmFolder, ItmClass, ItmOWN_ID) VALUES ('") + id +
         "', 'g1', 'Shared', 'C', 'o2')");
  // In a files folder the records read an item's lock from the event table.
  for (const char* id : {"held00000001", "mine00000001", "free00000001"}) {
    // The three rows differ in the lock owner only: o2 for "held", the session's own o1 for
    // "mine", none for "free". EvnLockAppMask is 1 in all three, so an empty owner alone is enough
    // to count as unlocked. Comparing with std::string compares the text and not the pointers.
    const std::string owner = id == std::string("mine00000001") ? "o1" : id == std::string("free00000001") ? "" : "o2";
    Exec(std::string("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnLockOWN_ID, EvnLockAppMask, "
                     "EvnLockHash) VALUES ('") +
         id + "', 'g1', 'Shared', '" + owner + "', 1, 'h')");
  }
  // Error 12 means that another owner holds the lock. The Delete right does not override it, and
  // the contact must still be there afterwards.
  EXPECT_FALSE(DeleteContact(GS("files"), "held00000001", false, ""));
  EXPECT_EQ(s.LastError, 12);
  EXPECT_EQ(Field("held00000001", "ITM_ID"), "held00000001");
  EXPECT_TRUE(DeleteContact(GS("files"), "mine00000001", false, "")) << "the session's own lock";
  EXPECT_TRUE(DeleteContact(GS("files"), "free00000001", false, ""));
  EXPECT_TRUE(DeleteContact(GS("cont"), "cont00000001", false, "")) << "no lock outside files folders";
  EXPECT_EQ(Values("SELECT ITM_ID FROM GW_ContactItems"), std::vector<std::string>{"held00000001"});
}

TEST_P(GWContactWritesTest, LastModifiedFollowsEveryChangeOfTheFolder) {
  std::vector<std::string> seen;
  // Reads the folder's stamp and also keeps it in "seen", so that all the states passed through
  // can be compared at the end. Even an empty folder must give a text.
  const auto stamp = [&] {
    const std::string text = GetContactLastModified(GS("pub"));
    EXPECT_FALSE(text.empty()) << FSession->LastError;
    seen.push_back(text);
    return text;
  };
  const std::string empty = stamp();
  const std::string id = AddContactInfo(GS("pub"), "ItmSurname=Smith&", "", ";NOW=1000");
  ASSERT_FALSE(id.empty());
  stamp();
  // Within the same second: the edit counter moves it.
  EXPECT_EQ(AddContactInfo(GS("pub"), "ItmSurname=Smyth&", id, ";NOW=1000"), id);
  const std::string one = stamp();
  const std::string other = AddContactInfo(GS("pub"), "ItmSurname=Jones&", "", ";NOW=1000");
  ASSERT_FALSE(other.empty());
  stamp();
  // A set drops duplicates, so equal sizes mean that the four stamps taken so far all differ.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size()) << ::testing::PrintToString(seen);
  // The stamp is worked out from what the folder holds now and is not a counter that only grows:
  // once Jones is gone, it equals the one taken before Jones was added.
  EXPECT_TRUE(DeleteContact(GS("pub"), other, false, ";NORECOVERY"));
  EXPECT_EQ(GetContactLastModified(GS("pub")), one) << "back to the folder's earlier contents";

  // Contacts of other folders and groups do not count.
  Exec("INSERT INTO GW_ContactItems (ITM_ID, ItmGRP_ID, ItmFolder, ItmClass, Itm_Modified) VALUES "
       "('elsewhere001', 'g1', 'Private', 'C', 5000), ('foreign00001', 'g2', 'Contacts', 'C', 5000)");
  EXPECT_EQ(GetContactLastModified(GS("pub")), one);
  EXPECT_NE(empty, one);
  EXPECT_EQ(GetContactLastModified("no-such-session-p"), "");
}

// Runs the tests once for each of the three database kinds, since the SQL must give the same
// results on all of them.
INSTANTIATE_TEST_SUITE_P(Kinds, GWContactWritesTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         test::kSessionDBKindName);

}  // namespace contact_writes_test
}  // namespace gs
