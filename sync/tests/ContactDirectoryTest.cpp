// Shared groupware contacts in an outside directory, against the real slapd
// of the directory fixture: the group entry and contact entries (escaped
// DNs, unescaped values, "sn" from the name), republishing, a missing group
// entry made again, removal, group renames (and the refusal of empty titles)
// and the listing reader, read back with ldapsearch. The contacts come from
// a small stand-in for the groupware store.
#include <gtest/gtest.h>

#include <map>

#include "groupware/records/GWResultText.h"
#include "groupware/records/GroupwareAPI.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "groupware/sessions/GWSessionEntries.h"
#include "mime/MimeUnitText.h"
#include "sync/GWLDAPUnit.h"
#include "sync/tests/DirectoryPeer.h"
#include "versit/VersitUnitCard.h"

namespace gs {
namespace {

using TStrings = std::vector<std::string>;
// The only session id the store below answers for. SetUp gives the same id to the session's single
// group, so a lookup of "other" finds nothing.
constexpr const char* kGroupSession = "g1";

// Filled by position in the tests, so the order of the fields matters. An empty Surname makes the
// entry's "sn" fall back to FN, and an empty Email gives a DN with "cn" alone.
struct TContact {
  std::string FN, Surname, Email;
};

// The groupware store of one session with one shared group: its contacts
// by id, as rows the contact export reads.
class TContactStore : public IGroupwareAPI {
public:
  // Not owned. While it is null GetGroupSession fails, so SetUp sets it before the store is
  // installed.
  TGWSessionObject* Session = nullptr;
  std::map<std::string, TContact> Contacts;

