// Whose rows are whose, and how others' private and confidential rows
// leave: as busy time only, by share type and session kind.
#include "groupware/sessions/GWOwnership.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Components/Lib/StringUnitLists.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/tests/CalendarTestSupport.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"

namespace gs {
namespace ownership_test {

// Eleven columns, each name ending in "&". Row and Busy below write their values in this order, so
// a column added here must be added to both.
constexpr char kHeader[] =
    "EVN_ID&EvnGrp_ID&EvnOWN_ID&EvnShareType&EvnTitle&EvnLocation&EvnNote&EvnStartDate&EvnStartTime&EvnFolder&"
    "Evn_EditCounter&";

// A full row as a query returns it, with encoded values: "Work%2FA" is the folder "Work/A".
std::string Row(const std::string& id, const std::string& group, const std::string& owner, const std::string& share) {
  return id + "&" + group + "&" + owner + "&" + share + "&Board%20meeting&Room%201&secret&2461000&600&Work%2FA&3&";
}
// The same row as others may see it: owner, title, location and note are empty, while the ids,
// share type, times, folder and edit counter stay.
std::string Busy(const std::string& id, const std::string& group, const std::string& share) {
  return id + "&" + group + "&&" + share + "&&&&2461000&600&Work%2FA&3&";
}

// The tests name the open groups by position, so their order in SetUp matters: 0 is the primary
// group, 1 an event folder, 2 a contact folder, 3 a group opened by ticket and 4 one with admin
// rights. Groups 1, 2 and 4 share the group id "g1".
class GWOwnershipTest : public ::testing::Test, public test::CalendarFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    FSession = Make();
    TGWSessionObject& s = *FSession.Get();
    s.OwnerID = "o1";
    AddGroup(s, "p", "g0").GroupType = gtPrimary;
    AddGroup(s, "e", "g1").FolderType = "E";
    AddGroup(s, "c", "g1").FolderType = "C";
    // The ticket lists two items separated by "|". For "t1/file.txt" the part before the slash is
    // the item id, so rows "x1" and "t1" match and "t2" does not.
    AddGroup(s, "t", "g2").TicketID = "x1 | t1/file.txt";
    AddGroup(s, "a", "g1").Rights.Admin = true;
    std::string header = kHeader;
    ParseResultHeader(header, FIndex, true);
  }
  TGWSessionRef FSession;
  THeaderIndexList FIndex;
};

TEST_F(GWOwnershipTest, OwnRowsAndTicketRows) {
  TGWSessionObject& s = *FSession.Get();
  EXPECT_TRUE(IsOwnItemRow(s, 1, Row("e1", "g1", "o1", "P"), FIndex)) << "own item in another group";
  // In the primary group the group id alone makes a row the session's own, whoever its owner
  // column names.
  EXPECT_TRUE(IsOwnItemRow(s, 1, Row("e1", "g0", "o2", "P"), FIndex)) << "another's item in the primary group";
  EXPECT_FALSE(IsOwnItemRow(s, 1, Row("e1", "g1", "o2", "P"), FIndex));
  EXPECT_FALSE(IsOwnItemRow(s, 1, Row("e1", "", "", "P"), FIndex)) << "empty ids match nothing";
  // The records reach the same test through the served API.
  EXPECT_TRUE(GroupwareAPI().IsItemOfSessionOwner(&s, 1, Row("e1", "g0", "o2", "P"), FIndex));
  EXPECT_FALSE(GroupwareAPI().IsItemOfSessionOwner(&s, 1, Row("e1", "g1", "o2", "P"), FIndex));

  // Contact folders read the "ITM" columns.
  THeaderIndexList contacts;
  std::string header = "ITM_ID&ITMGRP_ID&ITMOWN_ID&";
  ParseResultHeader(header, contacts, true);
  EXPECT_EQ(ItemColumnPrefix(s, 2), "ITM");
  EXPECT_EQ(ItemColumnPrefix(s, 1), "EVN");
  EXPECT_TRUE(IsOwnItemRow(s, 2, "c1&g1&o1&", contacts));
  // The same row read as an event has no EVNOWN_ID or EVNGRP_ID column to find, and a missing
  // column must not count as a match.
  EXPECT_FALSE(IsOwnItemRow(s, 1, "c1&g1&o1&", contacts)) << "an event folder looks at EVNOWN_ID";

  EXPECT_TRUE(IsTicketItemRow(s, 3, Row("t1", "g2", "o2", "P"), FIndex));
  EXPECT_TRUE(IsTicketItemRow(s, 3, Row("x1", "g2", "o2", "P"), FIndex));
  EXPECT_FALSE(IsTicketItemRow(s, 3, Row("t2", "g2", "o2", "P"), FIndex));
  EXPECT_FALSE(IsTicketItemRow(s, 1, Row("t1", "g1", "o2", "P"), FIndex)) << "no ticket on that group session";

  // Left to the end because it changes the shared session. An anonymous session owns nothing, even
  // where the owner or the primary group would match.
  s.Anonymous = true;
  EXPECT_FALSE(IsOwnItemRow(s, 1, Row("e1", "g1", "o1", "P"), FIndex));
  EXPECT_FALSE(IsOwnItemRow(s, 1, Row("e1", "g0", "o1", "P"), FIndex));
}

