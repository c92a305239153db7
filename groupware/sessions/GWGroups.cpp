#include "groupware/sessions/GWGroups.h"

#include <algorithm>
#include <exception>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountUnitPaths.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreRights.h"
#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/CalendarCoreServices.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GWFolderLists.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWFolders.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWLogin.h"
#include "groupware/sessions/GWOwnerQueries.h"
#include "groupware/sessions/GWSessionTransactions.h"
#include "mime/MimeUnitText.h"

namespace gs {

namespace {

constexpr size_t kResourcesTitleMin = 14;

// One group row as the opening reads it.
struct TGroupRow {
  std::string ID, Owner, Title, Link, LinkFolder, ReminderEmail, OriginalID;
  bool Global = false;
  bool RemindersDisabled = false;
  bool Subscribed = false;
};

std::string GroupColumn(TCDBQuery& q, const char* Name) {
  const int32_t index = q.GetColumnIndex(Name);
  return index < 0 ? std::string() : Trim(q.FieldUTF8ByIndex(index));
}

bool Flag(TCDBQuery& q, const char* Name) { return AnsiToInt(GroupColumn(q, Name)) != 0; }

// Reads the current row into Row. The owner is the row's own unless the
// row counts as the session owner's (not OwnerFromRow and not global).
bool ReadGroupRow(TCDBQuery& q, const TGWSessionObject& Session, const std::string& Title, bool OwnerFromRow,
                  bool Full, TGroupRow& Row) {
  try {
    Row.ID = GroupColumn(q, "GRP_ID");
    Row.Link = GroupColumn(q, "GrpLink");
    Row.ReminderEmail = GroupColumn(q, "GrpReminderEmail");
    Row.Global = Flag(q, "GrpGlobal");
    Row.RemindersDisabled = Flag(q, "GrpRemindersDisabled");
    std::string title = GroupColumn(q, "GrpTitle");
    if (title.empty()) title = Title;
    if (Full || Row.Title.empty()) Row.Title = title;
    if (Full) {
      Row.LinkFolder = GroupColumn(q, "GrpLinkFolder");
      Row.OriginalID = Row.ID;
    }
    Row.Owner = OwnerFromRow || Row.Global ? GroupColumn(q, "GRPOWN_ID") : Session.OwnerID;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Stores the title a subscription is shown under in its own row.
void StoreSubscriptionTitle(TGWSessionObject& Session, const std::string& GroupID, const std::string& Title) {
  std::string sql;
  std::string id = GroupID;
  BuildItemSQL(sql, "GrpTitle=" + URLEncode(Title) + "&", id, "GW_Groups", "GRP_ID", std::string(), false,
               std::string());
  if (!sql.empty()) ExecSessionSQL(Session, sql, true);
}

// A subscription row becomes the group it links to; False when that
// group is gone (a subscription without title is dropped as well).
bool ResolveGroupLink(TGWSessionObject& Session, const std::string& Title, TGroupRow& Row) {
  if (Row.Link.empty()) return true;
  const std::string link = Row.Link;
  bool read = false;
  bool found = false;
  TCDBQuery* q = nullptr;
  try {
    q = OpenGWQuery(FormatGWStatement("GROUPOWNER", {link}), nullptr, false);
    if (q && !q->Eof()) {
      found = true;
      read = ReadGroupRow(*q, Session, Title, true, false, Row);
      Row.Subscribed = true;
    }
  } catch (const std::exception&) {
  }
  if (q) ReleaseGWQuery(q);
  if (!found) return false;
  if (!read || Row.Title.empty()) {
    ExecSessionSQL(Session, FormatGWStatement("DELETESUBSCRIBEDGROUPOWNER", {link, Session.OwnerID}), true);
    return false;
  }
  if (!Row.Title.empty() && Row.Title.front() == '~') {
    Row.Title = PrefixedGroupTitle(Row.Title.substr(1));
  } else {
    Row.Title = PrefixedGroupTitle(GetOwnerEmail(&Session, Row.Owner));
    StoreSubscriptionTitle(Session, Row.OriginalID, Row.Title);
  }
  return true;
}

// Whether the session may open a group of another owner.
bool MayOpenOthersGroup(TGWSessionObject& Session, const TGroupRow& Row) {
  bool open = Session.Sharing;
  TGroupRights rights;
  if (!Row.Global && !Row.LinkFolder.empty()) {
    if (!GetFolderRights(&Session, Row.ID, Row.LinkFolder, rights, nullptr, false) || !rights.FolderRead)
      open = false;
  } else {
    const bool granted = GetGroupUserRights(Row.Owner, Row.ID, AccountAddress(Session.User), rights, &Session);
    if (Row.Global) open = granted;
  }
  if (open && !Row.Global) open = IsGroupwareAllowed(GetOwnerEmail(&Session, Row.Owner));
  if (open) {
    // Compared as shown: "/" in a stored title reads as "\".
    std::string path = Row.Title;
    std::replace(path.begin(), path.end(), '/', '\\');
    open = FindGroupSessionForPath(&Session, path, true, Row.LinkFolder, true) == -1;
  }
  return open;
}

void AppendGroupSession(TGWSessionObject& Session, const TGroupRow& Row, const TGroupRights& Rights) {
  AddGroupSessionEntry(Session, Row.ID, Row.Owner, Rights);
  TGroupSession& group = Session.GroupSessions.back();
  group.ReminderEmail = Row.ReminderEmail;
  group.GroupType = gtGroup;
  group.GroupGlobal = group.GroupRealGlobal = Row.Global;
  group.GroupSubscribed = Row.Subscribed;
  group.GroupRemindersDisabled = Row.RemindersDisabled;
  group.GroupTitle = Row.Title;
  std::replace(group.GroupTitle.begin(), group.GroupTitle.end(), '/', '\\');
  group.GroupLinkFolder = Row.LinkFolder;
  group.GroupOriginalID = Row.OriginalID.substr(0, kGroupSessionIDMax);
  if (Row.Owner != Session.OwnerID && Row.Title.size() > kResourcesTitleMin &&
      Row.Title.rfind(kResourcesTitlePrefix, 0) == 0) {
    group.GroupType = gtResource;
    group.GroupGlobal = false;
    Session.Resources = true;
  }
}

// Runs the listing and appends the group sessions it opens; the id of the
// first one, empty when none.
std::string OpenRows(TGWSessionObject& Session, const std::string& SQL, bool All, const std::string& Title,
                     int32_t Flags) {
  std::string result;
  int32_t ownCount = 0;
  TCDBQuery* q = nullptr;
  try {
    q = OpenGWQuery(SQL, nullptr, false);
    for (; q && !q->Eof(); q->Next()) {
      TGroupRow row;
      if (!ReadGroupRow(*q, Session, Title, !All, true, row)) break;
      if (!ResolveGroupLink(Session, Title, row)) continue;
      TGroupRights rights;
      ClearGroupRights(rights);
      bool open;
      if (row.Owner == Session.OwnerID) {
        SetGroupRightsLevel(rights, kOwnerRightsValue, true);
        open = ownCount == 0 && (Flags & kOpenGroupSkipOwn) == 0;
        ++ownCount;
      } else {
        open = MayOpenOthersGroup(Session, row);
      }
      if (!open && Session.Super) open = true;
      if (!open) continue;
      if (Session.Super) SetGroupRightsLevel(rights, kOwnerRightsValue, true);
      AppendGroupSession(Session, row, rights);
      if (result.empty()) result = Session.GroupSessions.back().GroupSessionID;
      if (!All) break;
    }
  } catch (const std::exception&) {
    // What was appended stays open.
  }
  if (q) ReleaseGWQuery(q);
  return result;
}

bool HasRows(const std::string& SQL) {
  TCDBQuery* q = nullptr;
  bool rows = false;
  try {
    q = OpenGWQuery(SQL, nullptr, false);
    rows = q && !q->Eof();
  } catch (const std::exception&) {
  }
  if (q) ReleaseGWQuery(q);
  return rows;
}

}  // namespace

std::string OpenGroup(const std::string& SessionID, std::string GroupID, const std::string& Title, int32_t Flags) {
  TGWSessionRef session = GetSessionObject(SessionID, false, false);
  if (!session) return std::string();
  TGWSessionObject& s = *session.Get();
  s.LastError = kGroupErrorNoGroup;
  if (GroupID.empty()) GroupID = GetPrimaryGroupID(s.Email, s.OwnerID);
  if (GroupID.empty()) return std::string();
  const bool all = GroupID == kOpenAllGroups;
  if ((Flags & kOpenGroupKeepOpen) == 0) {
    if (all) {
      s.GroupSessions.clear();
    } else {
      for (const TGroupSession& group : s.GroupSessions)
        if (group.GroupID == GroupID && group.GroupType != gtFolder) return group.GroupSessionID;
    }
  }
  TDBThreadSessionScope slot;
  s.LastError = kGroupErrorQuerying;
  std::string result;
  try {
    if (all && s.Anonymous) {
      TGroupRights rights;
      ClearGroupRights(rights);
      AddGroupSessionEntry(s, kOpenAllGroups, std::string(), rights);
      s.GroupSessions.front().GroupType = gtPrimary;
      s.GroupSessions.front().GroupGlobal = false;
      return s.GroupSessions.front().GroupSessionID;
    }
    if (all) {
      std::string sql = FormatGWStatement("GROUPLISTPUBLIC", {s.OwnerID});
      if (!HasRows(sql) && !s.OwnerID.empty()) CreateOwnerGroup(&s, s.OwnerID, s.Email, kDefaultFoldersBasic, "");
      result = OpenRows(s, sql, true, Title, Flags);
    } else {
      std::string sql = FormatGWStatement("GROUPOWNER", {GroupID});
      std::string path = GroupID, rest;
      if (!HasRows(sql) && IsTildePath(path, rest)) {
        const std::string address = rest.substr(0, rest.find('\\'));
        const std::string primary = GetPrimaryGroupID(address, std::string());
        if (!primary.empty()) sql = FormatGWStatement("GROUPOWNER", {primary});
      }
      result = OpenRows(s, sql, false, Title, Flags);
    }
    if (!s.GroupSessions.empty()) {
      if (all && s.GroupSessions.front().GroupOwner != s.OwnerID) {
        for (size_t i = 1; i < s.GroupSessions.size(); ++i)
          if (s.GroupSessions[i].GroupOwner == s.OwnerID) {
            std::swap(s.GroupSessions.front(), s.GroupSessions[i]);
            result = s.GroupSessions.front().GroupSessionID;
            break;
          }
      }
      s.GroupSessions.front().GroupType = gtPrimary;
      s.GroupSessions.front().GroupGlobal = false;
    }
  } catch (const std::exception&) {
  }
  return result;
}

bool IsVirtualFolderMember(const TGWSessionObject& Session, const std::string& MemberID,
                           const std::string& ExcludedVirtualID) {
  for (const TGroupSession& group : Session.GroupSessions) {
    if (!group.VirtualFolder || group.GroupSessionID == ExcludedVirtualID) continue;
    for (const TVirtualFolder& member : group.Folders)
      if (member.GroupSessionID == MemberID) return true;
  }
  return false;
}

bool CloseGroupSession(const std::string& GroupSessionID, const std::string& ParentVirtualID) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!GetGroupSession(GroupSessionID, session, index)) return false;
  TGWSessionObject& s = *session.Get();
  std::vector<TGroupSession>& groups = s.GroupSessions;
  if (groups[index].GroupType == gtPrimary) {
    groups.clear();
    return true;
  }
  const bool isVirtual = groups[index].VirtualFolder;
  const TVirtualFolders members = isVirtual ? groups[index].Folders : TVirtualFolders();
  if (isVirtual || !IsVirtualFolderMember(s, GroupSessionID, ParentVirtualID)) {
    if (static_cast<size_t>(index) + 1 != groups.size()) groups[index] = std::move(groups.back());
    groups.pop_back();
  }
  for (const TVirtualFolder& member : members) CloseGroupSession(member.GroupSessionID, GroupSessionID);
  return true;
}

bool CloseGroup(const std::string& GroupSessionID) { return CloseGroupSession(GroupSessionID, std::string()); }

void CloseSubscribedGroupSessions(TGWSessionObject& Session, const std::string& Param) {
  const size_t semi = Param.find(';');
  const std::string group = Param.substr(0, semi);
  const std::string folder = semi == std::string::npos ? std::string() : URLDecode(Param.substr(semi + 1));
  // Last to first; without a folder every subscription of the group goes.
  std::vector<std::string> ids;
  for (size_t i = Session.GroupSessions.size(); i-- > 0;) {
    const TGroupSession& g = Session.GroupSessions[i];
    if (g.GroupID == group && g.GroupSubscribed && g.GroupType != gtPrimary &&
        (folder.empty() || g.GroupLinkFolder == folder))
      ids.push_back(g.GroupSessionID);
  }
  for (const std::string& id : ids) CloseGroup(id);
}

}  // namespace gs
