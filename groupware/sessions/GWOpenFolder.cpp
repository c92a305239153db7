/*
 * Opens folders for a session and returns the id of the entry that stands for them in its
 * GroupSessions list. A plain or owner path becomes a copy of its group's entry, narrowed to the
 * folder's rights. Special names and lists of paths open their folders one by one and gather them
 * in a virtual folder, whose rights are set after the last member is in. One opener serves one
 * call and carries the virtual folder's id and the shared rights through the nested calls. Entries
 * are appended to a vector, so code here holds indexes or ids across an append, not references.
 */
#include "groupware/sessions/GWOpenFolder.h"

#include <cstdint>
#include <exception>
#include <vector>

#include "Components/Lib/Numbers.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreRights.h"
#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/CalendarCoreServices.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GWFilesFolders.h"
#include "groupware/records/GWFolderLists.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWFolders.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWFolderList.h"
#include "groupware/sessions/GWGroups.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWLogin.h"
#include "groupware/sessions/GWOwnerQueries.h"

namespace gs {

namespace {


// The cut takes characters from the end, where the token stands, so the session id must leave room
// for enough of it to keep ids distinct.
std::string NewGroupSessionID(const TGWSessionObject& Session) {
  return (Session.SessionID + "-" + NewUniqueToken()).substr(0, kGroupSessionIDMax);
}

int32_t IndexOf(const TGWSessionObject& Session, const std::string& ID) {
  for (size_t i = 0; i < Session.GroupSessions.size(); ++i)
    if (Session.GroupSessions[i].GroupSessionID == ID) return static_cast<int32_t>(i);
  return -1;
}

// One OpenFolder call: the virtual folder being built, the rights its
// members share, and the folder list the special names read once.
class TFolderOpener {
public:
  TFolderOpener(TGWSessionObject& Session, const std::string& GroupSessionID, const std::string& InitPath,
                bool AutoOpenOwner)
      : S(Session), FGivenID(GroupSessionID), FInitPath(InitPath), FAutoOpenOwner(AutoOpenOwner) {}

  std::string OpenFolderPath(const std::string& Path, const std::string& GroupID, bool InList);
  std::string OpenFolderList(const std::string& Paths);
  bool IsSpecialFolder(const std::string& Path) const;

private:
  // InList means that the caller is gathering several paths: the special folder then joins the
  // list's virtual folder, and the list sets the shared rights at its end.
  std::string OpenSpecialFolder(const std::string& Path, bool InList);
  std::string OpenResourceFolders(const std::string& Path);
  void AddToVirtualFolder(const std::string& MemberID, bool GAL);
  // Rights of the virtual folder: read-only, or what its members share.
  void SetVirtualRights(bool ReadOnly);
  const std::string& FolderRows();
  std::string AppendFolderEntry(size_t GroupIndex, const std::string& Folder, const std::string& Row);