  // The index is the place in GroupSessions, which is 0 because SetUp makes exactly one group.
  bool GetGroupSession(const std::string& id, TGWSessionObject*& session, size_t& index) override {
    if (id != kGroupSession || !Session) return false;
    session = Session;
    index = 0;
    return true;
  }
  // One header line, then one line per contact, with "&" after each value: c1 and c2 give
  // "ITM_ID&", "c1&" and "c2&", each ended by CRLF. Values are URL-encoded so that a "&" or line
  // break inside one cannot be taken for a separator.
  std::string GetContactList(const std::string& id, const std::string&, const std::string&,
                             const std::string&) override {
    if (id != kGroupSession) return std::string();
    std::string text = "ITM_ID&\r\n";
    for (const auto& [item, contact] : Contacts) text += URLEncode(item) + "&\r\n";
    return text;
  }
  // The values must stand in the order of the header's columns; FN travels as ItmClassifyAs. An
  // unknown contact gives an empty text without even a header.
  std::string GetContactInfo(const std::string& id, const std::string& item) override {
    const auto it = Contacts.find(item);
    if (id != kGroupSession || it == Contacts.end()) return std::string();
    return "ITM_ID&ItmClass&ItmClassifyAs&ItmSurname&\r\n" + URLEncode(item) + "&C&" + URLEncode(it->second.FN) +
           "&" + URLEncode(it->second.Surname) + "&\r\n";
  }
  // Unlike GetContactInfo, this answers a contact without an address, or an unknown one, with the
  // header and no rows.
  std::string GetContactLocations(const std::string& id, const std::string& item, const std::string&) override {
    const auto it = Contacts.find(item);
    if (id != kGroupSession || it == Contacts.end() || it->second.Email.empty()) return "LctType&LctEmail1&\r\n";
    return "LctType&LctEmail1&\r\nH&" + URLEncode(it->second.Email) + "&\r\n";
  }
};

TEST(ContactDirectoryNames, DNsAndEntryLines) {
  // An empty title gives the base itself, which is why the renames further down must refuse one.
  EXPECT_EQ(GetLDAPGroupDN("dc=x", ""), "dc=x");
  EXPECT_EQ(GetLDAPGroupDN("dc=x", "Sales, North=1"), "cn=Sales\\, North\\=1,dc=x");
  TvCard card;
  card.FN = "Lee, Ann";
  EXPECT_EQ(BuildLDAPContactDN(card, "cn=G,dc=x"), "cn=Lee\\, Ann,cn=G,dc=x");
  card.Email.emplace_back();
  card.Email.back().Email = "a+b@x.org";
  // With an address the first name of the DN has two parts joined by a bare "+", so the "+" inside
  // the address has to be escaped to stay part of the value.
  EXPECT_EQ(BuildLDAPContactDN(card, "cn=G,dc=x"), "cn=Lee\\, Ann+mail=a\\+b@x.org,cn=G,dc=x");
  // No family name: the FN; a uid with a line break cannot add a line.
  const std::string entry = BuildLDAPContactEntry(card, "id\r\nuserPassword: x");
  EXPECT_NE(entry.find("sn: Lee, Ann\r\n"), std::string::npos) << entry;
  EXPECT_EQ(entry.find("\nuserPassword"), std::string::npos) << entry;
  // rfind from position 0 tests for a prefix. The double colon marks a base64 value in LDIF, which
  // is how the line break in the uid stays inside its value.
  EXPECT_EQ(entry.rfind("objectClass: inetOrgPerson\r\nuid:: ", 0), 0u) << entry;
}

TEST(ContactDirectoryNames, ListingReaderAndRelativeNames) {
  struct TCase {
    std::string LDIF;
    TStrings DNs;
  };
  // Lines before any "dn" make no entry. A new "dn" line starts an entry even without a blank line
  // before it, in either letter case, and an empty DN still counts: the last case gives three
  // entries.
  const TCase cases[] = {
      {"", {}},
      {"cn: orphan\r\n\r\n", {}},
      {"dn: cn=a,dc=x\r\ncn: a\r\n\r\ndn:: " + Base64EncodeStr("cn=J\xc3\xbcrgen,dc=x") + "\r\nsn: J\r\n",
       {"cn=a,dc=x", "cn=J\xc3\xbcrgen,dc=x"}},
      {"dn: cn=a\nDN:\ndn: \ncn: x\n", {"cn=a", "", ""}},
  };
  for (const TCase& c : cases) {
    TStrings dns;
    for (const TLDIFEntry& e : SplitLDIFEntries(c.LDIF)) dns.push_back(e.DN);
    EXPECT_EQ(dns, c.DNs) << c.LDIF;
  }
  // Lines holds what follows the "dn" line, without the DN itself.
  EXPECT_EQ(SplitLDIFEntries("dn: cn=a\r\ncn: a\r\nsn: b\r\n").front().Lines, "cn: a\r\nsn: b\r\n");
  // Input with bare LF comes back with CRLF, so callers see one kind of line end.
  EXPECT_EQ(SplitLDIFEntries("dn: cn=a\ndn:\ncn: x\n").back().Lines, "cn: x\r\n");

  std::string rel;
  // The base is matched whatever its letter case, while the part left over keeps its spelling.
  EXPECT_TRUE(RelativeDN("cn=c,cn=G,DC=X", "cn=g,dc=x", rel));
  EXPECT_EQ(rel, "cn=c");
  // The base is not below itself.
  EXPECT_FALSE(RelativeDN("cn=g,dc=x", "cn=g,dc=x", rel));
  // The escaped comma belongs to the value, so the parent here is "dc=x" and not "cn=g,dc=x". A
  // plain comparison of the text's end would get this wrong.
  EXPECT_FALSE(RelativeDN("cn=c\\,cn=g,dc=x", "cn=g,dc=x", rel));
  EXPECT_FALSE(RelativeDN("cn=c,cn=h,dc=x", "cn=g,dc=x", rel));
  EXPECT_FALSE(RelativeDN(" ,cn=g,dc=x", "cn=g,dc=x", rel));
  // Servers may spell escapes in hex.
  EXPECT_TRUE(RelativeDN("cn=L\\2C C+mail=c@x,cn=S\\2C N,dc=x", "cn=S\\, n,dc=x", rel));
  EXPECT_EQ(rel, "cn=L\\2C C+mail=c@x");
  EXPECT_FALSE(SameDN("cn=a\\,b", "cn=a,cn=b"));
  EXPECT_EQ(SplitDN("cn=a\\,b,dc=x"), (TStrings{"cn=a\\,b", "dc=x"}));
}

class ContactDirectoryTest : public test::DirectoryPeerTest {
protected:
  void SetUp() override {
    test::DirectoryPeerTest::SetUp();
    // A skip or fatal failure in the base class only leaves that class's SetUp, so it has to be
    // asked for here before the peer is used.
    if (IsSkipped() || HasFatalFailure()) return;
    FSession.SessionID = "s1";
    FSession.GroupSessions.resize(1);
    TGroupSession& g = FSession.GroupSessions[0];
    g.GroupSessionID = kGroupSession;
    g.GroupID = "00000000aaaa";
    // The comma makes the tests that use this title go through DN escaping.
    g.GroupTitle = "Sales, North";
    g.GroupRealGlobal = true;
    FStore.Session = &FSession;
    FPrevAPI = SetGroupwareAPI(&FStore);
    Configure(PlainURL(), FPeer->Setup().Password);
  }
  void TearDown() override {
    if (FPeer->Error().empty()) {
      // The store is a member of the fixture and dies with it, so the earlier API must be back in
      // place before then.
      SetGroupwareAPI(FPrevAPI);
      PublishGroupwareRecordsSettings(FSavedRecord);
    }
    test::DirectoryPeerTest::TearDown();
  }

