// Unit GWHelperUnit: the groupware sessions' table and lookups. A session
// is found by its id or by the id of one of its group sessions (the text
// before the first "-"); each lookup stamps it, takes the actions other
// sessions queued for it and hands the caller a reference of its own, so a
// session that expires or logs out meanwhile stays valid for that caller.
// Also here: the group-session lookups, the redirection of a virtual
// folder's item to its member folder, the per-session file-access lock,
// the meeting access check, and when a group's files folders are next
// compared with their directories.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/RealtimeStatisticsUnit.h"
#include "Components/Lib/TypesUnit.h"
#include "groupware/records/GroupwareAPI.h"

namespace gs {

// A counted reference to a session; empty when there is none. It counts
// through the session's counter, so taking and dropping one leaves the
// large session object alone.
class TGWSessionRef {
public:
  TGWSessionRef() = default;
  explicit TGWSessionRef(TGWSessionObject* Session) {
    if (Session) Take(Session->Counter());
  }
  explicit TGWSessionRef(TGWSessionCounter& Counter) { Take(Counter); }
  TGWSessionRef(const TGWSessionRef& Other) {
    if (Other.FCounter) Take(*Other.FCounter);
  }
  TGWSessionRef(TGWSessionRef&& Other) noexcept
      : FSession(std::exchange(Other.FSession, nullptr)), FCounter(std::exchange(Other.FCounter, nullptr)) {}
  TGWSessionRef& operator=(TGWSessionRef Other) noexcept {
    std::swap(FSession, Other.FSession);
    std::swap(FCounter, Other.FCounter);
    return *this;
  }
  ~TGWSessionRef() { Reset(); }

