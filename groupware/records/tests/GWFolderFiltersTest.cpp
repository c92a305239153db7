// Folder item filters: the exact WHERE texts, and each of them run on every
// database kind against a fixture of items, so that a text a database
// refuses (empty parentheses of a virtual folder without members) fails.
#include <gtest/gtest.h>

#include <algorithm>

#include "groupware/records/GWFolderFilters.h"
#include "groupware/records/tests/FolderTablesFixture.h"

namespace gs {
namespace {

// Builds a table of items and a session whose group entries differ in rights, then checks what
// AddFolderFilter makes of a WHERE text for each entry. A case names its entry by position, so its
// Index depends on the order of the add calls in SetUp, and its expected ids are those of the rows
// inserted there. The test compares the return value and the rewritten text, then passes that text
// to Select, which runs it and returns the sorted ids.
constexpr const char* kItemsGroup = "0123456789ab";
constexpr const char* kItemsOwner = "0000000000a1";
constexpr const char* kItemsOther = "0000000000b2";

class GWFolderFiltersTest : public test::FolderTablesFixture {
protected:
  void SetUp() override {
    FolderTablesFixture::SetUp();
    // A fatal failure or skip in the base SetUp ends only that function, so without this check the
    // inserts below would run with no usable database.
    if (HasFatalFailure() || IsSkipped()) return;
    struct TEvent {
      const char *ID, *Folder, *Share, *Owner;
      int Flags;
    };
    // Rows come in near pairs that one condition separates: e3 and e4 differ only in flag 4, e8
    // and e11 only in owner. e6 has no folder, so just the filters of a default event folder, here
    // Calendar, pick it up by its class.
    const TEvent events[] = {{"e1", "Projects", "U", kItemsOwner, 0}, {"e2", "Projects", "U", kItemsOther, 0},
                             {"e3", "Projects", "P", kItemsOther, 0}, {"e4", "Projects", "P", kItemsOther, 4},
                             {"e5", "Projects", "C", kItemsOther, 0}, {"e6", "", "U", kItemsOwner, 0},
                             {"e7", "Calendar", "U", kItemsOther, 0}, {"e8", "Calendar2", "U", kItemsOwner, 0},
                             {"e9", "Work\\O'Brien", "U", kItemsOther, 0}, {"e11", "Calendar2", "U", kItemsOther, 0}};
    for (const TEvent& e : events)
      Exec("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass, EvnShareType, EvnOWN_ID, EvnFlags, "
           "EvnStartDate) VALUES (" + GWSQLLiteral(e.ID) + ", " + GWSQLLiteral(kItemsGroup) + ", " +
           GWSQLLiteral(e.Folder) + ", 'E', " + GWSQLLiteral(e.Share) + ", " + GWSQLLiteral(e.Owner) + ", " +
           std::to_string(e.Flags) + ", 1)");
    struct TContact {
      const char *ID, *Folder, *Class, *Share, *Owner;
    };
    // c2 has no folder and class L, so it reaches Contacts through the class list. c3 and c4 are
    // both private, but c4 belongs to the session owner and stays visible.
    const TContact contacts[] = {{"c1", "Contacts", "C", "U", kItemsOther},
                                 {"c2", "", "L", "U", kItemsOther},
                                 {"c3", "Contacts", "C", "P", kItemsOther},
                                 {"c4", "", "C", "P", kItemsOwner}};
    for (const TContact& c : contacts)
      Exec("INSERT INTO GW_ContactItems (ITM_ID, ItmGRP_ID, ItmFolder, ItmClass, ItmShareType, ItmOWN_ID) VALUES (" +
           GWSQLLiteral(c.ID) + ", " + GWSQLLiteral(kItemsGroup) + ", " + GWSQLLiteral(c.Folder) + ", " +
           GWSQLLiteral(c.Class) + ", " + GWSQLLiteral(c.Share) + ", " + GWSQLLiteral(c.Owner) + ")");

    session.OwnerID = kItemsOwner;
    // Appends one entry, so the call order fixes the indexes noted on the right; a new entry
    // belongs at the end, or the cases and the fixed indexes 7 and 8 below shift.
    auto add = [&](TGroupType type, const std::string& folder, const std::string& folderType, int32_t level) {
      TGroupSession g;
      g.GroupType = type;
      g.GroupID = kItemsGroup;
      g.GroupFolder = folder;
      g.FolderType = folderType;
      SetGroupRightsLevel(g.Rights, level, false);
      session.GroupSessions.push_back(g);
    };
    constexpr int32_t kReader = 0, kNoRights = 9, kAdmin = 2;
    add(gtPrimary, "", "", kAdmin);                   // 0
    add(gtFolder, "Projects", "E", kReader);          // 1
    add(gtFolder, "Calendar", "E", kNoRights);        // 2
    add(gtFolder, "Calendar2", "E", kNoRights);       // 3
    // Same folder as entry 2 with other rights: entry 2 selects e6 alone, this one e6 and e7.
    add(gtFolder, "Calendar", "E", kAdmin);           // 4
    add(gtFolder, "Contacts", "C", kReader);          // 5
    add(gtFolder, "Work\\O'Brien", "E", kAdmin);      // 6
    add(gtFolder, "", "", kReader);                   // 7: virtual
    session.GroupSessions[7].VirtualFolder = true;
    // Of the three members only m1 may show up in the filter: m2 has a well-formed group id but no
    // session is served for it, and the group id of m3 is not an id at all.
    session.GroupSessions[7].Folders = {{"Projects", kItemsGroup, "m1"},
                                        {"Projects", "aaaaaaaaaaaa", "m2"},
                                        {"Projects", "x' OR '1'='1", "m3"}};
    add(gtFolder, "", "", kReader);                   // 8: virtual, nothing resolves
    session.GroupSessions[8].VirtualFolder = true;
    session.GroupSessions[8].Folders = {{"Projects", kItemsGroup, "m9"}};
    api.ServeGroupSession("m1", &session, 1);
    // m3 is served on purpose, so its absence from the filter comes from the check of its group id
    // and not from a lookup that found nothing.
    api.ServeGroupSession("m3", &session, 1);
  }

