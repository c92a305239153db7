// Contact lists, single contacts and their address rows on the shipped
// schema: hidden private and confidential contacts, refused conditions and
// columns, the lock owner's address, and address writes confined to the
// contact and the session's group.
#include "groupware/sessions/GWContacts.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "Components/Lib/StringUnitTrim.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GroupwareAPI.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"

namespace gs {
namespace contacts_test {

// One session of owner o1 with two views of the same folder: "r" may only read, "a" administers.
// Most tests make the same call through both, so that a different answer comes from the rights and
// not from the data. GroupSessions holds "p" at 0, "r" at 1 and "a" at 2.
class GWContactsTest : public test::TSessionDBFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    if (IsSkipped()) return;
    FreshTables({"GW_ContactLocations"});
    FSession = Make();
    TGWSessionObject& s = *FSession.Get();
    s.OwnerID = "o1";
    s.Email = "ann@example.com";
    // Gives o2 an address without an account record; the test of the lock owner's address relies
    // on it.
    s.OwnerEmailCache.Add("o2=bob@example.com");
    AddGroup(s, "p", "g0").GroupType = gtPrimary;
    // "r": reads only; "a": administers; both the shared folder of group g1.
    for (const char* suffix : {"r", "a"}) {
      TGroupSession& folder = AddGroup(s, suffix, "g1");
      folder.GroupType = gtFolder;
      folder.FolderType = "C";
      folder.GroupFolder = "Contacts";
    }
    s.GroupSessions[1].Rights.FolderRead = true;
    s.GroupSessions[2].Rights.Admin = true;
    s.GroupSessions[2].Rights.Write = true;
    s.GroupSessions[2].Rights.Modify = true;

    // Seven contacts, with one case in mind for each difference: c1 and c4 belong to the session's
    // owner, c2, c3 and c5 to another. Share type "P" is private, "C" confidential and empty is
    // shared. c6 lies in another folder of g1, and c7 in another group.
    Contact("c1", "g1", "o1", "", "Smith");
    Contact("c2", "g1", "o2", "P", "Jones");
    Contact("c3", "g1", "o2", "", "Smith");
    Contact("c4", "g1", "o1", "P", "Miller");
    Contact("c5", "g1", "o2", "C", "Brown");
    Contact("c6", "g1", "o2", "", "Other", "Elsewhere");
    Contact("c7", "g2", "o2", "", "Foreign");
  }
  static void Contact(const std::string& id, const std::string& group, const std::string& owner,
                      const std::string& share, const std::string& surname, const std::string& folder = "Contacts") {
    // Only c3 gets a lock owner, o2. The nickname is built from the id, as in "nick c1", so a row
    // can be recognised by it.
    Exec("INSERT INTO GW_ContactItems (ITM_ID, ItmGRP_ID, ItmFolder, ItmClass, ItmOWN_ID, ItmShareType, ItmSurname, "
         "ItmNickName, ItmLockOWN_ID) VALUES ('" + id + "', '" + group + "', '" + folder + "', 'C', '" + owner +
         "', '" + share + "', '" + surname + "', 'nick " + id + "', '" + (id == "c3" ? "o2" : "") + "')");
  }
  std::string GS(const char* suffix) { return FSession->SessionID + "-" + suffix; }
  static std::vector<std::map<std::string, std::string>> Rows(const std::string& text) {
    return test::ResultRowMaps(text);
  }
  // The distinct values of one column. Row order and duplicates are lost, so a test that cares
  // about the number of rows has to count Rows() instead. Column names are lower case here, and a
  // name that is not in the result makes at() throw.
  static std::set<std::string> Column(const std::string& text, const std::string& name) {
    std::set<std::string> out;
    for (const auto& row : Rows(text)) out.insert(row.at(name));
    return out;
  }
  // The column names, up to the first line break; a text without one comes back whole.
  static std::string Header(const std::string& text) { return text.substr(0, text.find("\r\n")); }

  TGWSessionRef FSession;
};