  // Publishing comes last, once all five values are in the record. Tests call this again in
  // mid-run to change the host, the password or the switch.
  void Configure(const std::string& host, const std::string& password, bool active = true) {
    MailServer().Set(TMailServer::CalendarLDAPActive, active);
    MailServer().Set(TMailServer::CalendarLDAPHost, host);
    // The tests look for their entries under "dc=example,dc=com", so "%domain_dc%" has to come out
    // as "dc=" here.
    MailServer().Set(TMailServer::CalendarLDAPBase, "%domain_dc%example,dc=com");
    MailServer().Set(TMailServer::CalendarLDAPUser, FPeer->Setup().AdminDN(0));
    MailServer().Set(TMailServer::CalendarLDAPPass, password);
    PublishGroupwareRecordsSettings(MailServer());
  }

  static std::string GroupDN() { return "cn=Sales\\, North,dc=example,dc=com"; }
  // Action 0 publishes and kLDAPPublishDelete removes. The tests pass an empty id together with
  // full to publish the whole group.
  bool Publish(const std::string& id, int32_t action = 0, bool full = false) {
    return GWDirectoryCalls().PublishItemToLDAP(FSession, kGroupSession, id, action, full);
  }
  // The DNs below the group entry, as the server spells them.
  TStrings Below(const std::string& dn) {
    TStrings out;
    // The scope "one" returns direct children only, so neither the group entry nor anything deeper
    // is counted.
    for (const auto& [name, entry] : Search(dn, "one", "(objectClass=*)")) out.push_back(name);
    return out;
  }

