// Folder paths and new folder names from outside bytes, against a small
// group on SQLite: the owner's own group (a calendar, a contacts folder and
// a files folder mirroring a directory) and a group of another owner that
// grants reading. The input is cut at "\n--\n" into: a path to open, a
// folder to add with its type and field list, and a folder to delete; the
// first byte of the last part holds the flags. Nothing may be opened in the
// other group with more than reading, and no directory may appear outside
// the mirrored one.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "db/StructureUnit.h"
#include "fuzz/FuzzGroupwareDefinitions.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreRights.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "groupware/sessions/GWFolderList.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWOpenFolder.h"
#include "mime/MimeUnitText.h"

namespace {

// Both ids are 12 characters, the width of FDRGRP_ID. The session gets full rights in the first
// group and the lowest level in the second.
constexpr char kOwn[] = "a0000000000a";
constexpr char kOther[] = "b0000000000b";

// The schema and statements are cut down to the folder tables. FOLDERLIST fills FrtEmail with ''
// and FrtRight with 0, so its rows have the same columns as those of FOLDERLISTRIGHT, where a LEFT
// JOIN keeps folders that have no rights row. Each %s takes a literal in the order written, group
// id first.
constexpr const char* kDefinitions =
    "<calendar><schema>"
    "<CREATETABLE>CREATE TABLE GW_Folders (FDR_ID VARCHAR(255) NOT NULL, FDRGRP_ID VARCHAR(12) NOT NULL, "
    "FDR_PARENT VARCHAR(255), Fdr_Created INTEGER, FdrType VARCHAR(31), FdrParam VARCHAR(2000), "
    "FdrDesc VARCHAR(255), Fdr_Default INTEGER, FdrGAL INTEGER, FdrHAB INTEGER, PRIMARY KEY (FDRGRP_ID, FDR_ID))"
    "</CREATETABLE>"
    "<CREATETABLE>CREATE TABLE GW_FolderRights (FRTGRP_ID VARCHAR(12) NOT NULL, FRTFDR_ID VARCHAR(255) NOT NULL, "
    "FrtEmail VARCHAR(255) NOT NULL, FrtRight INTEGER)</CREATETABLE>"
    "</schema><statements>"
    "<FOLDERLIST>SELECT FDR_ID, FDRGRP_ID, FDR_PARENT, FdrType, Fdr_Default, FdrParam, FdrGAL, FdrHAB, FDR_ID AS "
    "FdrDisplay, '' AS FrtEmail, 0 AS FrtRight FROM GW_Folders WHERE FDRGRP_ID = %s ORDER BY FDR_ID</FOLDERLIST>"
    "<FOLDERLISTRIGHT>SELECT FDR_ID, FDRGRP_ID, FDR_PARENT, FdrType, Fdr_Default, FdrParam, FdrGAL, FdrHAB, FDR_ID "
    "AS FdrDisplay, FrtEmail, FrtRight FROM GW_Folders LEFT JOIN GW_FolderRights ON FRTGRP_ID = FDRGRP_ID AND "
    "FRTFDR_ID = FDR_ID WHERE FDRGRP_ID = %s ORDER BY FDR_ID</FOLDERLISTRIGHT>"
    "<FOLDEREXISTS>SELECT FDR_ID FROM GW_Folders WHERE FDRGRP_ID = %s AND FDR_ID = %s</FOLDEREXISTS>"
    "<FOLDERPARENTLIST>SELECT FDR_ID FROM GW_Folders WHERE FDRGRP_ID = %s AND FDR_PARENT = %s</FOLDERPARENTLIST>"
    "<FOLDERDELETE>DELETE FROM GW_Folders WHERE FDRGRP_ID = %s AND FDR_ID = %s</FOLDERDELETE>"
    "<FOLDERRIGHTSDELETE>DELETE FROM GW_FolderRights WHERE FRTGRP_ID = %s AND FRTFDR_ID = %s</FOLDERRIGHTSDELETE>"
    "<FOLDERRIGHTACCESS>SELECT FRTFDR_ID, FrtEmail, FrtRight FROM GW_FolderRights WHERE FRTGRP_ID = %s"
    "</FOLDERRIGHTACCESS>"
    "<FOLDERGALLIST>SELECT FDR_ID, FDRGRP_ID, FdrType FROM GW_Folders WHERE FdrGAL = 1</FOLDERGALLIST>"
    "</statements></calendar>";

// The trailing slash matters for the prefix test at the end of a run: "files/x" passes, while a
// sibling such as "files2" does not.
std::string Files() { return gs::fuzz::ScratchFolder() + "files/"; }

// Every directory below the scratch folder.
std::set<std::string> Directories() {
  std::set<std::string> out;
  std::error_code ec;
  // The error_code forms keep the walk from throwing. An error ends it, and the set then holds
  // what was found so far. Symbolic links to directories are left out, so a link does not count as
  // a new directory.
  for (auto it = std::filesystem::recursive_directory_iterator(gs::fuzz::ScratchFolder(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) out.insert(it->path().string());
  return out;
}

// A failed setup statement fails the check at once, so no input runs against half-filled tables.
void Exec(const std::string& SQL) { FUZZ_CHECK(gs::ExecGWSQL(SQL, nullptr, "")); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace gs;
  fuzz::StartUnits();
  // The definitions must be loaded before CalendarDefinitions() is read below, because the CREATE
  // TABLE texts come from them.
  fuzz::LoadGroupwareDefinitions(kDefinitions, fuzz::ScratchFolder() + "gw.db;;;;7;3");
  for (const std::string& create : CalendarDefinitions()->CreateTable) Exec(create);
  std::filesystem::create_directories(Files());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts = fuzz::CutAtMarks(text, 6);
  // Missing parts become empty strings, so the fixed indexes below hold for short input: 0 is the
  // path to open, 1 to 3 are the new folder's name, type and field list, 4 is the folder to delete
  // and 5 holds the flags.
  parts.resize(6);
  // Bit 0 goes to OpenFolder and bit 1 keeps the directory on deletion. The character '0' (0x30)
  // sets neither, '3' (0x33) sets both.
  const uint8_t flags = parts[5].empty() ? 0 : static_cast<uint8_t>(parts[5][0]);

  // The database outlives a single input, so both tables are emptied and filled again to make each
  // run start from the same rows.
  Exec("DELETE FROM GW_Folders");
  Exec("DELETE FROM GW_FolderRights");
  // Share mirrors the files directory. Its path is URL-encoded because FdrParam is a list split at
  // "&", and the whole value is then quoted as an SQL literal. Plans is the only folder of the
  // other group.
  Exec(std::string("INSERT INTO GW_Folders (FDR_ID, FDRGRP_ID, FDR_PARENT, FdrType, FdrParam, Fdr_Default, FdrGAL) "
                   "VALUES ('Calendar', '") + kOwn + "', '', 'E', '', 1, 0), ('Contacts', '" + kOwn +
       "', '', 'C', '', 1, 1), ('Share', '" + kOwn + "', '', 'F', " +
       GWSQLLiteral("path=" + URLEncode(Files()) + "&sync=1") + ", 0, 0), ('Plans', '" + kOther +
       "', '', 'E', '', 1, 1)");
  // The right is 0, matching the level the session entry for this group gets below. The folder id
  // is empty, so the row names no single folder.
  Exec(std::string("INSERT INTO GW_FolderRights VALUES ('") + kOther + "', '', 'anyone', 0)");
  // Directories left by earlier inputs are still on disk. Taking the snapshot here means that only
  // those made during this run are judged.
  const std::set<std::string> before = Directories();

  TGWSessionRef s = NewSessionObject();
  FUZZ_CHECK(s);
  s->OwnerID = "a00000000001";
  s->Email = "ann@example.com";
  s->Flags = kGWSessionSyncFlag;
  TGroupSession own;
  own.GroupSessionID = s->SessionID + "-p";
  own.GroupID = kOwn;
  own.GroupType = gtPrimary;
  SetGroupRightsLevel(own.Rights, 2, true);
  // The copy brings the own group's level 2 rights with it, so they have to be lowered to level 0
  // before the entry joins the session.
  TGroupSession other = own;
  other.GroupSessionID = s->SessionID + "-o";
  other.GroupID = kOther;
  other.GroupType = gtGroup;
  other.GroupTitle = "Team";
  SetGroupRightsLevel(other.Rights, 0, false);
  s->GroupSessions = {own, other};
  const std::string primary = own.GroupSessionID;

  // The call is made in the own group's session, so the input can reach the other group only
  // through the path text.
  const std::string opened = OpenFolder(primary, parts[0], (flags & 1) != 0);
  // An empty result and kOwnerGroupOnly are not session ids. Anything else must be the id of an
  // entry that the session now holds.
  if (!opened.empty() && opened != kOwnerGroupOnly) {
    bool found = false;
    for (const TGroupSession& g : s->GroupSessions) found = found || g.GroupSessionID == opened;
    FUZZ_CHECK(found);
  }
  // The whole list is walked, not just the opened entry, so an entry added for the other group as
  // a side effect is checked too.
  for (const TGroupSession& g : s->GroupSessions)
    if (g.GroupID == kOther) FUZZ_CHECK(!g.Rights.Write && !g.Rights.Owner && !g.Rights.FolderWrite);

  // Deleting comes after adding, so an input that repeats the name can remove the folder it has
  // just made.
  AddFolder(primary, parts[1], parts[2], parts[3]);
  DeleteFolder(primary, parts[4], (flags & 2) != 0 ? kDeleteFolderKeepDirectory : 0);
  // Only directories missing from the snapshot are tested, and each must start with the mirrored
  // path. Directories that were removed are not looked at.
  for (const std::string& dir : Directories())
    if (!before.count(dir)) FUZZ_CHECK(dir.rfind(Files(), 0) == 0);
  GetSessionObject(s->SessionID, true, true);
  return 0;
}
