// Tag name lists read from outside bytes. The input up to the first NUL is
// an item's category text, the rest (split at NULs) names to add, delete
// and rename. Read back, every entry is trimmed, non-empty and free of ","
// and the text reads again into the same entries; adding keeps one entry
// per name, deleting and renaming touch at most one entry. The category
// text is then set as the tags of an event or a contact of a small group
// on SQLite: the call succeeds, the item carries one link per non-empty
// entry, each to a tag of the group, and its category column holds the
// same tags (its ends trimmed as the item's write may trim any field).
#include <cstdint>
#include <string>
#include <vector>

#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/StringUnitText.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzGroupwareDefinitions.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/records/CalendarCoreRights.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWTags.h"
#include "groupware/sessions/GWTagsAPI.h"

namespace {

constexpr char kGroup[] = "a0000000000a";

constexpr const char* kDefinitions =
    "<calendar><codes><EVENTCLASSEVENT>E</EVENTCLASSEVENT><EVENTCLASSFILE>F</EVENTCLASSFILE>"
    "<CONTACTCLASSCONTACT>C</CONTACTCLASSCONTACT></codes><schema>"
    "<CREATETABLE>CREATE TABLE GW_Events (EVN_ID VARCHAR(12) NOT NULL PRIMARY KEY, EvnGrp_ID VARCHAR(12), "
    "EvnFolder VARCHAR(255), EvnType VARCHAR(255), Evn_EditCounter INTEGER, EvnModifiedOWN_ID VARCHAR(12), "
    "Evn_Modified INTEGER)</CREATETABLE>"
    "<CREATETABLE>CREATE TABLE GW_ContactItems (ITM_ID VARCHAR(12) NOT NULL PRIMARY KEY, ItmGRP_ID VARCHAR(12), "
    "ItmFolder VARCHAR(255), ItmCategory VARCHAR(255), Itm_EditCounter INTEGER, ItmModifiedOWN_ID VARCHAR(12), "
    "Itm_Modified INTEGER)</CREATETABLE>"
    "<CREATETABLE>CREATE TABLE GW_Tags (TAG_ID VARCHAR(12) NOT NULL PRIMARY KEY, TagGRP_ID VARCHAR(12) NOT NULL, "
    "TagName VARCHAR(255))</CREATETABLE>"
    "<CREATETABLE>CREATE TABLE GW_TagItems (TgiTAG_ID VARCHAR(12) NOT NULL, TgiITM_ID VARCHAR(12) NOT NULL)"
    "</CREATETABLE>"
    "</schema><statements>"
    "<ITEMGROUPFOLDER>SELECT EvnGrp_ID, EvnFolder FROM GW_Events WHERE EVN_ID = %s UNION ALL SELECT ItmGRP_ID, "
    "ItmFolder FROM GW_ContactItems WHERE ITM_ID = %s</ITEMGROUPFOLDER>"
    "<DELETETAGITEMLINKS>DELETE FROM GW_TagItems WHERE TgiITM_ID = %s</DELETETAGITEMLINKS>"
    "<TAGLIST>SELECT TAG_ID, TagGRP_ID, TagName FROM GW_Tags WHERE (TagGRP_ID = %s OR TagGRP_ID = %s)</TAGLIST>"
    "<TAGITEMLINK>INSERT INTO GW_TagItems (TgiTAG_ID, TgiITM_ID) VALUES (%s, %s)</TAGITEMLINK>"
    "</statements></calendar>";

void Exec(const std::string& SQL) { FUZZ_CHECK(gs::ExecGWSQL(SQL, nullptr, "")); }

// The first column of the statement's rows.
std::vector<std::string> Values(const std::string& SQL) {
  std::vector<std::string> out;
  gs::TCDBQuery* q = gs::OpenGWQuery(SQL, nullptr, false);
  for (; q && !q->Eof(); q->Next()) out.push_back(q->FieldUTF8ByIndex(0));
  gs::ReleaseGWQuery(q);
  return out;
}

std::vector<std::string> Entries(const gs::TTagNameList& Names) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < Names.List->Count(); ++i) out.push_back(Names.List->Get(i));
  return out;
}

