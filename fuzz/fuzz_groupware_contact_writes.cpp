// Contact writes from outside bytes, against the shipped statements on
// SQLite. The input is cut at "\n--\n" into: a field list, a contact id, an
// option string, vCard data and an address field list; the first byte of a
// sixth part picks the group session (all rights or read only) and whether
// the contact is deleted at the end. Whatever comes in, another group's
// contact and its address stay as they were, a read-only session changes
// nothing (the contacts are another owner's), and an id handed back names a
// contact of the session's own group.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzGroupwareDefinitions.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWContactWrites.h"
#include "groupware/sessions/GWContacts.h"
#include "groupware/sessions/GWHelperUnit.h"

namespace {

constexpr char kOwnGroup[] = "a0000000000a";
constexpr char kOtherGroup[] = "b0000000000b";

// The contact rows of a group with their address rows (all rows when
// empty) as one text.
std::string ContactRows(const std::string& Group) {
  const std::string where = Group.empty() ? std::string() : " WHERE ItmGRP_ID = " + gs::GWSQLLiteral(Group);
  const std::string linked =
      Group.empty() ? std::string() : " WHERE LCTITM_ID IN (SELECT ITM_ID FROM GW_ContactItems" + where + ")";
  return gs::GWQueryToText("SELECT * FROM GW_ContactItems" + where + " ORDER BY ITM_ID") +
         gs::GWQueryToText("SELECT * FROM GW_ContactLocations" + linked + " ORDER BY LCT_ID");
}

bool NamesAnotherGroup(const std::string& Result) {
  return gs::fuzz::NamesRowOutside(Result, "GW_ContactItems", "ITM_ID", "ItmGRP_ID", kOwnGroup);
}

}  // namespace

GS_FUZZ_START_SHIPPED_GROUPWARE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  const std::vector<std::string> parts = fuzz::WriteInputParts(data, size, 6);
  if (parts.empty()) return 0;
  const uint8_t control = parts[5].empty() ? 0 : static_cast<uint8_t>(parts[5][0]);
  const bool readOnly = (control & 1) != 0;

  for (const char* table : {"GW_ContactItems", "GW_ContactLocations", "GW_ItemAttributes", "GW_ItemAttributeData",
                            "GW_TagItems"})
    fuzz::ExecOrAbort(std::string("DELETE FROM ") + table);
  fuzz::ExecOrAbort(std::string("INSERT INTO GW_ContactItems (ITM_ID, ItmGRP_ID, ItmFolder, ItmClass, ItmOWN_ID, ItmSurname, "
                   "Itm_EditCounter) VALUES ('c00000000001', '") +
       kOwnGroup + "', 'Contacts', 'C', 'c00000000001', 'Own', 0), ('d00000000001', '" + kOtherGroup +
       "', 'Contacts', 'C', 'b00000000001', 'Other', 0)");
  fuzz::ExecOrAbort("INSERT INTO GW_ContactLocations (LCT_ID, LCTITM_ID, LctCity) VALUES ('l00000000001', 'c00000000001', 'A'), "
       "('l00000000002', 'd00000000001', 'B')");
  const std::string otherBefore = ContactRows(kOtherGroup);
  const std::string allBefore = ContactRows("");

  TGWSessionRef s = NewSessionObject();
  FUZZ_CHECK(s);
  s->OwnerID = "a00000000001";
  s->Email = "ann@example.com";
  TGroupSession folder;
  folder.GroupSessionID = s->SessionID + "-c";
  folder.GroupID = kOwnGroup;
  folder.GroupOwner = s->OwnerID;
  folder.GroupType = gtFolder;
  folder.GroupFolder = "Contacts";
  folder.FolderType = "C";
  folder.Rights.Write = folder.Rights.Modify = folder.Rights.Delete = !readOnly;
  s->GroupSessions = {folder};
  const std::string group = folder.GroupSessionID;
  const std::string& id = parts[1];

  FUZZ_CHECK(!NamesAnotherGroup(AddContactInfo(group, parts[0], id, parts[2])));
  FUZZ_CHECK(!NamesAnotherGroup(AddvCard(group, parts[3], id, parts[2])));
  AddContactLocation(group, id, parts[4], std::string());
  if ((control & 2) != 0) DeleteContactLocation(group, id, std::string());
  if ((control & 4) != 0) DeleteContact(group, id, (control & 8) != 0, parts[2]);

  FUZZ_CHECK(ContactRows(kOtherGroup) == otherBefore);
  if (readOnly) FUZZ_CHECK(ContactRows("") == allBefore);
  GetSessionObject(s->SessionID, true, true);
  return 0;
}