  // The ids a WHERE text selects; "<refused>" when the database refuses it.
  std::vector<std::string> Select(bool isEvent, const std::string& where) {
    // The subquery offers the group id a second time as TAGGRP_ID, because the filter of a virtual
    // folder names that column; MariaDB also demands the alias t.
    const std::string sql =
        isEvent ? "SELECT EVN_ID FROM (SELECT e.*, EvnGrp_ID AS TAGGRP_ID FROM GW_Events e) t WHERE " + where
                : "SELECT ITM_ID FROM GW_ContactItems WHERE " + where;
    const std::string text = GWQueryToText(sql);
    // A query that matches no row still has to yield some text here, otherwise the virtual folder
    // without members would read as refused instead of as an empty list.
    if (text.empty()) return {"<refused>"};
    std::vector<std::string> ids = Column(text, isEvent ? "EVN_ID" : "ITM_ID");
    // The query has no ORDER BY, so the ids are sorted as strings, which puts e11 before e2;
    // expected lists must be written in that order.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  TGWSessionObject session;
};

constexpr const char* kDialectText = "*";

struct TFilterCase {
  const char* Name;
  size_t Index;
  bool IsEvent;
  int32_t Flags;
  const char* Where;
  bool Result;
  std::string Text;  // kDialectText: depends on the dialect
  std::vector<std::string> IDs;
};

TEST_P(GWFolderFiltersTest, WhereTextsAndTheRowsTheySelect) {
  const std::string reader =
      "((EvnFolder='Projects') And ((EvnShareType <> 'P' And EvnShareType <> 'C') Or (EVNOWN_ID = '0000000000a1')))";
  const std::string contacts =
      "((ItmFolder='Contacts' Or (ItmFolder = '' And ItmClass In ('C', 'L'))) And ((ItmShareType <> 'P' And "
      "ItmShareType <> 'C') Or (ITMOWN_ID = '0000000000a1')))";
  const std::string member =
      "(EVNGRP_ID = '0123456789ab' And ((EvnFolder='Projects') And ((EvnShareType <> 'P' And EvnShareType <> 'C') "
      "Or (EVNOWN_ID = '0000000000a1'))) And TAGGRP_ID = '0123456789ab')";
  // With flag 8, e3 joins e1 and e2 because 0 & 4 is 0; e4 stays out because 4 & 4 is 4, and e5
  // because its share type is C, not P. A virtual folder starts from (1=0), which selects nothing,
  // so the text stays valid SQL when no member follows.
  const TFilterCase cases[] = {
      {"reader with FolderRead", 1, true, 0, "EvnStartDate > 0", true, reader + " And (EvnStartDate > 0)",
       {"e1", "e2"}},
      {"others' private events unless hidden", 1, true, 8, "", true,
       "((EvnFolder='Projects') And ((EvnShareType <> 'P' And EvnShareType <> 'C') Or (EVNOWN_ID = '0000000000a1') "
       "Or ( EvnShareType = 'P' And  Not ((EvnFlags & 4) > 0) )))",
       {"e1", "e2", "e3"}},
      {"reader without FolderRead: own items only", 3, true, 0, "", true,
       "((EvnFolder='Calendar2') And ((EVNOWN_ID = '0000000000a1')))", {"e8"}},
      {"a default folder also holds items without a folder", 2, true, 0, "", true,
       "((EvnFolder='Calendar' Or (EvnFolder = '' And EvnClass = 'E')) And ((EVNOWN_ID = '0000000000a1')))", {"e6"}},
      {"administering account: the folder alone", 4, true, 0, "", true,
       "(EvnFolder='Calendar' Or (EvnFolder = '' And EvnClass = 'E'))", {"e6", "e7"}},
      {"flag 1: the folder alone", 3, true, 1, "", true, "(EvnFolder='Calendar2')", {"e11", "e8"}},
      {"contacts", 5, false, 0, "", true, contacts, {"c1", "c2", "c4"}},
      {"flag 8 changes nothing for contacts", 5, false, 8, "", true, contacts, {"c1", "c2", "c4"}},
      {"quote and back slash in a folder id", 6, true, 0, "", true, kDialectText, {"e9"}},
      {"virtual folder: resolved members with their tag group", 7, true, 2, "", true,
       "(1=0) Or ((" + member + "))", {"e1", "e2"}},
      {"virtual folder without a resolvable member", 8, true, 0, "EvnStartDate > 0", true,
       "(1=0) Or ((1=0) And (EvnStartDate > 0))", {}},
      {"not a folder session: Where parenthesised", 0, true, 0, "EvnStartDate > 0", false, "(EvnStartDate > 0)",
       {"e1", "e11", "e2", "e3", "e4", "e5", "e6", "e7", "e8", "e9"}},
      {"not a folder session: empty Where stays empty", 0, true, 0, "", false, "", {}},
  };
  for (const TFilterCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string where = c.Where;
    EXPECT_EQ(AddFolderFilter(&session, c.Index, c.IsEvent, where, c.Flags), c.Result);
    if (c.Text != kDialectText) {
      EXPECT_EQ(where, c.Text);
    }
    // An empty text would leave a bare WHERE, which is no valid SQL, so the ids of such a case are
    // not compared.
    if (!where.empty()) {
      EXPECT_EQ(Select(c.IsEvent, where), c.IDs) << where;
    }
  }
  // A member whose group id has not the id form is never resolved or written.
  for (const std::string& call : api.CallsOf("GetGroupSession")) EXPECT_NE(call, "m3");
}

INSTANTIATE_TEST_SUITE_P(Kinds, GWFolderFiltersTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         [](const ::testing::TestParamInfo<TDBKindSetup>& info) { return info.param.Name; });

}  // namespace
}  // namespace gs