  void Reset() {
    FSession = nullptr;
    if (TGWSessionCounter* counter = std::exchange(FCounter, nullptr)) TRetainableObject::ReleaseThrough(counter);
  }
  TGWSessionObject* operator->() const { return FSession; }
  TGWSessionObject* Get() const { return FSession; }
  // The session's counter, reached without reading the session.
  TGWSessionCounter* Counter() const { return FCounter; }
  explicit operator bool() const { return FSession != nullptr; }

private:
  void Take(TGWSessionCounter& Counter) {
    Counter.Retain();
    FCounter = &Counter;
    FSession = &Counter.Session();
  }
  TGWSessionObject* FSession = nullptr;
  TGWSessionCounter* FCounter = nullptr;
};

inline constexpr const char* kSessionCreateLockTag = "GWHelperUnit_205";
inline constexpr const char* kSessionLookupLockTag = "GWHelperUnit_203";

// Sessions live 1/6 day by their own lifetime value.
inline constexpr TDateTime kSessionLifetime = 1.0 / 6.0;

// Bits of the meeting check's Mode.
inline constexpr int32_t mamAllowEmptyID = 1;
inline constexpr int32_t mamAllowRemote = 2;
inline constexpr int32_t mamOnlySuper = 4;

// Meeting error codes of the access check.
inline constexpr int32_t kMeetingAccessNotFound = 104;
inline constexpr int32_t kMeetingAccessNotAllowed = 110;
inline constexpr int32_t kMeetingAccessDisabled = 111;
inline constexpr int32_t kMeetingAccessRemote = 118;
inline constexpr int32_t kMeetingAccessOnlySuper = 126;

// A new session with a fresh id, stamped and in the table; empty when it
// could not be made.
TGWSessionRef NewSessionObject();
// The session of a session or group session id. With Remove the session
// leaves the table and its queued actions are dropped; the caller's
// reference is the last one. A meeting-only session is refused (LastError
// 3) unless AllowMeeting or Remove.
TGWSessionRef GetSessionObject(const std::string& SessionID, bool AllowMeeting, bool Remove);
// The session and the index of the group session with that exact id. An
// open session without it gets LastError 6 and comes back with False.
bool GetGroupSession(const std::string& GroupSessionID, TGWSessionRef& Session, int32_t& GroupIndex);
bool FindGroup(const TGWSessionObject& Session, const std::string& GroupSessionID, int32_t& GroupIndex);
// The first group session of that group; -1 when none.
int32_t FindGroupIndex(const std::string& GroupID, const TGWSessionObject& Session);
bool IsGlobalGroupOpen(const TGWSessionObject& Session, const std::string& GroupID);

// Queues an action the session runs at its next lookup (not for a session
// that ignores them).
void AddDeferredAction(TGWSessionObject& Session, TDeferredActionType Type, const std::string& Param1);
// Runs the actions in order; a logout ends the session (Session empty) and
// the rest are not run.
bool RunDeferredActions(TGWSessionRef& Session, const std::vector<TDeferredAction>& Actions);

// The named file lock for the session, waiting up to TimeOut ms; False and
// LastError 19 when it already holds one, False when it was not had in
// time.
bool FileAccessLock(TGWSessionObject& Session, const std::string& FileName, uint32_t TimeOut);
void FileAccessUnLock(TGWSessionObject& Session);

// The group and folder of an item of the event or the contact table.
bool GetItemGroupAndFolder(const std::string& ItemID, bool IsEventTable, std::string& GroupID, std::string& Folder);
// For a virtual folder's item: Session and GroupIndex become the member
// folder session that holds it (remembered for the next call with that
// item). False when the entry is no virtual folder, the item is not in a
// member folder or that member's session is gone.
bool ResolveVirtualFolderItem(TGWSessionRef& Session, int32_t& GroupIndex, const std::string& ItemID);
// Forgets the redirection of a moved or deleted item.
void ClearItemCache(TGWSessionObject& Session, const std::string& ItemID);

// Whether meeting calls may go on; ErrorCode gets the refusal's code.
bool CheckMeetingAccess(const std::string& MeetingID, int32_t& ErrorCode, int32_t Mode);
bool AuthenticateMeeting(const TGWSessionObject& Session, const std::string& MeetingID, int32_t& ErrorCode,
                         int32_t Mode);

// ---- files synchronisation --------------------------------------------------------

// A group is let through at most once in this many days (30 minutes).
inline constexpr TDateTime kFilesSyncInterval = 1.0 / 48.0;

// The files synchronisation's clock, in days; a test serves its own
// (nullptr: a monotonic clock, counted from one day so that 0 stays
// "never").
using TFilesSyncClock = TDateTime (*)();
TFilesSyncClock SetFilesSyncClock(TFilesSyncClock Clock);
TDateTime FilesSyncNow();

class TFilesSynchronizationRecord : public TObject {
public:
  TFilesSynchronizationRecord(TDateTime ALastSync, const std::string& AOwnerEmail)
      : LastSync(ALastSync), OwnerEmail(AOwnerEmail) {}
  // Due when the last let-through is more than the interval before Now
  // (never counts as due); a due record is stamped Now.
  bool ShouldSync(TDateTime Now);

  TDateTime LastSync = 0;
  // The address the record was made with; later questions do not change it.
  std::string OwnerEmail;
};

// When each group last had its files folders compared with the disk, by
// group id. Records are made on a group's first question and kept until
// the object goes.
class TFilesSynchronizationInfo {
public:
  TFilesSynchronizationInfo();
  ~TFilesSynchronizationInfo();
  TFilesSynchronizationInfo(const TFilesSynchronizationInfo&) = delete;
  TFilesSynchronizationInfo& operator=(const TFilesSynchronizationInfo&) = delete;

  // The process-wide object's answer; False when there is none.
  static bool ShouldSync(const std::string& GroupID, const std::string& OwnerEmail);
  bool ShouldSyncNow(const std::string& GroupID, const std::string& OwnerEmail);
  // ResyncAll of the process-wide object, when there is one.
  static void ResyncAllNeeded();
  // Lists the folders of the owner of every due group (once per group),
  // outside the lock, which queues their files synchronisation.
  void ResyncAll();
  // The owner's primary-group folder list, read through a superuser session
  // switched to the owner and logged out again; empty when any step fails.
  static std::string GetOwnerFolderList(const std::string& OwnerEmail);

private:
  std::unique_ptr<THashObjectCollection> Hash;
  std::mutex CS;
};

// The sessions' connection statistics (made at unit start-up).
TRealtimeStatistics& GWSessionStatistics();

void InitializeGWHelperUnit();
void FinalizeGWHelperUnit();

}  // namespace gs
