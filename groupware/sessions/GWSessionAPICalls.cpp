#include "groupware/sessions/GWSessionAPICalls.h"

#include "Components/Lib/ThreadLocks.h"
#include "groupware/records/GroupwareAPI.h"
#include "groupware/sessions/GWGroups.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWLogin.h"
#include "groupware/sessions/GWOwnerQueries.h"
#include "groupware/sessions/GWOwnership.h"
#include "groupware/sessions/GWSessionEntries.h"
#include "groupware/sessions/GWSessionTransactions.h"

namespace gs {

namespace {

// The records get borrowed pointers: they run inside an API call that holds
// its own reference to the session.
class TSessionAPICalls final : public IGroupwareAPI {
public:
  bool ExecSessionSQL(TGWSessionObject* Session, const std::string& SQL, bool CommitNow) override {
    return Session && gs::ExecSessionSQL(*Session, SQL, CommitNow);
  }
  bool BeginSessionTransaction(TGWSessionObject* Session) override {
    return Session && gs::BeginSessionTransaction(*Session);
  }
  bool CommitSessionTransaction(TGWSessionObject* Session) override {
    return Session && gs::CommitSessionTransaction(*Session, false);
  }
  void AddDeferredAction(TGWSessionObject* Session, TDeferredActionType Type, const std::string& Param) override {
    if (Session) gs::AddDeferredAction(*Session, Type, Param);
  }
  bool GetGroupSession(const std::string& GroupSessionID, TGWSessionObject*& Session, size_t& GroupIndex) override {
    TGWSessionRef ref;
    int32_t index = -1;
    const bool found = gs::GetGroupSession(GroupSessionID, ref, index);
    Session = ref.Get();
    if (found) GroupIndex = static_cast<size_t>(index);
    return found;
  }
  TGWSessionObject* GetSessionObject(const std::string& SessionID) override {
    return gs::GetSessionObject(SessionID, false, false).Get();
  }
  bool FileAccessLock(TGWSessionObject* Session, const std::string& FileName, uint32_t TimeOut) override {
    return Session && gs::FileAccessLock(*Session, FileName, TimeOut);
  }
  void FileAccessUnLock(TGWSessionObject* Session) override {
    if (Session) gs::FileAccessUnLock(*Session);
  }
  std::string LoginUser(const std::string& User, const std::string& Password) override {
    return gs::LoginUser(User, Password, std::string(), std::string());
  }
  bool LogoutUser(const std::string& SessionID) override { return gs::LogoutUser(SessionID); }
  bool SubstituteUser(const std::string& SessionID, const std::string& OwnerEmail) override {
    return gs::SubstituteUser(SessionID, OwnerEmail);
  }
  bool GetOwnerParams(const std::string& OwnerEmail, TOwnerParams& Params) override {
    return !gs::GetOwnerParams(OwnerEmail, Params, true).empty();
  }
  std::string GetOwnerEmail(TGWSessionObject* Session, const std::string& OwnerID) override {
    return gs::GetOwnerEmail(Session, OwnerID);
  }
  std::vector<std::string> GetOwnerEmails(TGWSessionObject* Session, const std::vector<std::string>& OwnerIDs) override {
    TAnsiStringList own;
    TOwnerEmailCache cache(Session ? Session->OwnerEmailCache : own);
    cache.AddOwnerIDs(OwnerIDs);
    std::vector<std::string> emails;
    for (const std::string& id : OwnerIDs) emails.push_back(cache.GetEmail(id));
    return emails;
  }
  std::string GetGroupOwner(const std::string& GroupID, bool ReturnEmail) override {
    return gs::GetGroupOwner(GroupID, ReturnEmail);
  }
  std::string OpenGroup(const std::string& SessionID, const std::string& Group) override {
    return gs::OpenGroup(SessionID, Group, std::string(), 0);
  }
  bool CloseGroup(const std::string& GroupSessionID) override { return gs::CloseGroup(GroupSessionID); }
  std::string GetPrimaryGroupID(const std::string& OwnerEmail, const std::string& OwnerID) override {
    return gs::GetPrimaryGroupID(OwnerEmail, OwnerID);
  }
  bool IsItemOfSessionOwner(TGWSessionObject* Session, size_t GroupIndex, const std::string& Row,
                            const THeaderIndexList& Index) override {
    return Session && gs::IsOwnItemRow(*Session, GroupIndex, Row, Index);
  }
};

TSessionAPICalls* gCalls = nullptr;
IGroupwareAPI* gPrevious = nullptr;

// The follow-ups built so far; the other slots stay empty until their units
// exist.
constexpr TGWSessionEntries kEntries = {
    [](const std::string& SessionID, const std::string& Group, const std::string& Title, int32_t Flags) {
      return !gs::OpenGroup(SessionID, Group, Title, Flags).empty();
    },
    [](const std::string& SessionID) { return gs::LogoutUser(SessionID); },
    gs::CloseSubscribedGroupSessions,
};
const TGWSessionEntries* gPreviousEntries = nullptr;

}  // namespace

void InitializeGWSessionAPICalls() {
  gCalls = new TSessionAPICalls();
  gPrevious = SetGroupwareAPI(gCalls);
  gPreviousEntries = SetGWSessionEntries(&kEntries);
}

void FinalizeGWSessionAPICalls() {
  {
    TThreadLockGuard lock(0, kSessionLookupLockTag);
    GWSessionTable().ClearAndFree();
  }
  SetGWSessionEntries(gPreviousEntries);
  gPreviousEntries = nullptr;
  SetGroupwareAPI(gPrevious);
  gPrevious = nullptr;
  delete gCalls;
  gCalls = nullptr;
}

}  // namespace gs