TEST_P(GWContactsTest, ListsHideOthersPrivateContactsUnlessAdmin) {
  TGWSessionObject& s = *FSession.Get();
  // c4 is private too but belongs to o1, so it stays in the list.
  EXPECT_EQ(Column(GetContactList(GS("r"), "", "", ""), "itm_id"), (std::set<std::string>{"c1", "c3", "c4"}))
      << "others' private (c2) and confidential (c5) contacts are hidden; the folder is Contacts only";
  EXPECT_EQ(Column(GetContactList(GS("a"), "", "", ""), "itm_id"),
            (std::set<std::string>{"c1", "c2", "c3", "c4", "c5"}));
  // The records reach the same list through the served API.
  EXPECT_EQ(Column(GroupwareAPI().GetContactList(GS("r"), "", "", ""), "itm_id"),
            (std::set<std::string>{"c1", "c3", "c4"}));

  EXPECT_EQ(Column(GetContactList(GS("a"), "ItmSurname = 'Smith'", "", ""), "itm_id"),
            (std::set<std::string>{"c1", "c3"}));
  // A column already selected is not added twice; a missing one is.
  const std::string fields = GetContactList(GS("a"), "ITM_ID = 'c1'", "ItmSurname,ItmNickName", "");
  // The first eleven columns come with any list. ItmSurname is among them and is not repeated;
  // ItmNickName is not, and is added at the end. Case is levelled before comparing.
  EXPECT_EQ(LowerCaseAscii(Header(fields)),
            "itm_id&itmgrp_id&itmfolder&itmclass&itmown_id&itmsharetype&itmclassifyas&itmfirstname&"
            "itmsurname&itmcompany&itm_modified&itmnickname&")
      << fields;
  EXPECT_EQ(Rows(fields).at(0).at("itmnickname"), "nick c1");

  // Conditions and columns outside the grammar are refused, not run.
  struct Refused {
    const char* Filter;
    const char* Fields;
  };
  // In turn: a second statement, a quote left open, a column of the events table, SQL inside the
  // column list, and an address column, which belongs to the detail list and not to this one.
  for (const Refused& c : {Refused{"ItmSurname = 'x'; DROP TABLE GW_ContactItems", ""},
                           Refused{"ItmSurname = 'x", ""},
                           Refused{"EvnTitle = 'x'", ""},
                           Refused{"", "ItmSurname FROM GW_Owners --"},
                           Refused{"", "LctEmail1"}}) {
    // Cleared for each case, so that the 5 left by the previous one cannot pass for this one's.
    s.LastError = 0;
    EXPECT_EQ(GetContactList(GS("a"), c.Filter, c.Fields, ""), "") << c.Filter << "|" << c.Fields;
    EXPECT_EQ(s.LastError, 5) << c.Filter << "|" << c.Fields;
  }
  EXPECT_EQ(Column(GetContactList(GS("a"), "", "", ""), "itm_id").size(), 5u) << "the table is still there";
  EXPECT_EQ(GetContactList(FSession->SessionID + "-zz", "", "", ""), "") << "unknown group session";
}

TEST_P(GWContactsTest, DetailListJoinsAddressRows) {
  ASSERT_FALSE(AddContactLocation(GS("a"), "c1", "LctType=H&LctEmail1=home%40example.com&", "").empty());
  ASSERT_FALSE(AddContactLocation(GS("a"), "c1", "LctType=W&LctEmail1=work%40example.com&", "").empty());
  std::set<std::string> mails;
  // The contact has two addresses and so comes back in two rows. lctemail1 is there without being
  // asked for, while LctCity has to be named; it was never set and reads as empty.
  for (const auto& row : Rows(GetContactDetailList(GS("a"), "ITM_ID = 'c1'", "LctCity", "")))
    mails.insert(row.at("lctemail1") + "|" + row.at("lctcity"));
  EXPECT_EQ(mails, (std::set<std::string>{"home@example.com|", "work@example.com|"}));
  // c3 and c4 have no address but are still listed, so the join must keep contacts without address
  // rows. The hiding rules are those of the plain list.
  EXPECT_EQ(Column(GroupwareAPI().GetContactDetailList(GS("r"), ""), "itm_id"),
            (std::set<std::string>{"c1", "c3", "c4"}));
}