  TGWSessionObject& S;
  const std::string FGivenID;
  // The path as the caller asked for it, stored in the entries even when a special name or a list
  // led to other paths.
  const std::string FInitPath;
  const bool FAutoOpenOwner;
  std::string FVirtual;  // id of the virtual folder being built
  // Starts with all owner bits and loses those a member lacks: members with bits 0111 and 0101
  // leave 0101.
  uint32_t FRightsMask = kOwnerRightsBits;
  // A flag of its own, so that an empty list is not queried again.
  bool FListRead = false;
  std::string FList;
};

// The resources, trash and my-card names carry the mark too but are exempt from the first test;
// only IsResourcesPath can still make them special.
bool TFolderOpener::IsSpecialFolder(const std::string& Path) const {
  if (Path.starts_with(kSpecialMark) && !Path.starts_with(kResourcesFolderPrefix) &&
      !Path.starts_with(kTrashFolderID) && !Path.starts_with(kMyCardFolderID))
    return true;
  return IsResourcesPath(S, Path);
}

const std::string& TFolderOpener::FolderRows() {
  if (!FListRead) {
    FListRead = true;
    FList = GetFolderList(FGivenID, std::string());
  }
  return FList;
}

void TFolderOpener::AddToVirtualFolder(const std::string& MemberID, bool GAL) {
  const int32_t member = IndexOf(S, MemberID);
  // A nested call can return the virtual folder's own id; it must not become its own member.
  if (member < 0 || MemberID == FVirtual) return;
  if (FVirtual.empty()) {
    // The first member serves as the template, so the virtual folder takes over its type, group
    // and other settings. Only the id, the two virtual flags and the member list are its own.
    TGroupSession copy = S.GroupSessions[member];
    copy.GroupSessionID = NewGroupSessionID(S);
    copy.VirtualFolder = true;
    copy.VirtualGALFolder = GAL;
    copy.Folders.clear();
    S.GroupSessions.push_back(std::move(copy));
    FVirtual = S.GroupSessions.back().GroupSessionID;
  }
  // Taken after the push_back above, which may move the entries; the index stays valid because
  // entries are only added at the end.
  const TGroupSession& m = S.GroupSessions[member];
  FRightsMask &= m.Rights.Value;
  const TVirtualFolder entry{m.GroupFolder, m.GroupID, MemberID};
  S.GroupSessions[IndexOf(S, FVirtual)].Folders.push_back(entry);
}

void TFolderOpener::SetVirtualRights(bool ReadOnly) {
  const int32_t index = IndexOf(S, FVirtual);
  if (index < 0) return;
  // Without kRightsDefined an empty mask would be 0, the very value that stands for read-only.
  SetGroupRightsLevel(S.GroupSessions[index].Rights,
                      ReadOnly ? 0 : static_cast<int32_t>(FRightsMask | kRightsDefined), false);
}

std::string TFolderOpener::AppendFolderEntry(size_t GroupIndex, const std::string& Folder, const std::string& Row) {
  // Copying the group's entry gives the folder the group's id, owner and rights. For an owner
  // these rights stay; for others OpenFolderPath replaces them.
  TGroupSession entry = S.GroupSessions[GroupIndex];
  entry.GroupSessionID = NewGroupSessionID(S);
  entry.GroupType = gtFolder;
  entry.GroupFolder = Folder;
  // This is the group's position in the list, not its id.
  entry.GroupFolderMaster = static_cast<intptr_t>(GroupIndex);
  entry.GroupInitFolder = FInitPath;
  entry.GroupFolderRefresh = S.FolderRefresh.load();
  entry.Folders.clear();
  entry.VirtualFolder = false;
  entry.VirtualGALFolder = false;
  // Row must hold the kFolderSettingsFields columns that FolderExists returned for this folder.
  ParseFilesFolderParams(entry, Row);
  S.GroupSessions.push_back(std::move(entry));
  return S.GroupSessions.back().GroupSessionID;
}

std::string TFolderOpener::OpenFolderPath(const std::string& Path, const std::string& GroupID, bool InList) {
  if (IsSpecialFolder(Path)) return OpenSpecialFolder(Path, InList);
  // Set in advance, so the empty returns below leave an error unless a later step sets a more
  // exact one.
  S.LastError = kFolderErrQuerying;
  std::string folder = Path, rest;
  const bool tilde = IsTildePath(folder, rest);
  // FindGroupSessionForPath can change the path it is given, so each new search starts from this
  // copy.
  const std::string lookup = folder;
  int32_t group = -1;
  if (GroupID.empty()) {
    group = FindGroupSessionForPath(&S, folder, false);
    // When no open group fits, the whole path is tried as a folder of the session's first entry.
    if (group < 0) {
      group = 0;
      folder = Path;
    }
  } else {
    // Folder entries are copies with the same GroupID, so they are passed over to find the group's
    // own entry.
    for (size_t i = 0; i < S.GroupSessions.size() && group < 0; ++i)
      if (S.GroupSessions[i].GroupID == GroupID && S.GroupSessions[i].GroupType != gtFolder)
        group = static_cast<int32_t>(i);
    // A group that is not open yet gets a bare entry at level 0. It gives the folder a group to
    // belong to, while the folder's own rights decide the access.
    if (group < 0) {
      TGroupRights rights;
      SetGroupRightsLevel(rights, 0, false);
      AddGroupSessionEntry(S, GroupID, std::string(), rights);
      S.GroupSessions.back().GroupType = gtGroup;
      group = static_cast<int32_t>(S.GroupSessions.size() - 1);
    }
  }
  std::string row;
  bool exists = !folder.empty() && !tilde && FolderExists(S.GroupSessions[group].GroupID, folder, kFolderSettingsFields, &row);
  if (!exists && tilde) {
    // An owner path: that owner's group, opened first when allowed.
    std::string again = lookup;
    group = FindGroupSessionForPath(&S, again, false);
    if (group < 0 && FAutoOpenOwner) {
      // The owner is the part of rest up to the first delimiter, or all of it when there is none.
      const std::string address = rest.substr(0, rest.find(kFolderDelimiter));
      const std::string primary = GetPrimaryGroupID(address, std::string());
      if (!primary.empty()) OpenGroup(S.SessionID, primary, PrefixedGroupTitle(address), 0);
      again = lookup;
      group = FindGroupSessionForPath(&S, again, false);
    }
    if (group < 0) return std::string();
    // The path named an owner but no folder. The group is open and no folder entry is added;
    // callers that gather members skip this marker.
    if (again.empty()) return kOwnerGroupOnly;
    folder = again;
    exists = FolderExists(S.GroupSessions[group].GroupID, folder, kFolderSettingsFields, &row);
  }
  if (!exists) return std::string();

  // The entry is added before the rights are known, so a refusal below has to close it again.
  const std::string id = AppendFolderEntry(static_cast<size_t>(group), folder, row);
  const size_t index = S.GroupSessions.size() - 1;
  if (!S.GroupSessions[group].Rights.Owner) {
    TGroupRights rights;
    const bool read = GetFolderRights(&S, S.GroupSessions[index].GroupID, folder, rights, nullptr, false);
    if (!read || !rights.FolderRead) {
      S.LastError = read ? kGWErrRights : kFolderErrNoRightsRecord;
      CloseGroupSession(id, std::string());
      return std::string();
    }
    // The folder's rights never exceed those the group entry was given
    // (an entry opened for one group carries none and limits nothing).
    uint32_t value = rights.Value;
    const uint32_t groupValue = S.GroupSessions[group].Rights.Value;
    // With folder bits 0111 and group bits 0101 the result is 0101; with no group bits 0111 stays.
    // The AND can also clear kRightsDefined, so the next line puts it back.
    if ((groupValue & ~kRightsDefined) != 0) value &= groupValue;
    SetGroupRightsLevel(S.GroupSessions[index].Rights, static_cast<int32_t>(value | kRightsDefined), false);
  }
  const TGroupSession& entry = S.GroupSessions[index];
  if (entry.FolderFilesPath && (S.Flags & kGWSessionSyncFlag) == 0) {
    SyncFilesFolderItems(S, index);
    // Read by index again, since SyncFilesFolderItems receives the whole session and a reference
    // from before it might no longer hold.
    const std::string email = GetOwnerEmail(&S, S.GroupSessions[index].GroupOwner);
    if (FilesSynchronizationDue(S.GroupSessions[index].GroupID, email))
      QueueFilesSynchronization(GetFolderList(id, std::string()), email);
  }
  return id;
}

std::string TFolderOpener::OpenSpecialFolder(const std::string& Path, bool InList) {
  // A special name may carry a folder type after "#". Apart from the GAL and trash names, a name
  // without a type opens nothing.
  const size_t hash = Path.find('#');
  const std::string name = Path.substr(0, hash);
  const std::string type = hash == std::string::npos ? std::string() : Path.substr(hash + 1);
  const bool gal = name == kSpecialGAL;
  if (!gal && name != kSpecialDefault && name != kSpecialAll && name != kSpecialPersonal && name != kSpecialPublic &&
      name != kSpecialTrash)
    return IsResourcesPath(S, Path) ? OpenResourceFolders(Path) : std::string();
  // The trash folder's id is exempt from the mark test in IsSpecialFolder, so this call goes on as
  // for a plain path.
  if (name == kSpecialTrash) return OpenFolderPath(kTrashFolderID, std::string(), InList);

  std::string rows;
  if (gal) {
    // A session builds its GAL folder once, and later requests get the same entry. In a list its
    // members are added to the list's virtual folder instead.
    for (const TGroupSession& existing : S.GroupSessions) {
      if (!existing.VirtualGALFolder) continue;
      if (!InList) return existing.GroupSessionID;
      // A copy, because AddToVirtualFolder may append to GroupSessions and so move the entry being
      // read. The return right after the loop keeps the outer iteration from going on over the
      // changed list.
      const TVirtualFolders members = existing.Folders;
      for (const TVirtualFolder& member : members) AddToVirtualFolder(member.GroupSessionID, true);
      return FVirtual;
    }
    TDBThreadSessionScope slot;
    rows = GWQueryToText(FormatGWStatement(kFolderGALListKey, {}));
  } else {
    if (type.empty()) return std::string();
    rows = FolderRows();
  }
  const std::string primaryGroup = S.GroupSessions.empty() ? std::string() : S.GroupSessions[0].GroupID;
  // Within a list the virtual folder may exist already. If the id is unchanged after the loop,
  // this name created none, and its settings are left to the list.
  const std::string virtualBefore = FVirtual;
  THeaderIndexList index;
  for (const std::string& row : ResultRows(rows, index)) {
    const std::string id = GetResultField(row, kFolderIDColumn, index);
    const std::string groupID = GetResultField(row, "FDRGRP_ID", index);
    // Special ids among the rows are skipped, so opening a row cannot lead back into this method.
    if (id.empty() || groupID.empty() || IsSpecialFolder(id)) continue;
    const std::string rowType = GetResultField(row, "FdrType", index);
    bool open = gal;
    if (name == kSpecialDefault) {
      // The first default folder of the type is opened and returned as itself, without a virtual
      // folder around it.
      if (rowType != type || AnsiToInt(GetResultField(row, "Fdr_Default", index)) != 1) continue;
      const std::string opened = OpenFolderPath(id, std::string(), InList);
      const int32_t at = IndexOf(S, opened);
      if (at >= 0) {
        S.GroupSessions[at].GroupInitFolder = FInitPath;
        S.GroupSessions[at].GroupFolderRefresh = S.FolderRefresh.load();
      }
      return opened;
    }
    if (name == kSpecialAll) open = rowType == type;
    // The primary group is that of the session's first entry.
    if (name == kSpecialPersonal) open = rowType == type && groupID == primaryGroup;
    if (name == kSpecialPublic) {
      open = false;
      if (rowType == type && groupID != primaryGroup)
        for (const TGroupSession& g : S.GroupSessions)
          open = open || (g.GroupType == gtGroup && g.GroupGlobal && g.GroupID == groupID);
    }
    if (!open) continue;
    // GAL rows pass their group id because that group need not be open; for other names the group
    // is found from the folder id.
    const std::string opened = OpenFolderPath(id, gal ? groupID : std::string(), InList);
    if (!opened.empty() && opened != kOwnerGroupOnly) AddToVirtualFolder(opened, gal);
  }
  if (FVirtual.empty() || FVirtual == virtualBefore) return FVirtual;
  if (gal) {
    SetVirtualRights(true);
  } else {
    TGroupSession& v = S.GroupSessions[IndexOf(S, FVirtual)];
    v.GroupInitFolder = FInitPath;
    v.GroupFolderRefresh = S.FolderRefresh.load();
    // Alone, the folder holds what its members share; in a list the list
    // sets that once it is complete.
    if (!InList) SetVirtualRights(false);
  }
  return FVirtual;
}

std::string TFolderOpener::OpenResourceFolders(const std::string& Path) {
  const size_t delimiter = Path.find(kFolderDelimiter);
  if (delimiter != std::string::npos) {
    // What follows the first delimiter is the folder id. Its resource group is passed on, so the
    // folder opens under that group's entry.
    const std::string resource = Path.substr(delimiter + 1);
    const int32_t group = FindResourceGroupSession(&S, resource);
    if (group < 0) return std::string();
    return OpenFolderPath(resource, S.GroupSessions[group].GroupID, false);
  }
  std::string lines;
  const std::string contactClass = CalendarDefinition(kContactClassContactKey);
  for (size_t i = 0; i < S.GroupSessions.size(); ++i) {
    if (S.GroupSessions[i].GroupType != gtResource) continue;
    THeaderIndexList index;
    const std::vector<std::string> rows = ResultRows(GetGroupFolderList(&S, i, true), index);
    const std::string folder = FindDefaultFolderID(rows, index, contactClass);
    // Each resource group adds its default contact folder as one line; a group without one adds
    // nothing.
    if (!folder.empty()) lines += S.GroupSessions[i].GroupTitle + kFolderDelimiter + folder + "\n";
  }
  const std::string result = OpenFolderList(lines);
  // OpenFolderList has just given the virtual folder the shared rights; this replaces them with
  // read-only.
  if (!result.empty()) SetVirtualRights(true);
  return result;
}

std::string TFolderOpener::OpenFolderList(const std::string& Paths) {
  std::vector<std::string> paths;
  size_t start = 0;
  // Blank lines and a carriage return at a line's end are dropped: "a\r\n\nb" gives "a" and "b".
  // The last line needs no line break, as end is then the text's size and the next start lies
  // beyond it.
  while (start <= Paths.size()) {
    size_t end = Paths.find('\n', start);
    if (end == std::string::npos) end = Paths.size();
    std::string line = Paths.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) paths.push_back(line);
    start = end + 1;
  }
  std::string result;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string opened = OpenFolderPath(paths[i], std::string(), true);
    if (opened.empty() || opened == kOwnerGroupOnly) continue;
    // When the first path is a special name, it may have built the virtual folder itself and is
    // then the result, not a member. Any later path is added to that folder.
    if (FVirtual.empty() || i > 0)
      AddToVirtualFolder(opened, false);
    else
      result = opened;
  }
  if (FVirtual.empty()) return result;
  // Only now has each member cut the mask, so rights set earlier could be too wide.
  SetVirtualRights(false);
  return FVirtual;
}

}  // namespace

// An unknown group session gives back the id it was called with, while other failures give an
// empty string. The session reference must live as long as s is used. A line break in Path selects
// the list form.
std::string OpenFolder(const std::string& GroupSessionID, const std::string& Path, bool AutoOpenOwner) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!GetGroupSession(GroupSessionID, session, index)) return GroupSessionID;
  TGWSessionObject& s = *session.Get();
  s.LastError = kFolderErrNoPath;
  if (Path.empty()) return std::string();
  try {
    TFolderOpener opener(s, GroupSessionID, Path, AutoOpenOwner);
    if (Path.find('\n') != std::string::npos) return opener.OpenFolderList(Path);
    return opener.OpenFolderPath(Path, std::string(), false);
  } catch (const std::exception&) {
    return std::string();
  }
}

}  // namespace gs
