#include "groupware/sessions/GWGroupList.h"

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/TypesUnit.h"
#include "accounts/UserGroupsIndex.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreServices.h"
#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWFolderLists.h"
#include "groupware/records/GWFolders.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWGroups.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWLogin.h"
#include "groupware/sessions/GWOwnerQueries.h"
#include "groupware/sessions/GWSessionEntries.h"
#include "groupware/sessions/GWSessionTransactions.h"
#include "mime/MimeUnitText.h"

namespace gs {

namespace {

constexpr int32_t kSubscribeAction = 1;
constexpr int32_t kUnsubscribeAction = 2;
constexpr int32_t kRightsAction = 3;

// The owner id of an address, or of the account's primary address.
std::string OwnerOf(const std::string& Email) { return GetEmailOwnerID(Email, true); }

// The rows of Text whose UsrEmail the session may see.
std::string VisibleRows(const std::string& Text, const TGWSessionObject& Session, const std::string& Target) {
  const size_t headerEnd = Text.find("\r\n");
  if (headerEnd == std::string::npos) return Text;
  std::string result = Text.substr(0, headerEnd + 2);
  THeaderIndexList index;
  BuildHeaderIndex(Text, index);
  size_t start = headerEnd + 2;
  while (start < Text.size()) {
    size_t end = Text.find("\r\n", start);
    if (end == std::string::npos) end = Text.size();
    const std::string_view row(Text.data() + start, end - start);
    start = end + 2;
    if (row.empty()) continue;
    const std::string user = GetResultField(row, kUserEmailColumn, index);
    const bool visible = Session.Super ||
                         (IsGroupReference(user) ? IsGroupMember(Session.Email, user, false)
                                                 : user == Session.Email || user == kGroupwareAnyone ||
                                                       Target == Session.OwnerID);
    if (visible) result.append(row).append("\r\n");
  }
  return result;
}

}  // namespace

std::string GetGroupList(const std::string& SessionID, std::string Filter) {
  TGWSessionRef session = GetSessionObject(SessionID, false, false);
  if (!session) return std::string();
  TGWSessionObject& s = *session.Get();
  s.LastError = kGroupErrorQuerying;
  bool listShared = true;
  std::string result;
  if (Filter.empty() || s.Super) {
    listShared = false;
    if (s.Super && !Filter.empty()) {
      const size_t colon = Filter.find(':');
      if (colon != std::string::npos) {
        s.Email = Filter.substr(colon + 1);
        s.OwnerID = OwnerOf(s.Email);
        Filter.resize(colon);
        listShared = !Filter.empty();
        s.Super = false;
      } else {
        s.OwnerID = OwnerOf(Filter);
      }
    }
    if (!listShared) {
      result = GWQueryToText(FormatGWStatement("GROUPLIST", {s.OwnerID}));
      if (!s.OwnerID.empty() && s.Super && ResultHasNoRows(result))
        CreateOwnerGroup(&s, s.OwnerID, Filter, kDefaultFoldersBasic, "");
    }
  }
  if (listShared) {
    s.LastError = kGroupErrorSharing;
    if (!s.Sharing) return std::string();
    const std::string target = OwnerOf(Filter);
    if (target.empty()) return std::string();
    result = VisibleRows(GWQueryToText(FormatGWStatement("GROUPUSERLIST", {target})), s, target);
  }
  return result;
}

std::string AddGroup(const std::string& ID, const std::string& Params, std::string GroupID) {
  TGWSessionRef session;
  int32_t index = -1;
  const bool found = GetGroupSession(ID, session, index);
  if (!session) session = GetSessionObject(ID, false, false);
  if (!session) return std::string();
  TGWSessionObject& s = *session.Get();
  s.LastError = kGroupErrorNotAllowed;
  if (s.Anonymous) return std::string();
  if (GroupID.empty() && found) GroupID = s.GroupSessions[index].GroupID;
  const bool isUpdate = !GroupID.empty();
  if (isUpdate && !s.Super && GetGroupOwnerID(GroupID) != s.OwnerID) return std::string();
  s.LastError = kGroupErrorQuerying;

  TDBParamList list;
  ParseParamString(Params, list, true, false, true);
  bool hasGlobal = false, hasDisabled = false, hasReminderEmail = false;
  const std::string global = FindParamValue(list, "GrpGlobal", &hasGlobal);
  hasGlobal = hasGlobal && !global.empty();
  const bool isGlobal = AnsiToInt(global) == 1;
  const std::string title = FindParamValue(list, "GrpTitle");
  const std::string disabled = FindParamValue(list, "GrpRemindersDisabled", &hasDisabled);
  const std::string reminderEmail = FindParamValue(list, "GrpReminderEmail", &hasReminderEmail);

  if (isGlobal && !title.empty()) {
    std::string condition = "GrpTitle = " + GWSQLLiteral(title);
    if (!GroupID.empty()) condition += " AND GRP_ID <> " + GWSQLLiteral(GroupID);
    const std::string definition = CalendarDefinition("GROUPPUBLICNAME");
    if (definition.empty() || !ResultHasNoRows(GWQueryToText(definition + " " + SQLAndCondition(condition, false))))
      return std::string();
    const TGWDirectoryCalls& directory = GWDirectoryCalls();
    if (found && directory.IsLDAPPublishedGroup && directory.RenameLDAPGroup &&
        title != s.GroupSessions[index].GroupTitle && directory.IsLDAPPublishedGroup(s, ID))
      directory.RenameLDAPGroup(s, ID, title);
  }

  std::string extra;
  if (!s.OwnerID.empty()) extra = "GRPOWN_ID=" + URLEncode(s.OwnerID);
  std::string sql;
  std::string id = GroupID;
  BuildItemSQL(sql, Params, id, kGroupTable, kGroupIDColumn, extra, !isUpdate, std::string());
  if (sql.empty() || !ExecSessionSQL(s, sql, true)) return std::string();
  GroupID = id;

  if (hasGlobal) {
    if (!s.GroupSessions.empty() && s.GroupSessions[0].GroupID == GroupID) s.GroupSessions[0].GroupRealGlobal = isGlobal;
    QueueSessionsDeferredAction(&s, GroupID, kRightsAction, std::string(), kGroupwareAnyone, false);
  }
  if (isUpdate && hasDisabled) {
    const bool off = AnsiToInt(disabled) != 0;
    if (!s.GroupSessions.empty() && s.GroupSessions[0].GroupID == GroupID) s.GroupSessions[0].GroupRemindersDisabled = off;
    if (off) UpdateOrRemoveReminders(false, std::string(), GroupID, std::string(), std::string());
  }
  if (isUpdate && hasReminderEmail)
    UpdateOrRemoveReminders(true, std::string(), GroupID, reminderEmail, std::string());
  if (hasDisabled || hasReminderEmail)
    QueueSessionsDeferredAction(&s, GroupID, kRightsAction, std::string(), s.Email, false);
  return GroupID;
}

std::string SubscribeGroup(const std::string& SessionID, const std::string& Path, std::string Title) {
  TGWSessionRef session = GetSessionObject(SessionID.substr(0, SessionID.find('-')), false, false);
  if (!session) return std::string();
  TGWSessionObject& s = *session.Get();
  s.LastError = kGroupErrorSharing;
  if (!s.Sharing) return std::string();
  s.LastError = kGroupErrorQuerying;
  const size_t slash = Path.find('\\');
  const std::string address = Path.substr(0, slash);
  const std::string folder = slash == std::string::npos ? std::string() : Path.substr(slash + 1);
  if (Title.empty()) Title = PrefixedGroupTitle(address);
  for (const TGroupSession& g : s.GroupSessions)
    if (g.GroupSubscribed && g.GroupTitle == Title && (g.GroupLinkFolder == folder || g.GroupLinkFolder.empty()))
      return g.GroupOriginalID;
  if (folder.empty() && !s.GroupSessions.empty())
    UnsubscribeGroup(s.GroupSessions[0].GroupSessionID, PrefixedGroupTitle(address));
  if (!IsGroupwareAllowed(address)) return std::string();
  const std::string group = GetPrimaryGroupID(address, std::string());
  if (group.empty()) return std::string();
  const std::string result = AddGroup(s.SessionID,
                                      "GrpLink=" + URLEncode(group) + "&GrpLinkFolder=" + URLEncode(folder) +
                                          "&GrpTitle=" + URLEncode(Title) + "&",
                                      std::string());
  if (!result.empty()) {
    QueueSessionsDeferredAction(&s, result, kSubscribeAction, std::string(), std::string(), false);
    OpenGroup(s.SessionID, kOpenAllGroups, std::string(), kOpenGroupKeepOpen | kOpenGroupSkipOwn);
  }
  return result;
}

bool UnsubscribeGroup(const std::string& GroupSessionID, const std::string& Path) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!GetGroupSession(GroupSessionID, session, index) || Path.empty()) return false;
  TGWSessionObject& s = *session.Get();
  // (remaining sub-path, group id, link folder, own id) of each entry.
  struct TPick {
    std::string Rest, GroupID, LinkFolder, OriginalID;
  };
  std::vector<TPick> picks;
  if (s.GroupSessions[index].GroupType == gtPrimary) {
    TAnsiStringList list;
    ListGroupSessionsForPath(s, Path, list);
    for (int32_t i = 0; i < list.Count(); ++i) {
      const TGroupSession& g = s.GroupSessions[reinterpret_cast<intptr_t>(list.GetObject(i))];
      picks.push_back({list[i], g.GroupID, g.GroupLinkFolder, g.GroupOriginalID});
    }
    std::string path = Path, rest;
    if (picks.empty() && IsTildePath(path, rest)) {
      std::string shown = path;
      const int32_t found = FindGroupSessionForPath(&s, shown, false);
      if (found >= 0) {
        const TGroupSession& g = s.GroupSessions[found];
        picks.push_back({Path, g.GroupID, g.GroupLinkFolder, g.GroupOriginalID});
      }
    }
  }
  s.LastError = kGroupErrorNoGroup;
  bool result = false;
  for (auto it = picks.rbegin(); it != picks.rend(); ++it) {
    if (it->LinkFolder.empty() && it->Rest.empty()) {
      result = ExecSessionSQL(s, FormatGWStatement("DELETESUBSCRIBEDGROUPOWNER", {it->GroupID, s.OwnerID}), true);
      QueueSessionsDeferredAction(&s, it->GroupID, kUnsubscribeAction, std::string(), std::string(), false);
      CloseSubscribedGroupSessions(s, it->GroupID);
    } else if (!it->LinkFolder.empty()) {
      result = ExecSessionSQL(s, FormatGWStatement("DELETEGROUP", {it->OriginalID}), true);
      QueueSessionsDeferredAction(&s, it->GroupID, kUnsubscribeAction, it->LinkFolder, std::string(), false);
      CloseSubscribedGroupSessions(s, it->GroupID + ";" + URLEncode(it->LinkFolder));
    }
  }
  return result;
}

std::string GetGroupOwnerEmail(const std::string& GroupSessionID) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!GetGroupSession(GroupSessionID, session, index)) return std::string();
  TGWSessionObject& s = *session.Get();
  s.LastError = kGroupErrorNotAllowed;
  const TGroupSession& group = s.GroupSessions[index];
  if (group.Rights.Owner) return s.Email;
  return GetGroupOwner(group.GroupID, true);
}

}  // namespace gs