TEST_P(GWContactsTest, InfoHidesOthersPrivateAndNamesTheLockOwner) {
  TGWSessionObject& s = *FSession.Get();
  // A refused or failed call returns no rows, so the tests check for emptiness first and then read
  // the reason from LastError.
  const auto info = [&](const char* group, const char* id, const char* options = "") {
    return Rows(GetContactInfo(GS(group), id, options));
  };
  ASSERT_EQ(info("r", "c1").size(), 1u);
  EXPECT_EQ(info("r", "c1").at(0).at("itmsurname"), "Smith");
  EXPECT_EQ(info("r", "c4").size(), 1u) << "own private contact";
  EXPECT_TRUE(info("r", "c2").empty());
  EXPECT_EQ(s.LastError, 3);
  EXPECT_TRUE(info("r", "c5").empty()) << "confidential";
  EXPECT_EQ(info("a", "c2").size(), 1u);
  EXPECT_TRUE(info("a", "nosuch").empty());
  EXPECT_EQ(s.LastError, 4);
  // The same error 3 as for the hidden c2, so "r" cannot find out whether an id exists. Only "a"
  // is told 4, not found.
  EXPECT_TRUE(info("r", "nosuch").empty());
  EXPECT_EQ(s.LastError, 3) << "sessions without Admin learn nothing more";
  EXPECT_TRUE(info("a", "c7").empty()) << "a contact of another group";
  // The id has to be treated as a plain value. Taken as part of the condition, this text would
  // match other contacts and return their rows.
  EXPECT_TRUE(info("a", "c1' OR '1'='1").empty());

  // The option adds the column itmlockown_email, filled from the owner's cached address: o2 holds
  // c3, which gives bob's. For the unlocked c1 the column is there but empty, and without the
  // option it is missing altogether.
  EXPECT_EQ(info("r", "c3", "revision_extended=1").at(0).at("itmlockown_email"), "bob@example.com");
  EXPECT_EQ(info("r", "c1", "revision_extended=1").at(0).at("itmlockown_email"), "");
  EXPECT_EQ(info("r", "c1").at(0).count("itmlockown_email"), 0u);
  EXPECT_EQ(Rows(GroupwareAPI().GetContactInfo(GS("a"), "c2")).size(), 1u);
}

