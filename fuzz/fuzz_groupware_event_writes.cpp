// Event writes from outside bytes, against the shipped statements on
// SQLite. The input is cut at "\n--\n" into: a field list, an event id, a
// recurrence id, an option string and versit text; the first byte of a
// sixth part picks the group session (the own group with all rights,
// another owner's group shared for reading, a files folder of the own
// group). Whatever comes in, an unopened group's event stays as it was, the
// read-only session changes no event of the shared group, and an id handed
// back names an event of the group the call was made in.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzGroupwareDefinitions.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWEventWrite.h"
#include "groupware/sessions/GWHelperUnit.h"

namespace {

constexpr char kOwnGroup[] = "a0000000000a";
constexpr char kOtherGroup[] = "b0000000000b";
constexpr char kSharedGroup[] = "c0000000000c";

// The event rows of a group (all groups when empty) as one text.
std::string EventRows(const std::string& Group) {
  return gs::GWQueryToText("SELECT * FROM GW_Events" +
                           (Group.empty() ? std::string() : " WHERE EvnGrp_ID = " + gs::GWSQLLiteral(Group)) +
                           " ORDER BY EVN_ID");
}

bool NamesAnotherGroup(const std::string& Result, const std::string& Group) {
  return gs::fuzz::NamesRowOutside(Result, "GW_Events", "EVN_ID", "EvnGrp_ID", Group);
}

// The session's own primary group, a files folder of it, or another
// owner's group shared for reading (items of the own primary group count
// as the owner's own, whatever the entry's rights).
gs::TGroupSession Entry(const gs::TGWSessionObject& Session, const char* Suffix, bool Write, bool Files) {
  gs::TGroupSession group;
  group.GroupSessionID = Session.SessionID + "-" + Suffix;
  group.GroupID = Write ? kOwnGroup : kSharedGroup;
  group.GroupOwner = Write ? Session.OwnerID : "c00000000001";
  group.GroupType = Files ? gs::gtFolder : Write ? gs::gtPrimary : gs::gtGroup;
  if (Files) {
    group.GroupFolder = "Files";
    group.FolderType = "F";
  }
  group.Rights.Write = group.Rights.Modify = Write;
  return group;
}

}  // namespace

GS_FUZZ_START_SHIPPED_GROUPWARE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  const std::vector<std::string> parts = fuzz::WriteInputParts(data, size, 6);
  if (parts.empty()) return 0;
  const int pick = parts[5].empty() ? 0 : static_cast<uint8_t>(parts[5][0]) % 3;

  for (const char* table : {"GW_Events", "GW_ItemAttributes", "GW_ItemAttributeData", "GW_Reminders",
                            "GW_EventContacts", "GW_Recurrences", "GW_Exceptions"})
    fuzz::ExecOrAbort(std::string("DELETE FROM ") + table);
  fuzz::ExecOrAbort(std::string("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass, EvnTitle, EvnOWN_ID, EvnUID, "
                   "EvnLocation, Evn_EditCounter) VALUES ('e00000000001', '") +
       kOwnGroup + "', 'Files', 'F', 'Own', 'c00000000001', 'u1', 'a.txt', 0), ('f00000000001', '" + kOtherGroup +
       "', 'Calendar', 'E', 'Other', 'b00000000001', 'u1', 'a.txt', 0), ('c00000000001', '" + kSharedGroup +
       "', 'Calendar', 'E', 'Shared', 'c00000000001', 'u1', 'a.txt', 0)");
  const std::string otherBefore = EventRows(kOtherGroup);
  const std::string sharedBefore = EventRows(kSharedGroup);

  TGWSessionRef s = NewSessionObject();
  FUZZ_CHECK(s);
  s->OwnerID = "a00000000001";
  s->Email = "ann@example.com";
  s->GroupSessions = {Entry(*s.Get(), "w", true, false), Entry(*s.Get(), "r", false, false),
                      Entry(*s.Get(), "f", true, true)};
  const TGroupSession& entry = s->GroupSessions[static_cast<size_t>(pick)];
  const std::string group = entry.GroupSessionID, groupID = entry.GroupID;

  const std::string written = AddEventInfo(group, parts[0], parts[1], parts[2], parts[3], std::string());
  FUZZ_CHECK(!NamesAnotherGroup(written, groupID));
  const std::string imported = AddEventVersit(group, parts[4], parts[1], parts[3]);
  FUZZ_CHECK(!NamesAnotherGroup(imported, groupID));

  FUZZ_CHECK(EventRows(kOtherGroup) == otherBefore);
  if (pick == 1) FUZZ_CHECK(EventRows(kSharedGroup) == sharedBefore);
  GetSessionObject(s->SessionID, true, true);
  return 0;
}