TEST_F(GWOwnershipTest, BusyRowsKeepTimesAndDropTexts) {
  const std::string busy = BuildBusyRow(Row("e1", "g1", "o2", "P"), FIndex);
  EXPECT_EQ(busy, Busy("e1", "g1", "P"));
  // GetResultField decodes the value, which shows that the folder was carried over in its encoded
  // form and not encoded twice.
  EXPECT_EQ(GetResultField(busy, "EvnFolder", FIndex), "Work/A");
  EXPECT_EQ(GetResultField(busy, "Evn_EditCounter", FIndex), "3");
  // One value in, eleven separators out: the missing columns are filled with empty ones, so a
  // reader going by column position still finds each.
  EXPECT_EQ(BuildBusyRow("e1&", FIndex), "e1&&&&&&&&&&&") << "a short row still has every column";
}

TEST_F(GWOwnershipTest, MaskingBySessionKindAndShareType) {
  // MasksOthers says whether this viewer gets private rows as busy time. Owners, admins and
  // holders of a ticket for the item see them in full; an anonymous session does not, even with a
  // matching owner id.
  const struct {
    const char* Kind;
    size_t GroupIndex;
    const char* Owner;
    const char* Item;
    bool Anonymous;
    bool MasksOthers;
  } kinds[] = {
      {"owner", 1, "o1", "e1", false, false},
      {"colleague", 1, "o2", "e1", false, true},
      {"admin", 4, "o2", "e1", false, false},
      {"anonymous", 1, "o1", "e1", true, true},
      {"ticket", 3, "o2", "t1", false, false},
      {"ticket for another item", 3, "o2", "t9", false, true},
  };
  // Besides the public, private and confidential codes, the loop tries an unknown code "Z" and an
  // empty one. Neither is masked.
  for (const auto& kind : kinds)
    for (const char* share : {"U", "P", "C", "Z", ""}) {
      SCOPED_TRACE(std::string(kind.Kind) + " " + share);
      TGWSessionObject& s = *FSession.Get();
      // Set on every pass because all kinds share one session, and the anonymous case would
      // otherwise carry over into the ticket cases.
      s.Anonymous = kind.Anonymous;
      const std::string group = s.GroupSessions[kind.GroupIndex].GroupID;
      const std::string row = Row(kind.Item, group, kind.Owner, share);
      TAnsiStringList lines;
      lines.Add(kHeader);
      lines.Add(row);
      // A public row of a third owner follows the tested one, so masking that row must not spill
      // over to the next.
      lines.Add(Row("u1", group, "o3", "U"));
      MaskPrivateRows(s, kind.GroupIndex, lines);
      const bool masked = kind.MasksOthers && (std::string(share) == "P" || std::string(share) == "C");
      EXPECT_EQ(lines.Get(1), masked ? Busy(kind.Item, group, share) : row);
      EXPECT_EQ(lines.Get(2), Row("u1", group, "o3", "U")) << "public rows stay";
      EXPECT_EQ(lines.Get(0), kHeader);
    }
}

TEST_F(GWOwnershipTest, ShareTypesAreTheConfiguredCodes) {
  // The trailing slash is needed because the file names below are appended directly to this text.
  const std::string folder = tmp / "calendar/";
  std::filesystem::create_directories(folder);
  std::string definitions = Read((test::RecordsSourceFolder() / kCalendarXMLFile).string());
  const std::string shipped = "<EVENTPRIVATE>P</EVENTPRIVATE>";
  // Only the private code in a copy of the shipped definitions changes, so any difference in
  // masking comes from that one value.
  definitions.replace(definitions.find(shipped), shipped.size(), "<EVENTPRIVATE>X</EVENTPRIVATE>");
  Write(folder + kCalendarXMLFile, definitions);
  LoadCalendarDefinitions(folder + kCalendarXMLFile, folder + "none.xml");
  // Stops the test here if the changed file was not loaded, since the checks below would then say
  // nothing about configured codes.
  ASSERT_EQ(CalendarDefinition("EVENTPRIVATE"), "X");
  TAnsiStringList lines;
  lines.Add(kHeader);
  lines.Add(Row("e1", "g1", "o2", "X"));
  lines.Add(Row("e2", "g1", "o2", "P"));
  MaskPrivateRows(*FSession.Get(), 1, lines);
  EXPECT_EQ(lines.Get(1), Busy("e1", "g1", "X"));
  EXPECT_EQ(lines.Get(2), Row("e2", "g1", "o2", "P")) << "\"P\" is no longer the private code";
}

}  // namespace ownership_test
}  // namespace gs
