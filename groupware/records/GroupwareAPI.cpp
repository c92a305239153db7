#include "groupware/records/GroupwareAPI.h"

#include "Components/Lib/SeamRegistry.h"
#include "platform/DateTimeCore.h"

namespace gs {

namespace {

IGroupwareAPI gDefaults;
std::atomic<IGroupwareAPI*> gServed{nullptr};
TGWSessionTable* gSessionTable = nullptr;

}  // namespace

// ---- the failing answers used while no API is served ----------------------------

std::string IGroupwareAPI::GetPrimaryGroupID(const std::string&, const std::string&) { return std::string(); }
bool IGroupwareAPI::ExecSessionSQL(TGWSessionObject*, const std::string&, bool) { return false; }
bool IGroupwareAPI::BeginSessionTransaction(TGWSessionObject*) { return false; }
bool IGroupwareAPI::CommitSessionTransaction(TGWSessionObject*) { return false; }

std::string IGroupwareAPI::OpenFolder(const std::string& GroupSessionID, const std::string&, int32_t) {
  return GroupSessionID;
}

bool IGroupwareAPI::CloseGroup(const std::string&) { return false; }
bool IGroupwareAPI::MoveItems(const std::string&, const std::string&, const std::string&, bool) { return false; }

bool IGroupwareAPI::DeleteFolderItems(const std::string&, const std::string&, int32_t, const std::string&) {
  return false;
}

void IGroupwareAPI::AddDeferredAction(TGWSessionObject*, TDeferredActionType, const std::string&) {}

bool IGroupwareAPI::GetGroupSession(const std::string&, TGWSessionObject*&, size_t&) { return false; }

int32_t IGroupwareAPI::GetGroupChatUnreadCount(TGWSessionObject*, const std::string&, const std::string&,
                                               const std::string&) {
  return 0;
}

std::string IGroupwareAPI::GetOwnerEmail(TGWSessionObject*, const std::string&) { return std::string(); }
bool IGroupwareAPI::ShouldSync(const std::string&, const std::string&) { return false; }
std::string IGroupwareAPI::GetOwnerFolderList(const std::string&) { return std::string(); }

// Attachment store and item locks.
std::string IGroupwareAPI::GetItemInfo(const std::string&, const std::string&) { return std::string(); }

std::string IGroupwareAPI::AddEventInfo(const std::string&, const std::string&, const std::string&, int32_t,
                                        const std::string&) {
  return std::string();
}

std::string IGroupwareAPI::AddContactInfo(const std::string&, const std::string&, const std::string&,
                                          const std::string&) {
  return std::string();
}

std::string IGroupwareAPI::GetGroupOwner(const std::string&, bool) { return std::string(); }
TGWSessionObject* IGroupwareAPI::GetSessionObject(const std::string&) { return nullptr; }

// Files-path folders.
std::string IGroupwareAPI::LoginUser(const std::string&, const std::string&) { return std::string(); }
bool IGroupwareAPI::LogoutUser(const std::string&) { return false; }
bool IGroupwareAPI::SubstituteUser(const std::string&, const std::string&) { return false; }
std::string IGroupwareAPI::OpenGroup(const std::string&, const std::string&) { return std::string(); }

bool IGroupwareAPI::AddFolder(const std::string&, const std::string&, const std::string&, const std::string&) {
  return false;
}

bool IGroupwareAPI::DeleteFolder(const std::string&, const std::string&, int32_t) { return false; }
std::string IGroupwareAPI::GetFolderList(const std::string&, const std::string&, int32_t) { return std::string(); }

std::string IGroupwareAPI::GetEventList(const std::string&, const std::string&, const std::string&,
                                        const std::string&, int32_t) {
  return std::string();
}

// Contact photos and item revisions.
std::string IGroupwareAPI::GetContactDetailList(const std::string&, const std::string&) { return std::string(); }

std::string IGroupwareAPI::GetAttachment(const std::string&, const std::string&, const std::string&,
                                         const std::string&) {
  return std::string();
}

std::string IGroupwareAPI::GetContactLocations(const std::string&, const std::string&, const std::string&) {
  return std::string();
}

std::string IGroupwareAPI::GetItemAttachmentList(const std::string&, const std::string&) { return std::string(); }
bool IGroupwareAPI::GetOwnerParams(const std::string&, TOwnerParams&) { return false; }

std::vector<std::string> IGroupwareAPI::GetOwnerEmails(TGWSessionObject*, const std::vector<std::string>& OwnerIDs) {
  return std::vector<std::string>(OwnerIDs.size());
}

// Document conversion.
std::string IGroupwareAPI::CreateTicket(const std::string&, const std::string&) { return std::string(); }
std::string IGroupwareAPI::GetTicketInfo(const std::string&, const std::string&) { return std::string(); }
int32_t IGroupwareAPI::SetItemAppLock(const std::string&, const std::string&, int32_t) { return -1; }
int32_t IGroupwareAPI::ReleaseItemAppLock(const std::string&, const std::string&, int32_t) { return -1; }
bool IGroupwareAPI::DeleteItemAttachment(const std::string&, const std::string&, const std::string&) { return false; }
std::string IGroupwareAPI::GetEventInfo(const std::string&, const std::string&, const std::string&, bool) {
  return std::string();
}
std::string IGroupwareAPI::AddEventInfo(const std::string&, const std::string&, const std::string&, int32_t,
                                        const std::string&, const std::string&) {
  return std::string();
}
std::string IGroupwareAPI::GetEventContacts(const std::string&, const std::string&) { return std::string(); }
std::string IGroupwareAPI::GetEventRecurrence(const std::string&, const std::string&) { return std::string(); }
std::string IGroupwareAPI::GetEventReminders(const std::string&, const std::string&) { return std::string(); }
std::string IGroupwareAPI::GetEventExceptions(const std::string&, const std::string&) { return std::string(); }
std::string IGroupwareAPI::GetItemAttributes(const std::string&, const std::string&) { return std::string(); }
std::string IGroupwareAPI::AddEventContact(const std::string&, const std::string&, const std::string&) {
  return std::string();
}
std::string IGroupwareAPI::AddEventReminder(const std::string&, const std::string&, const std::string&) {
  return std::string();
}
std::string IGroupwareAPI::AddEventRecurrence(const std::string&, const std::string&, const std::string&) {
  return std::string();
}
std::string IGroupwareAPI::AddEventException(const std::string&, const std::string&, const std::string&) {
  return std::string();
}
std::string IGroupwareAPI::AddItemAttribute(const std::string&, const std::string&, const std::string&,
                                            const std::string&) {
  return std::string();
}
bool IGroupwareAPI::DeleteEventContact(const std::string&, const std::string&, const std::string&) { return false; }
bool IGroupwareAPI::DeleteEventReminder(const std::string&, const std::string&, const std::string&) { return false; }
bool IGroupwareAPI::DeleteEventRecurrence(const std::string&, const std::string&) { return false; }
bool IGroupwareAPI::DeleteItemAttribute(const std::string&, const std::string&, const std::string&,
                                        const std::string&) {
  return false;
}
bool IGroupwareAPI::SetItemTags(const std::string&, const std::string&, const std::string&, const std::string&) {
  return false;
}
std::string IGroupwareAPI::FindNoteID(const std::string&, const std::string&) { return std::string(); }
bool IGroupwareAPI::IsItemOfSessionOwner(TGWSessionObject*, size_t, const std::string&, const THeaderIndexList&) {
  return false;
}
std::string IGroupwareAPI::GetFolderInfo(const std::string&) { return std::string(); }
bool IGroupwareAPI::TicketGrantsItem(TGWSessionObject*, size_t, const std::string&) { return false; }
TDateTime IGroupwareAPI::NextOccurrence(const std::string&, const std::string&) { return 0; }
bool IGroupwareAPI::RollbackSessionTransaction(TGWSessionObject*) { return false; }
// Versit parameters and attachment access.
std::string IGroupwareAPI::GetContactList(const std::string&, const std::string&, const std::string&,
                                          const std::string&) {
  return std::string();
}

std::string IGroupwareAPI::GetWebDAVURL(const std::string&, const std::string&, const std::string&,
                                        const std::string&, bool) {
  return std::string();
}


std::string IGroupwareAPI::GetItemsVersit(const std::string&, const std::string&, const std::string&) {
  return std::string();
}

bool IGroupwareAPI::FileAccessLock(TGWSessionObject*, const std::string&, uint32_t) { return false; }
void IGroupwareAPI::FileAccessUnLock(TGWSessionObject*) {}
// Contacts to and from versit objects.
std::string IGroupwareAPI::GetContactInfo(const std::string&, const std::string&) { return std::string(); }

std::string IGroupwareAPI::AddContactLocation(const std::string&, const std::string&, const std::string&) {
  return std::string();
}

bool IGroupwareAPI::DeleteContactLocation(const std::string&, const std::string&, const std::string&) {
  return false;
}

std::string IGroupwareAPI::GetFreeBusyURL(const std::string&) { return std::string(); }


TGWSessionObject::TGWSessionObject() { TryDateTimeToFileDate(NowLocal(), TimeStamp); }

TGWSessionObject::~TGWSessionObject() {
  if (!FLockedFile.empty()) GroupwareAPI().FileAccessUnLock(this);
}

bool TGWSessionTable::ItemTimeStamp(TObject* Item, int32_t& Stamp) {
  auto* session = dynamic_cast<TGWSessionObject*>(Item);
  if (!session) return false;
  Stamp = session->TimeStamp;
  return true;
}

IGroupwareAPI& GroupwareAPI() {
  IGroupwareAPI* served = gServed.load(std::memory_order_acquire);
  return served ? *served : gDefaults;
}

IGroupwareAPI* SetGroupwareAPI(IGroupwareAPI* Calls) { return ServeSeam(gServed, Calls, "SetGroupwareAPI"); }

TGWSessionTable& GWSessionTable() { return *gSessionTable; }

// Limits of the session table: idle sessions go after four hours (the
// sessions' own lifetime value), and at most this many are kept.
constexpr int32_t kSessionIdleSeconds = 4 * 60 * 60;
constexpr int32_t kSessionMaxCount = 100000;

void InitializeGroupwareAPI() { gSessionTable = new TGWSessionTable(kSessionIdleSeconds, kSessionMaxCount); }

void FinalizeGroupwareAPI() {
  if (!gSessionTable) return;
  gSessionTable->ClearAndFree();
  delete gSessionTable;
  gSessionTable = nullptr;
}

}  // namespace gs