  TGWSessionObject FSession;
  TContactStore FStore;
  IGroupwareAPI* FPrevAPI = nullptr;
};

TEST_F(ContactDirectoryTest, PublishedGroupsAreSharedContactFolders) {
  struct TCase {
    bool Active, RealGlobal, GAL;
    std::string Folder;
    bool Published;
  };
  // Publishing needs both the switch and GroupRealGlobal. The folder may be empty or "Contacts" in
  // exactly that letter case; a group with IsGAL set passes with another folder name.
  const TCase cases[] = {
      {true, true, false, "", true},          {true, true, false, "Contacts", true},
      {true, true, false, "contacts", false}, {true, true, true, "Lists/Staff", true},
      {true, false, false, "", false},        {false, true, false, "", false},
  };
  for (const TCase& c : cases) {
    Configure(PlainURL(), FPeer->Setup().Password, c.Active);
    TGroupSession& g = FSession.GroupSessions[0];
    g.GroupRealGlobal = c.RealGlobal;
    g.IsGAL = c.GAL;
    g.GroupFolder = c.Folder;
    EXPECT_EQ(GWDirectoryCalls().IsLDAPPublishedGroup(FSession, kGroupSession), c.Published) << c.Folder;
  }
  EXPECT_FALSE(GWDirectoryCalls().IsLDAPPublishedGroup(FSession, "other"));
}

TEST_F(ContactDirectoryTest, ContactsPublishedRepublishedAndRemoved) {
  FStore.Contacts["c1"] = {"Doe, John=Jr", "", "john@x.org"};
  FStore.Contacts["c2"] = {"Ann", "Lee", ""};
  FStore.Contacts["c3"] = {"", "Nameless", "n@x.org"};
  // The group entry is missing: it is made and every contact published;
  // the one without FN fails the whole.
  EXPECT_FALSE(Publish("c1"));
  EXPECT_EQ(test::ValuesOf(Read(GroupDN()), "sn"), TStrings{"Sales, North"});
  // The comma and "=" are escaped in the DN only; the "cn" and "sn" read back below hold the plain
  // name.
  const std::string johnDN = "cn=Doe\\, John\\=Jr+mail=john@x.org," + GroupDN();
  const test::TEntry john = Read(johnDN);
  EXPECT_EQ(test::ValuesOf(john, "cn"), TStrings{"Doe, John=Jr"});
  EXPECT_EQ(test::ValuesOf(john, "sn"), TStrings{"Doe, John=Jr"});
  EXPECT_EQ(test::ValuesOf(john, "uid"), TStrings{"c1"});
  EXPECT_EQ(test::ValuesOf(john, "mail"), TStrings{"john@x.org"});
  EXPECT_EQ(test::ValuesOf(Read("cn=Ann," + GroupDN()), "sn"), TStrings{"Lee"});
  // c1 and c2 were written although the call reported failure: the contact without FN does not
  // undo or stop the others.
  EXPECT_EQ(Below(GroupDN()).size(), 2u);

  // A changed address: a new DN, the old entry gone.
  FStore.Contacts["c1"].Email = "jd@x.org";
  EXPECT_TRUE(Publish("c1"));
  EXPECT_TRUE(Read(johnDN).empty());
  EXPECT_EQ(test::ValuesOf(Read("cn=Doe\\, John\\=Jr+mail=jd@x.org," + GroupDN()), "uid"), TStrings{"c1"});
  EXPECT_FALSE(Publish("c3"));
  EXPECT_FALSE(Publish("missing"));

  // Removed: its entry goes; a second removal finds nothing.
  EXPECT_TRUE(Publish("c2", kLDAPPublishDelete));
  EXPECT_TRUE(Read("cn=Ann," + GroupDN()).empty());
  EXPECT_FALSE(Publish("c2", kLDAPPublishDelete));

  // A full republish brings back what was removed by hand.
  FStore.Contacts.erase("c3");
  // c3 had to leave the store first, or its missing FN would fail this run as well. c2 was removed
  // from the directory but not from the store, so the count returns from 1 to 2.
  EXPECT_TRUE(Publish("", 0, true));
  EXPECT_EQ(Below(GroupDN()).size(), 2u);
}

TEST_F(ContactDirectoryTest, GroupEntryRemovedByHandIsMadeAgain) {
  FStore.Contacts["c1"] = {"Bo", "", "bo@x.org"};
  FStore.Contacts["c2"] = {"Cy", "", ""};
  ASSERT_TRUE(Publish("c1"));
  std::string out;
  // The "-r" takes the contacts along with the group entry, so nothing is left below it.
  ASSERT_EQ(test::RunLDAPTool(FPeer->Server(), FPeer->Setup(), "ldapdelete", {"-r", GroupDN()}, &out, 0), 0) << out;
  ASSERT_TRUE(Read(GroupDN()).empty());
  EXPECT_TRUE(Publish("c2"));
  // Only c2 was asked for, but making the group entry publishes every contact, so c1 is back too.
  EXPECT_EQ(Below(GroupDN()).size(), 2u);
}

TEST_F(ContactDirectoryTest, RenamedGroupMovesItsSubtree) {
  FStore.Contacts["c1"] = {"Bo", "", "bo@x.org"};
  FStore.Contacts["c2"] = {"Lee, Cy", "Lee", "cy@x.org"};
  ASSERT_TRUE(Publish("", 0, true));
  // A deeper entry must keep its place too.
  Add("dn: cn=Sub,cn=Bo+mail=bo@x.org," + GroupDN() + "\nobjectClass: inetOrgPerson\ncn: Sub\nsn: Sub\n");
  EXPECT_TRUE(GWDirectoryCalls().RenameLDAPGroup(FSession, kGroupSession, "East #2"));
  // In a DN "#" needs escaping only at the start of a value, so this title stands as it is.
  const std::string newDN = "cn=East #2,dc=example,dc=com";
  EXPECT_TRUE(Read(GroupDN()).empty());
  EXPECT_EQ(test::ValuesOf(Read(newDN), "cn"), TStrings{"East #2"});
  EXPECT_EQ(test::ValuesOf(Read("cn=Lee\\, Cy+mail=cy@x.org," + newDN), "uid"), TStrings{"c2"});
  EXPECT_EQ(test::ValuesOf(Read("cn=Sub,cn=Bo+mail=bo@x.org," + newDN), "sn"), TStrings{"Sub"});
  // Sub lies one level deeper and is not counted; the two are the contacts.
  EXPECT_EQ(Below(newDN).size(), 2u);

  // Empty titles name the base: refused, nothing touched.
  FSession.GroupSessions[0].GroupTitle = "East #2";
  EXPECT_FALSE(GWDirectoryCalls().RenameLDAPGroup(FSession, kGroupSession, ""));
  // Here the old title is the empty one. Its DN would be the base, so carrying on would move
  // everything below it.
  EXPECT_FALSE(RenameLDAPGroupEntry(GWLDAPBase(), "", "West"));
  EXPECT_EQ(Below(newDN).size(), 2u);
  EXPECT_TRUE(Read("cn=West,dc=example,dc=com").empty());
  // A rename whose new entry exists already leaves the old entries.
  EXPECT_FALSE(RenameLDAPGroupEntry(GWLDAPBase(), "East #2", "East #2"));
  EXPECT_EQ(Below(newDN).size(), 2u);
}

TEST_F(ContactDirectoryTest, TreeDeleteReportsAChildItCouldNotDelete) {
  Add("dn: dc=example,dc=com\nobjectClass: dcObject\nobjectClass: organization\no: x\ndc: example\n\n"
      "dn: cn=T,dc=example,dc=com\nobjectClass: inetOrgPerson\ncn: T\nsn: T\n\n"
      "dn: cn=A,cn=T,dc=example,dc=com\nobjectClass: inetOrgPerson\ncn: A\nsn: A\n\n"
      "dn: ou=NoCN,cn=A,cn=T,dc=example,dc=com\nobjectClass: organizationalUnit\nou: NoCN\n");
  // The test owns this connection and unbinds it at the end.
  PLDAP ld = OpenLDAPConnection();
  ASSERT_NE(ld, nullptr);
  // The entry without "cn" is not listed, so its parent cannot go.
  EXPECT_FALSE(DeleteLDAPTree(ld, "cn=T,dc=example,dc=com"));
  // A directory server refuses to delete an entry that still has children, so the unlisted entry
  // keeps A, and A in turn keeps T.
  EXPECT_FALSE(Read("cn=A,cn=T,dc=example,dc=com").empty());
  // A tree that is not there counts as a failure, not as already deleted.
  EXPECT_FALSE(DeleteLDAPTree(ld, "cn=Missing,dc=example,dc=com"));
  Add("dn: cn=B,cn=T,dc=example,dc=com\nobjectClass: inetOrgPerson\ncn: B\nsn: B\n");
  std::string out;
  // With the unlisted entry gone, the same call can clear A and B and then T.
  ASSERT_EQ(test::RunLDAPTool(FPeer->Server(), FPeer->Setup(), "ldapdelete", {"ou=NoCN,cn=A,cn=T,dc=example,dc=com"}, &out, 0), 0)
      << out;
  EXPECT_TRUE(DeleteLDAPTree(ld, "cn=T,dc=example,dc=com"));
  EXPECT_TRUE(Read("cn=T,dc=example,dc=com").empty());
  LDAPUnbind(ld);
}

TEST_F(ContactDirectoryTest, NoPublishingWithoutTLSOrAValidBind) {
  FStore.Contacts["c1"] = {"Bo", "", "bo@x.org"};
  Configure(PlainURL(), "wrong");
  EXPECT_FALSE(Publish("c1"));
  // 49 is LDAP's result code for invalid credentials.
  EXPECT_TRUE(Logged(ltADsync, "ldap bind error: '(49)"));
  EXPECT_FALSE(Logged(ltADsync, "wrong"));
  // Host and password are good this time, so only the switch can stop the publishing.
  Configure(TLSURL(), FPeer->Setup().Password, false);
  EXPECT_FALSE(Publish("c1"));
  // Over ldaps, with the certificate checked.
  Configure(TLSURL(), FPeer->Setup().Password);
  EXPECT_TRUE(Publish("c1"));
  LDAPSetSettings({true, std::string()});
  EXPECT_FALSE(Publish("c1"));
  // The one entry is from the successful call over ldaps; the failed call after it left that entry
  // in place.
  EXPECT_EQ(Below(GroupDN()).size(), 1u);
  EXPECT_FALSE(Logged(ltADsync, FPeer->Setup().Password));
}

}  // namespace
}  // namespace gs