// Sets Tags on the item and checks what the tables then hold.
void CheckItemTags(const std::string& Item, const std::string& Tags) {
  using namespace gs;
  Exec("DELETE FROM GW_Tags");
  Exec("DELETE FROM GW_TagItems");
  TGWSessionRef s = NewSessionObject();
  FUZZ_CHECK(s);
  s->OwnerID = "a00000000001";
  TGroupSession group;
  group.GroupSessionID = s->SessionID + "-p";
  group.GroupID = kGroup;
  group.GroupType = gtPrimary;
  SetGroupRightsLevel(group.Rights, 2, true);
  s->GroupSessions = {group};
  FUZZ_CHECK(SetItemTags(group.GroupSessionID, Item, Tags, ""));
  TAnsiStringArray names;
  SplitToArray(Tags, ',', names, true);
  size_t named = 0;
  for (const std::string& name : names) named += name.empty() ? 0 : 1;
  FUZZ_CHECK(Values("SELECT TgiTAG_ID FROM GW_TagItems WHERE TgiITM_ID = " + GWSQLLiteral(Item)).size() == named);
  FUZZ_CHECK(Values("SELECT TgiTAG_ID FROM GW_TagItems WHERE TgiTAG_ID NOT IN (SELECT TAG_ID FROM GW_Tags WHERE "
                    "TagGRP_ID = " + GWSQLLiteral(kGroup) + ")")
                 .empty());
  const std::vector<std::string> category =
      Values(Item == "e1" ? "SELECT EvnType FROM GW_Events WHERE EVN_ID = 'e1'"
                          : "SELECT ItmCategory FROM GW_ContactItems WHERE ITM_ID = 'c1'");
  // The category goes through the item's own write, which may trim the
  // value's ends as it does any field's; it names the same tags.
  FUZZ_CHECK(category.size() == 1);
  TAnsiStringArray stored;
  SplitToArray(category[0], ',', stored, true);
  std::vector<std::string> given, kept;
  for (const std::string& name : names) if (!name.empty()) given.push_back(name);
  for (const std::string& name : stored) if (!name.empty()) kept.push_back(name);
  FUZZ_CHECK(kept == given);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace gs;
  fuzz::StartUnits();
  fuzz::LoadGroupwareDefinitions(kDefinitions, fuzz::ScratchFolder() + "gw.db;;;;7;3");
  for (const std::string& create : CalendarDefinitions()->CreateTable) Exec(create);
  Exec(std::string("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder) VALUES ('e1', '") + kGroup + "', '')");
  Exec(std::string("INSERT INTO GW_ContactItems (ITM_ID, ItmGRP_ID, ItmFolder) VALUES ('c1', '") + kGroup +
       "', '')");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  for (size_t from = 0; from <= input.size();) {
    size_t end = input.find('\0', from);
    if (end == std::string::npos) end = input.size();
    parts.push_back(input.substr(from, end - from));
    from = end + 1;
  }

  TTagNameList names(parts[0]);
  for (const std::string& entry : Entries(names)) {
    FUZZ_CHECK(!entry.empty());
    FUZZ_CHECK(entry.find(',') == std::string::npos);
    FUZZ_CHECK(Trim(entry) == entry);
  }
  FUZZ_CHECK(Entries(TTagNameList(names.Text())) == Entries(names));

  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    const int32_t before = names.List->Count();
    switch (i % 3) {
      case 1: {
        names.Add(name);
        const int32_t added = names.List->Count();
        FUZZ_CHECK(added == before || added == before + 1);
        names.Add(name);
        FUZZ_CHECK(names.List->Count() == added);
        break;
      }
      case 2:
        names.Delete(name);
        FUZZ_CHECK(names.List->Count() == before || names.List->Count() == before - 1);
        break;
      default:
        names.Rename(name, parts[i - 1]);
        FUZZ_CHECK(names.List->Count() == before);
        break;
    }
  }
  // The item kind follows the input's length, so both writes are reached.
  CheckItemTags(size % 2 ? "c1" : "e1", parts[0]);
  return 0;
}
