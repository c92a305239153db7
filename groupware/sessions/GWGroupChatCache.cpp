#include "groupware/sessions/GWGroupChatCache.h"

#include <mutex>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GWFolderFilters.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "platform/DateTimeCore.h"

namespace gs {

namespace {

constexpr const char* kPairGetKey = "GROUPCHATPAIRGET";
constexpr const char* kPairAddKey = "GROUPCHATPAIRADD";
constexpr const char* kPairUpdateKey = "GROUPCHATPAIRUPDATE";
constexpr const char* kEventListCountKey = "EVENTLISTCOUNT";
// The item classes a chat counts: messages and shared event, file and
// web-meeting links.
constexpr const char* kChatItemClassKeys[] = {kEventClassGroupChatKey, "EVENTCLASSLINK", "FILECLASSLINK",
                                              "WEBMEETINGCLASSLINK"};

// The first value of the first row of a result text; empty when it has no
// row.
std::string FirstResultValue(const std::string& Text) {
  THeaderIndexList index;
  const std::vector<std::string> rows = ResultRows(Text, index);
  return rows.empty() ? std::string() : URLDecode(GetToken(rows.front(), 0, '&', false, false));
}

TGroupChatCache& SessionChatCache(TGWSessionObject& Session) {
  if (!Session.GroupChatCache) Session.GroupChatCache = std::make_unique<TGroupChatCache>();
  return static_cast<TGroupChatCache&>(*Session.GroupChatCache);
}

TGroupCacheChat* FindEntry(TGWSessionObject& Session, const std::string& GroupID, const std::string& FolderID) {
  if (!Session.GroupChatCache) return nullptr;
  return static_cast<TGroupCacheChat*>(SessionChatCache(Session).Get(TGroupCacheChat::GetKey(GroupID, FolderID)));
}

}  // namespace

TGroupCacheChat::TGroupCacheChat(TGWSessionObject& AO, const std::string& AGroupID, const std::string& AFolderID,
                                 const std::string& AFullFolder)
    : O(AO), FFullFolder(AFullFolder), GroupID(AGroupID), FolderID(AFolderID) {
  GetUnreadCount();
}

int32_t TGroupCacheChat::GetUnreadCount() {
  if (TimeStamp == -1) TimeStamp = LoadTimeStamp();
  if (FUnreadCount == -1) FUnreadCount = CountUnread();
  return FUnreadCount;
}

int32_t TGroupCacheChat::LoadTimeStamp() {
  const std::string stored = FirstResultValue(GWQueryToText(FormatGWStatement(kPairGetKey, {O.OwnerID, GroupID, FolderID})));
  if (!stored.empty()) return AnsiToInt(stored);
  // Never read: the pair is stored with the time still unknown (-1), so
  // that every item counts until the chat is read. A failed insert is not
  // reported (the database code logs it).
  ExecGWSQL(FormatGWStatement(kPairAddKey, {O.OwnerID, GroupID, FolderID, std::to_string(TimeStamp)}), nullptr, "");
  return 0;
}

int32_t TGroupCacheChat::CountUnread() {
  const int32_t index = FindChatFolderSession(O, FFullFolder);
  if (index < 0) return 0;
  std::string classes;
  for (const char* key : kChatItemClassKeys)
    classes += (classes.empty() ? "EvnClass=" : " or EvnClass=") + GWSQLLiteral(CalendarDefinition(key));
  std::string condition = "(Evn_Created > " + std::to_string(TimeStamp) + ") And (" + classes + ")";
  AddFolderFilter(&O, static_cast<size_t>(index), true, condition, 0);
  const std::string statement = FormatGWStatement(kEventListCountKey, {GroupID});
  if (statement.empty()) return 0;
  return AnsiToInt(FirstResultValue(GWQueryToText(statement + " AND (" + condition + ")")));
}

void TGroupCacheChat::Update() {
  TimeStamp = static_cast<int32_t>(DateTimeToUnixTime(NowLocal()));
  FUnreadCount = 0;
  ExecGWSQL(FormatGWStatement(kPairUpdateKey, {std::to_string(TimeStamp), O.OwnerID, GroupID, FolderID}), nullptr,
            "");
}

TGroupChatCache::~TGroupChatCache() { ClearAndFree(); }

TGroupCacheChat* GetGroupChatCache(TGWSessionObject& Session, const std::string& GroupID,
                                   const std::string& FolderID, const std::string& AFullFolder) {
  std::lock_guard<std::recursive_mutex> lock(Session.CS);
  TGroupChatCache& cache = SessionChatCache(Session);
  const std::string key = TGroupCacheChat::GetKey(GroupID, FolderID);
  if (auto* found = static_cast<TGroupCacheChat*>(cache.Get(key))) return found;
  if (AFullFolder.empty()) return nullptr;
  auto* entry = new TGroupCacheChat(Session, GroupID, FolderID, AFullFolder);
  cache.Add(key, entry);
  return entry;
}

void SetGroupChatCache(TGWSessionObject& Session, const std::string& GroupID, const std::string& FolderID) {
  std::lock_guard<std::recursive_mutex> lock(Session.CS);
  if (TGroupCacheChat* entry = FindEntry(Session, GroupID, FolderID)) entry->Update();
}

void InvalidateGroupChatCache(TGWSessionObject& Session, const std::string& FolderID) {
  std::lock_guard<std::recursive_mutex> lock(Session.CS);
  if (!Session.GroupChatCache) return;
  TGroupChatCache& cache = SessionChatCache(Session);
  for (TObject* object = cache.FindFirst(); object; object = cache.FindNext()) {
    auto* entry = static_cast<TGroupCacheChat*>(object);
    if (entry->FolderID != FolderID) continue;
    entry->Reset();
    Session.FolderRefresh.fetch_add(1, std::memory_order_relaxed);
    return;
  }
}

int32_t GetGroupChatUnreadCount(TGWSessionObject& Session, const std::string& GroupID, const std::string& FolderID,
                                const std::string& PathPrefix) {
  std::lock_guard<std::recursive_mutex> lock(Session.CS);
  TGroupCacheChat* entry = GetGroupChatCache(Session, GroupID, FolderID, PathPrefix + FolderID);
  return entry ? entry->GetUnreadCount() : 0;
}

int32_t FindChatFolderSession(TGWSessionObject& Session, const std::string& FullFolder) {
  for (size_t i = 0; i < Session.GroupSessions.size(); ++i) {
    const TGroupSession& group = Session.GroupSessions[i];
    if (group.GroupType == gtFolder && group.GroupInitFolder == FullFolder) return static_cast<int32_t>(i);
  }
  if (Session.GroupSessions.empty()) return -1;
  const std::string opened = GroupwareAPI().OpenFolder(Session.GroupSessions.front().GroupSessionID, FullFolder, 0);
  // Besides a new folder session the call may answer "1" (an owner's group
  // without a folder) or the id it was given (unknown): only a folder
  // session of this session counts.
  int32_t index = -1;
  if (opened.empty() || !FindGroup(Session, opened, index)) return -1;
  return Session.GroupSessions[static_cast<size_t>(index)].GroupType == gtFolder ? index : -1;
}

}  // namespace gs