TEST_P(GWContactsTest, AddressRowsStayWithTheirContact) {
  TGWSessionObject& s = *FSession.Get();
  // An empty last argument adds a row and returns its id; further down, an id in that place
  // updates the row.
  const std::string home = AddContactLocation(GS("a"), "c1", "LctType=H&LctCity=Oslo&", "");
  const std::string work = AddContactLocation(GS("a"), "c1", "LctType=W&LctCity=Bergen&", "");
  const std::string other = AddContactLocation(GS("a"), "c3", "LctType=H&LctCity=Rome&", "");
  ASSERT_FALSE(home.empty());
  ASSERT_FALSE(work.empty());
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(Column(GetContactLocations(GS("a"), "c1", ""), "lctcity"), (std::set<std::string>{"Oslo", "Bergen"}));
  EXPECT_EQ(Column(GetContactLocations(GS("a"), "c1", "LctType = 'W'"), "lctcity"), (std::set<std::string>{"Bergen"}));
  // The condition on address rows goes through the same kind of check as a list's filter: it is
  // refused with error 5 and not run.
  EXPECT_EQ(GetContactLocations(GS("a"), "c1", "LctType = 'W' OR 1=1; --"), "");
  EXPECT_EQ(s.LastError, 5);

  // Update: only a row of that contact.
  EXPECT_EQ(AddContactLocation(GS("a"), "c1", "LctCity=Trondheim&", home), home);
  // "other" is a real address, but of c3. The contact and the row must belong together, and Rome
  // must be unchanged afterwards.
  EXPECT_EQ(AddContactLocation(GS("a"), "c1", "LctCity=Stolen&", other), "");
  EXPECT_EQ(Column(GetContactLocations(GS("a"), "c3", ""), "lctcity"), (std::set<std::string>{"Rome"}));
  EXPECT_EQ(Column(GetContactLocations(GS("a"), "c1", ""), "lctcity"),
            (std::set<std::string>{"Trondheim", "Bergen"}));

  // Rights: reading session writes only to its owner's contacts.
  EXPECT_EQ(AddContactLocation(GS("r"), "c3", "LctCity=X&", ""), "");
  EXPECT_EQ(s.LastError, 3);
  EXPECT_FALSE(AddContactLocation(GS("r"), "c4", "LctCity=Mine&", "").empty()) << "own contact";
  // "other" really is c3's address, so only the missing right can be the reason for the refusal.
  EXPECT_FALSE(DeleteContactLocation(GS("r"), "c3", other));
  EXPECT_EQ(s.LastError, 3);
  EXPECT_FALSE(DeleteContactLocation(GS("a"), "", ""));
  EXPECT_EQ(s.LastError, 5);
  // Another group's contact: its addresses are neither read nor written.
  EXPECT_EQ(GetContactLocations(GS("a"), "c7", ""), "");
  EXPECT_EQ(AddContactLocation(GS("a"), "c7", "LctCity=X&", ""), "");

  EXPECT_TRUE(DeleteContactLocation(GS("a"), "c1", work));
  EXPECT_EQ(Column(GetContactLocations(GS("a"), "c1", ""), "lctcity"), (std::set<std::string>{"Trondheim"}));
  // True says that the deletion ran, not that a row was removed, so the caller cannot use it to
  // learn whether the address existed.
  EXPECT_TRUE(DeleteContactLocation(GS("a"), "c1", other)) << "names a row of another contact: deletes nothing";
  EXPECT_EQ(Column(GetContactLocations(GS("a"), "c3", ""), "lctcity"), (std::set<std::string>{"Rome"}));
  // An empty address id names no single row and clears what the contact has left, here Trondheim.
  EXPECT_TRUE(GroupwareAPI().DeleteContactLocation(GS("a"), "c1", ""));
  EXPECT_TRUE(Rows(GetContactLocations(GS("a"), "c1", "")).empty());
}

TEST_P(GWContactsTest, FolderAddressDeleteKeepsOtherFolders) {
  TGWSessionObject& s = *FSession.Get();
  ASSERT_FALSE(AddContactLocation(GS("a"), "c1", "LctCity=A&", "").empty());
  ASSERT_FALSE(AddContactLocation(GS("a"), "c3", "LctCity=B&", "").empty());
  // c6 lies in "Elsewhere" but can be given an address through a session on "Contacts": address
  // writes look at the contact's group, not its folder.
  ASSERT_FALSE(AddContactLocation(GS("a"), "c6", "LctCity=C&", "").empty());
  // Smith matches both c1 and c3, and the id narrows it to c1, so only address A goes.
  EXPECT_TRUE(DeleteFolderContactLocations(s, "g1", "Contacts", "ItmSurname = 'Smith' And ITM_ID = 'c1'"));
  EXPECT_EQ(Values("SELECT LctCity FROM GW_ContactLocations ORDER BY LctCity"),
            (std::vector<std::string>{"B", "C"}));
  // An empty condition takes in the whole folder. B goes with c3, while C stays because c6 is in
  // another folder.
  EXPECT_TRUE(DeleteFolderContactLocations(s, "g1", "Contacts", ""));
  EXPECT_EQ(Values("SELECT LctCity FROM GW_ContactLocations"), (std::vector<std::string>{"C"}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, GWContactsTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         test::kSessionDBKindName);

}  // namespace contacts_test
}  // namespace gs
