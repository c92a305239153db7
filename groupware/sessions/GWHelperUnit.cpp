/*
 * Keeps the session state that groupware calls share. NewSessionObject puts a session in the
 * table, GetSessionObject finds it again, stamps it and runs the actions queued by
 * AddDeferredAction, and GetGroupSession and ResolveVirtualFolderItem build on that lookup to
 * reach a single group session. Where both are needed, thread lock 0 is taken before a session's
 * shard lock. The file locks, the statistics and the files synchronisation records are
 * process-wide objects that exist between InitializeGWHelperUnit and FinalizeGWHelperUnit.
 */
#include "groupware/sessions/GWHelperUnit.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/SystemSyncObjects.h"
#include "Components/Lib/ThreadLocks.h"
#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/sessions/GWSessionEntries.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitCore.h"

namespace gs {

namespace {

constexpr const char* kItemGroupFolderKey = "ITEMGROUPFOLDER";

uint32_t gSessionSerial = 0;  // under thread lock 0
TSyncObjHash* gFileLocks = nullptr;
TRealtimeStatistics* gStatistics = nullptr;
std::atomic<TFilesSynchronizationInfo*> gFilesSync{nullptr};
std::atomic<TFilesSyncClock> gFilesSyncClock{nullptr};

int32_t FileDateOf(TDateTime value) {
  int32_t stamp = 0;
  TryDateTimeToFileDate(value, stamp);
  return stamp;
}

// The table key of a session or group session id.
std::string_view SessionKey(const std::string& SessionID) {
  // Both "abc" and "abc-2" give "abc". The result is a view into SessionID, so that string must
  // outlive the key.
  const size_t dash = SessionID.find('-');
  return TrimView(dash == std::string::npos ? std::string_view(SessionID) : std::string_view(SessionID).substr(0, dash));
}

void CountSessions(TGWSessionTable& table) {
  if (gStatistics) gStatistics->SetServerConns(static_cast<uint32_t>(table.GetCount()));
}

}  // namespace

TRealtimeStatistics& GWSessionStatistics() { return *gStatistics; }

// ---- the table -------------------------------------------------------------------

TGWSessionRef NewSessionObject() {
  const TDateTime now = NowLocal();
  TThreadLockGuard lock(0, kSessionCreateLockTag);
  TGWSessionObject* session = nullptr;
  try {
    // The new object's own reference becomes the table's.
    session = new TGWSessionObject();
    session->SessionID = NewUniqueToken();
    session->SetTimeStamp(FileDateOf(now));
    session->Start = now;
    session->ThreadID = static_cast<uint64_t>(::gettid());
    session->SessionHandle = gSessionSerial++;
    session->SetLastAccess(now);
    session->Expires = kSessionLifetime;
    // Two references exist from here: this one for the caller and the object's own for the table.
    // When Add throws, unwinding drops this one before the catch block gives up the other.
    TGWSessionRef result(session);
    TGWSessionTable& table = GWSessionTable();
    table.Add(session->SessionID, session);
    CountSessions(table);
    return result;
  } catch (...) {
    ReleaseOrFreeAndNil(session);
    return TGWSessionRef();
  }
}

TGWSessionRef GetSessionObject(const std::string& SessionID, bool AllowMeeting, bool Remove) {
  const std::string_view key = SessionKey(SessionID);
  TGWSessionRef session;
  std::vector<TDeferredAction> actions;
  // Found, the session is stamped, its queued actions are moved out and the
  // caller's reference is taken, all under its shard's lock; a removal
  // also holds lock 0, as every change of the table does. Unless actions
  // are queued, only the session's counter is read and written.
  const auto take = [&](TGWSessionCounter& found) {
    // The table ignores case; a session id is matched exactly.
    if (found.Id() != key) return false;
    session = TGWSessionRef(found);
    found.LastAccess = NowLocal();
    found.TimeStamp = FileDateOf(found.LastAccess);
    if (found.HasDeferredActions) {
      // Swapping empties the session's list, so a queued action is taken by one lookup only. The
      // flag is cleared under the same shard lock under which AddDeferredAction sets it.
      actions.swap(found.Session().DeferredActions);
      found.HasDeferredActions = false;
    }
    return true;
  };
  try {
    TGWSessionTable& table = GWSessionTable();
    if (!Remove) {
      table.Visit(key, take);
    } else {
      TThreadLockGuard lock(0, kSessionLookupLockTag);
      // The reference that take stores in session keeps the object alive when the table's own is
      // released below.
      if (TGWSessionObject* found = table.Visit(key, take)) {
        table.Delete(found->SessionID);
        found->_Release();  // the table's reference
        CountSessions(table);
      }
    }
  } catch (...) {
  }
  // Run only after the shard lock is free, because an action can come back into this lookup: a
  // logout without a LogoutUser entry calls GetSessionObject with Remove.
  if (!Remove && !actions.empty()) RunDeferredActions(session, actions);
  if (!session) return session;
  if (AllowMeeting || !session.Counter()->MeetingSession || Remove) return session;
  // The refused session has already been stamped and its queued actions have run; only the
  // reference is withheld.
  session->LastError = kGWErrRights;
  return TGWSessionRef();
}

bool FindGroup(const TGWSessionObject& Session, const std::string& GroupSessionID, int32_t& GroupIndex) {
  for (size_t i = 0; i < Session.GroupSessions.size(); ++i)
    if (Session.GroupSessions[i].GroupSessionID == GroupSessionID) {
      GroupIndex = static_cast<int32_t>(i);
      return true;
    }
  return false;
}

bool GetGroupSession(const std::string& GroupSessionID, TGWSessionRef& Session, int32_t& GroupIndex) {
  // For "abc-2" this finds session "abc", and FindGroup then needs an entry whose id is exactly
  // "abc-2". Passing false for AllowMeeting keeps meeting-only sessions out.
  Session = GetSessionObject(GroupSessionID, false, false);
  if (!Session) return false;
  if (FindGroup(*Session.Get(), GroupSessionID, GroupIndex)) return true;
  // Session stays filled here, so that the caller can read the error from it although the answer
  // is False.
  Session->LastError = kGWErrGroupSession;
  return false;
}

int32_t FindGroupIndex(const std::string& GroupID, const TGWSessionObject& Session) {
  for (size_t i = 0; i < Session.GroupSessions.size(); ++i)
    if (Session.GroupSessions[i].GroupID == GroupID) return static_cast<int32_t>(i);
  return -1;
}

bool IsGlobalGroupOpen(const TGWSessionObject& Session, const std::string& GroupID) {
  for (const TGroupSession& group : Session.GroupSessions)
    if (group.GroupType == gtGroup && group.GroupGlobal && group.GroupID == GroupID) return true;
  return false;
}

// ---- deferred actions --------------------------------------------------------------

void AddDeferredAction(TGWSessionObject& Session, TDeferredActionType Type, const std::string& Param1) {
  if (Session.IgnoreDeferredActions) return;
  // Other sessions' threads queue under lock 0 and the session's shard
  // lock; the owner's lookup takes the list under the shard lock.
  TThreadLockGuard lock(0, kSessionLookupLockTag);
  // The same order as in a removal, lock 0 first and then the shard, so that the two cannot wait
  // for each other.
  std::lock_guard<std::mutex> shard(GWSessionTable().ShardLock(Session));
  Session.DeferredActions.push_back({Type, Param1});
  // GetSessionObject looks at the list only when this flag is set, so without it the new action
  // would lie there unread.
  Session.Counter().HasDeferredActions = true;
}

bool RunDeferredActions(TGWSessionRef& Session, const std::vector<TDeferredAction>& Actions) {
  const TGWSessionEntries& entries = GWSessionEntries();
  for (const TDeferredAction& action : Actions) {
    // Checked on each round because a logout empties Session. With the actions tags, logout,
    // holidays, the first two are carried out and the third is skipped.
    if (!Session) break;
    TGWSessionObject& session = *Session.Get();
    switch (action.Type_) {
      case datSubscribe:
        if (entries.OpenGroup) entries.OpenGroup(session.SessionID, "*", std::string(), 3);
        break;
      case datUnsubscribe:
        if (entries.CloseSubscribedGroupSessions) entries.CloseSubscribedGroupSessions(session, action.Param1);
        break;
      case datLogout:
        if (entries.LogoutUser)
          entries.LogoutUser(session.SessionID);
        else
          GetSessionObject(session.SessionID, true, true);
        // Dropped only after the calls above, which still read SessionID from the object this
        // reference keeps alive.
        Session.Reset();
        break;
      case datHolidays:
        if (entries.ReleaseHolidays) entries.ReleaseHolidays(session);
        break;
      case datTags:
        if (entries.ReleaseTags) entries.ReleaseTags(session, action.Param1);
        break;
    }
  }
  return true;
}

// ---- file-access lock --------------------------------------------------------------

bool FileAccessLock(TGWSessionObject& Session, const std::string& FileName, uint32_t TimeOut) {
  // One lock at a time per session: a second request fails at once, without waiting, even for the
  // same file name.
  if (!Session.FLockedFile.empty()) {
    Session.LastError = kGWErrFileLockHeld;
    return false;
  }
  if (!gFileLocks || !gFileLocks->TryLock(FileName, TimeOut)) return false;
  Session.FLockedFile = FileName;
  return true;
}

void FileAccessUnLock(TGWSessionObject& Session) {
  if (Session.FLockedFile.empty()) return;
  if (gFileLocks) gFileLocks->Unlock(Session.FLockedFile);
  Session.FLockedFile.clear();
}

// ---- virtual folders ---------------------------------------------------------------

bool GetItemGroupAndFolder(const std::string& ItemID, bool IsEventTable, std::string& GroupID, std::string& Folder) {
  bool result = false;
  // The answer is kept so that the database session is left at the end only when this call entered
  // it; one entered by an outer caller stays open.
  const bool entered = DBThreadSession(true);
  TCDBQuery* query = nullptr;
  try {
    // One statement over both tables: the id goes into the slot of the
    // table asked for, as a quoted literal.
    const std::string sql = FormatGWStatement(
        kItemGroupFolderKey, {IsEventTable ? ItemID : std::string(), IsEventTable ? std::string() : ItemID});
    if (!sql.empty()) query = OpenGWQuery(sql, nullptr, false);
    if (query) {
      GroupID = query->FieldUTF8ByIndex(0);
      Folder = query->FieldUTF8ByIndex(1);
      result = !GroupID.empty();
    }
  } catch (...) {
    result = false;
  }
  // The query is released before the database session is left, and in a try of its own so that a
  // failing release does not skip that step.
  try {
    ReleaseGWQuery(query);
  } catch (...) {
  }
  if (entered) DBThreadSession(false);
  return result;
}

bool ResolveVirtualFolderItem(TGWSessionRef& Session, int32_t& GroupIndex, const std::string& ItemID) {
  if (!Session || ItemID.empty() || GroupIndex < 0 ||
      static_cast<size_t>(GroupIndex) >= Session->GroupSessions.size())
    return false;
  // A reference into the current session, so its last use must come before Session is replaced
  // below, which may drop the reference that keeps that session alive.
  TGroupSession& entry = Session->GroupSessions[static_cast<size_t>(GroupIndex)];
  if (!entry.VirtualFolder) return false;
  if (entry.ItemCacheID != ItemID) {
    std::string group, folder;
    if (!GetItemGroupAndFolder(ItemID, IsEventFolderType(entry.FolderType), group, folder)) return false;
    const TVirtualFolder* member = nullptr;
    for (const TVirtualFolder& candidate : entry.Folders)
      if (candidate.GroupID == group && candidate.GroupFolder == folder) {
        member = &candidate;
        break;
      }
    if (!member) return false;
    // Stored only after a member was found, so a failed search keeps the item remembered before.
    // The member's id is kept, not its index, and GetGroupSession looks it up afresh on each call.
    entry.ItemCacheID = ItemID;
    entry.ItemCacheGroupSessionID = member->GroupSessionID;
  }
  // Locals take the lookup's result, so Session and GroupIndex are unchanged whenever the answer
  // is False.
  TGWSessionRef memberSession;
  int32_t memberIndex = -1;
  // A member whose group session was closed cannot serve the item.
  if (!GetGroupSession(entry.ItemCacheGroupSessionID, memberSession, memberIndex)) return false;
  Session = memberSession;
  GroupIndex = memberIndex;
  return true;
}

void ClearItemCache(TGWSessionObject& Session, const std::string& ItemID) {
  if (ItemID.empty()) return;
  for (TGroupSession& group : Session.GroupSessions)
    if (group.VirtualFolder && group.ItemCacheID == ItemID) {
      group.ItemCacheID.clear();
      group.ItemCacheGroupSessionID.clear();
    }
}

// ---- meetings ----------------------------------------------------------------------

bool CheckMeetingAccess(const std::string& MeetingID, int32_t& ErrorCode, int32_t Mode) {
  const TGWMeetingCalls& meetings = GWMeetingCalls();
  // Without a meeting service meetings are as good as switched off.
  if (!GroupwareSessionsSettings().MeetingEnabled || !meetings.SplitId) {
    ErrorCode = kMeetingAccessDisabled;
    return false;
  }
  // The bits combine: Mode 1 lets an empty id pass here, and Mode 3 also skips the remote check
  // below. ErrorCode is written only on a refusal.
  if (!(Mode & mamAllowEmptyID) && MeetingID.empty()) {
    ErrorCode = kMeetingAccessNotFound;
    return false;
  }
  if (Mode & mamAllowRemote) return true;
  std::string id = MeetingID, remote;
  meetings.SplitId(id, remote);
  if (!remote.empty()) {
    ErrorCode = kMeetingAccessRemote;
    return false;
  }
  return true;
}

bool AuthenticateMeeting(const TGWSessionObject& Session, const std::string& MeetingID, int32_t& ErrorCode,
                         int32_t Mode) {
  if (!CheckMeetingAccess(MeetingID, ErrorCode, Mode)) return false;
  // Mode 4 refuses a session without Super with 126 even when MeetingAllowed is set; without that
  // bit either of the two is enough.
  if ((Mode & mamOnlySuper) && !Session.Super) {
    ErrorCode = kMeetingAccessOnlySuper;
    return false;
  }
  if (Session.Super || Session.MeetingAllowed) return true;
  ErrorCode = kMeetingAccessNotAllowed;
  return false;
}

// ---- files synchronisation --------------------------------------------------------

TFilesSyncClock SetFilesSyncClock(TFilesSyncClock Clock) { return gFilesSyncClock.exchange(Clock); }

TDateTime FilesSyncNow() {
  if (TFilesSyncClock clock = gFilesSyncClock.load()) return clock();
  // Monotonic, so that a clock set back or a change of daylight saving time
  // neither holds a group back nor lets it through early.
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  // 43200 seconds on the steady clock give 1.0 + 0.5 = 1.5. The values serve to measure intervals
  // and are not calendar dates.
  return 1.0 + std::chrono::duration<double>(since).count() / 86400.0;
}

bool TFilesSynchronizationRecord::ShouldSync(TDateTime Now) {
  // With LastSync 2.0, a question at 2.02 compares against about 1.999 and is refused, while one
  // at 2.03 compares against about 2.009, passes and stamps 2.03. A refusal leaves LastSync alone,
  // so frequent questions do not put off the next pass.
  if (LastSync != 0 && LastSync >= Now - kFilesSyncInterval) return false;
  LastSync = Now;
  return true;
}

TFilesSynchronizationInfo::TFilesSynchronizationInfo() : Hash(std::make_unique<THashObjectCollection>()) {}

TFilesSynchronizationInfo::~TFilesSynchronizationInfo() { Hash->ClearAndFree(); }

bool TFilesSynchronizationInfo::ShouldSync(const std::string& GroupID, const std::string& OwnerEmail) {
  TFilesSynchronizationInfo* info = gFilesSync.load();
  return info && info->ShouldSyncNow(GroupID, OwnerEmail);
}

bool TFilesSynchronizationInfo::ShouldSyncNow(const std::string& GroupID, const std::string& OwnerEmail) {
  const TDateTime now = FilesSyncNow();
  try {
    // Test and stamp happen under one lock, so two threads asking about the same group cannot both
    // be let through.
    std::lock_guard<std::mutex> lock(CS);
    auto* record = static_cast<TFilesSynchronizationRecord*>(Hash->Get(GroupID));
    if (!record) {
      auto made = std::make_unique<TFilesSynchronizationRecord>(0, OwnerEmail);
      // The unique_ptr owns the record until Add has returned, so a throwing Add does not leak it.
      // A new record has LastSync 0, so a group's first question is answered True.
      Hash->Add(GroupID, made.get());
      record = made.release();
    }
    return record->ShouldSync(now);
  } catch (...) {
    return false;
  }
}

void TFilesSynchronizationInfo::ResyncAllNeeded() {
  if (TFilesSynchronizationInfo* info = gFilesSync.load()) info->ResyncAll();
}

void TFilesSynchronizationInfo::ResyncAll() {
  const TDateTime now = FilesSyncNow();
  std::vector<std::string> owners;
  {
    std::lock_guard<std::mutex> lock(CS);
    for (auto it = Hash->GetHashIterator(); it->validEntry(); it->next()) {
      auto* record = static_cast<TFilesSynchronizationRecord*>(it->getValue());
      if (record->ShouldSync(now)) owners.push_back(record->OwnerEmail);
    }
  }
  // The listings ask ShouldSync again: not under CS.
  for (const std::string& owner : owners) GetOwnerFolderList(owner);
}

std::string TFilesSynchronizationInfo::GetOwnerFolderList(const std::string& OwnerEmail) {
  // Without a superuser name the login would be the anonymous one.
  const std::string user = GroupwareSessionsSettings().SuperUser;
  if (user.empty()) return std::string();
  // The calls go through the served API: the login, groups and folder
  // lists are built on this unit.
  IGroupwareAPI& api = GroupwareAPI();
  const std::string session = api.LoginUser(user, GroupwareSuperUserPassword());
  if (session.empty()) return std::string();
  std::string result;
  try {
    if (api.SubstituteUser(session, OwnerEmail)) {
      const std::string group = api.OpenGroup(session, std::string());
      if (!group.empty()) result = api.GetFolderList(group, std::string(), 0);
    }
  } catch (...) {
    result.clear();
  }
  // Reached after a failure too, since exceptions are caught above; otherwise the superuser
  // session would stay logged in.
  api.LogoutUser(session);
  return result;
}

// ---- unit --------------------------------------------------------------------------

void InitializeGWHelperUnit() {
  // Each object is made only when missing, so a repeated call keeps the existing ones and their
  // contents.
  if (!gFileLocks) gFileLocks = new TSyncObjHash(sohEvent);
  if (!gStatistics) gStatistics = new TRealtimeStatistics();
  if (!gFilesSync.load()) gFilesSync.store(new TFilesSynchronizationInfo());
}

void FinalizeGWHelperUnit() {
  // The pointer is cleared before the object is deleted: later ShouldSync calls answer False and
  // ResyncAllNeeded does nothing.
  delete gFilesSync.exchange(nullptr);
  delete gStatistics;
  gStatistics = nullptr;
  delete gFileLocks;
  gFileLocks = nullptr;
}

}  // namespace gs
