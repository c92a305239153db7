// Moving and deleting events with outside id lists, conditions and option
// strings, against the shipped groupware schema on SQLite. The input is cut
// at "\n--\n" into: an item id (empty: none), an id list (";"-separated), a
// condition, an option string and a target folder; the first byte of the
// last part holds the flags. Two files items carry attachment files under
// the attachment root; no file may appear outside that root, and no event
// of the other group may change.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/StructureUnit.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreRights.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GWAttachmentStore.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "groupware/sessions/GWGroups.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWItemMoves.h"
#include "groupware/sessions/GWOpenFolder.h"

namespace {

constexpr char kOwn[] = "a0000000000a";
constexpr char kOther[] = "b0000000000b";
// Used both as the session's owner and as the owner of the own group's events, so that the two
// agree.
constexpr char kOwner[] = "a00000000001";

// Ends in a slash so that it works as a prefix: "att/x" lies under it, "attx" does not.
std::string Root() { return gs::fuzz::ScratchFolder() + "att/"; }

// Walks the whole scratch folder and not just the attachment root, since a file written beside the
// root is what the final check looks for. Only regular files count, and an error ends the walk
// without throwing.
std::set<std::string> Files() {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(gs::fuzz::ScratchFolder(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) out.insert(it->path().string());
  return out;
}

void Exec(const std::string& SQL) { FUZZ_CHECK(gs::ExecGWSQL(SQL, nullptr, "")); }

// Empty pieces are kept: "a;;b" gives "a", "" and "b", and "a;" gives "a" and "". The loop runs
// while from is at most the size, which yields the piece after a final ";", and then from passes
// the size and ends it. Empty text gives one empty string, not an empty list.
std::vector<std::string> Split(const std::string& Text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from <= Text.size()) {
    size_t end = Text.find(';', from);
    if (end == std::string::npos) end = Text.size();
    out.push_back(Text.substr(from, end - from));
    from = end + 1;
  }
  return out;
}

// Rows are joined to one text each and read in EVN_ID order, so two snapshots can be compared
// directly. The comparison covers the id, folder and title of the other group's events.
std::vector<std::string> OtherGroupRows() {
  std::vector<std::string> rows;
  gs::TCDBQuery* q = gs::OpenGWQuery(std::string("SELECT EVN_ID, EvnFolder, EvnTitle FROM GW_Events WHERE EvnGrp_ID = '") +
                                         kOther + "' ORDER BY EVN_ID",
                                     nullptr, false);
  for (; q && !q->Eof(); q->Next())
    rows.push_back(q->FieldUTF8ByIndex(0) + "|" + q->FieldUTF8ByIndex(1) + "|" + q->FieldUTF8ByIndex(2));
  gs::ReleaseGWQuery(q);
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace gs;
  fuzz::StartUnits();
  // Log lines (refused conditions) go to a folder of their own.
  MailServer().Set(TMailServer::LogPath, fuzz::ScratchFolder() + "logs/");
  // The settings from here on must be in place before they are published and the calendar core is
  // started. The definitions follow, and the tables last, because the CREATE TABLE texts come from
  // the loaded definitions.
  MailServer().Set(TMailServer::GroupwareDBConnection, fuzz::ScratchFolder() + "gw.db;;;;7;3");
  MailServer().Set(TMailServer::GroupwareUseTrash, true);
  PublishMailServerSettings();
  PublishGroupwareRecordsSettings(MailServer());
  ResetCalendarCore();
  InitCalendarCore();
  LoadCalendarDefinitions(std::string(fuzz::kSourceDir) + "/groupware/records/calendar.xml",
                          fuzz::ScratchFolder() + "none.xml");
  for (const std::string& create : CalendarDefinitions()->CreateTable) Exec(create);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts = fuzz::CutAtMarks(text, 6);
  // Short input is filled up with empty parts, so the fixed indexes below are valid.
  parts.resize(6);
  // Bits 1 and 2 go to MoveItems, 4 to both deletions, 8 to DeleteFolderEvents alone, and 16 makes
  // the calendar the source of the move instead of Files. The character '5' (0x35) sets 1, 4 and
  // 16.
  const uint8_t flags = parts[5].empty() ? 0 : static_cast<uint8_t>(parts[5][0]);

  // Tables and attachment files outlast an input, so both are reset here. Otherwise a result would
  // depend on the inputs run before it.
  for (const char* table : {"GW_Events", "GW_Folders", "GW_Exceptions", "GW_Reminders"})
    Exec(std::string("DELETE FROM ") + table);
  std::error_code ec;
  // The error_code form lets the first run pass when there is no such folder yet. The folder is
  // made again at once, as the session entry below points to it.
  std::filesystem::remove_all(Root(), ec);
  std::filesystem::create_directories(Root());
  // There are two folders of each type, so from either source a target folder can match the type
  // or differ from it.
  for (const auto& [folder, type] : {std::pair<const char*, const char*>{"Calendar", "E"}, {"Other", "E"},
                                     {"Files", "F"}, {"Files2", "F"}})
    Exec(std::string("INSERT INTO GW_Folders (FDR_ID, FDRGRP_ID, FDR_PARENT, FdrType, FdrParam, Fdr_Default, FdrGAL) "
                     "VALUES ('") + folder + "', '" + kOwn + "', '', '" + type + "', '', 0, 0)");
  struct TRow {
    const char *ID, *Folder, *Class, *Title;
  };
  // Title and location hold the same text, which for the two files items is a file name. One
  // calendar row has class O, so the Calendar folder holds more than one class.
  for (const TRow& r : {TRow{"e00000000001", "Calendar", "E", "one"}, TRow{"e00000000002", "Calendar", "O", "two"},
                        TRow{"f00000000001", "Files", "F", "a.txt"}, TRow{"f00000000002", "Files2", "F", "b.txt"}})
    Exec(std::string("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass, EvnTitle, EvnLocation, "
                     "EvnOWN_ID) VALUES ('") +
         r.ID + "', '" + kOwn + "', '" + r.Folder + "', '" + r.Class + "', '" + r.Title + "', '" + r.Title + "', '" +
         kOwner + "')");
  // The only row of the other group. An id list or condition that reaches past the own group would
  // show up as a change to it.
  Exec(std::string("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass, EvnTitle) VALUES ('"
                   "o00000000001', '") + kOther + "', 'Calendar', 'E', 'theirs')");
  const std::vector<std::string> otherBefore = OtherGroupRows();

  TGWSessionRef s = NewSessionObject();
  FUZZ_CHECK(s);
  s->OwnerID = kOwner;
  s->Email = "ann@example.com";
  s->Flags = kGWSessionSyncFlag;
  TGroupSession own;
  own.GroupSessionID = s->SessionID + "-p";
  own.GroupID = kOwn;
  own.GroupType = gtPrimary;
  // Attachments are stored under this path, and the entries opened below are used with the same
  // root.
  own.GroupAttachmentPath = Root();
  SetGroupRightsLevel(own.Rights, 2, true);
  s->GroupSessions = {own};
  // OpenFolder returns session ids, which the later calls take in place of folder names. Without
  // both of them the run would test nothing, so an empty one fails the check.
  const std::string files = OpenFolder(own.GroupSessionID, "Files", false);
  const std::string calendar = OpenFolder(own.GroupSessionID, "Calendar", false);
  FUZZ_CHECK(!files.empty() && !calendar.empty());
  for (const TGroupSession& g : s->GroupSessions)
    if (g.GroupSessionID == files) {
      // The id is cleared on a copy, so the session's own entry keeps the id by which the calls
      // below name it.
      TGroupSession copy = g;
      copy.GroupSessionID.clear();
      std::string body = "data";
      StoreAttachment(copy, kOwn, "f00000000001", "AttName=a.txt&AttType=F&", body, false);
    }
  // Taken after the attachment is stored, so that the stored file counts as known and only files
  // appearing during the moves and deletions are judged.
  const std::set<std::string> before = Files();

  // Split would turn empty text into a list with one empty id. The test keeps "no ids" as an empty
  // list.
  const std::vector<std::string> ids = parts[1].empty() ? std::vector<std::string>() : Split(parts[1]);
  // The item id, the list and the condition are all passed, whichever of them are empty, so the
  // input decides how the items are picked.
  MoveItems((flags & 16) ? calendar : files, parts[0], parts[4], parts[3], (flags & 1) != 0, ids, parts[2],
            (flags & 2) != 0);
  // Works on what the move has left in the calendar, with the same ids, condition and option
  // string.
  DeleteFolderEvents(calendar, "Calendar", ids, (flags & 4) != 0, parts[3], parts[2], (flags & 8) != 0);
  // Runs last, so the id may name an event that the steps above have already moved or deleted. A
  // missing item is therefore an ordinary case here.
  DeleteEvent(calendar, parts[0], (flags & 4) != 0, parts[3]);

  // New files may lie in three places: under the attachment root, in the log folder, or beside the
  // database with its name as prefix, which admits SQLite's own side files such as gw.db-journal.
  // Only names are compared, so removed files and changed contents do not matter.
  for (const std::string& file : Files())
    if (!before.count(file))
      FUZZ_CHECK(file.rfind(Root(), 0) == 0 || file.rfind(fuzz::ScratchFolder() + "gw.db", 0) == 0 ||
                 file.rfind(fuzz::ScratchFolder() + "logs/", 0) == 0);
  FUZZ_CHECK(OtherGroupRows() == otherBefore);
  GetSessionObject(s->SessionID, true, true);
  return 0;
}
