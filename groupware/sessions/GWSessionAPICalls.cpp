/*
 * Connects the records units with the session units through two tables of calls. TSessionAPICalls
 * implements the interface the records use and hands calls to the gs functions, filling in fixed
 * arguments, turning returned text into success flags, or answering false, 0 or nothing where a
 * session is required and none is given. kEntries offers a second set of hooks as plain functions.
 * InitializeGWSessionAPICalls installs both and remembers what was there before;
 * FinalizeGWSessionAPICalls empties the session table first and then puts the former ones back, so
 * the two must be called as a pair.
 */
#include "groupware/sessions/GWSessionAPICalls.h"

#include <mutex>

#include "Components/Lib/ThreadLocks.h"
#include "groupware/records/GWAttachmentAccess.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GroupwareAPI.h"
#include "groupware/sessions/GWAddressBookSync.h"
#include "groupware/sessions/GWAppLocks.h"
#include "groupware/sessions/GWEventChildren.h"
#include "groupware/sessions/GWEventWrite.h"
#include "groupware/sessions/GWContactWrites.h"
#include "groupware/sessions/GWContacts.h"
#include "groupware/sessions/GWGroupChatCache.h"
#include "groupware/sessions/GWEventInfo.h"
#include "groupware/sessions/GWFolderList.h"
#include "groupware/sessions/GWGroups.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWHolidays.h"
#include "groupware/sessions/GWIntervals.h"
#include "groupware/sessions/GWItemAttachments.h"
#include "groupware/sessions/GWItemAttributes.h"
#include "groupware/sessions/GWItemDispatch.h"
#include "groupware/sessions/GWItemLists.h"
#include "groupware/sessions/GWItemMoves.h"
#include "groupware/sessions/GWItemQueries.h"
#include "groupware/sessions/GWLogin.h"
#include "groupware/sessions/GWMeetings.h"
#include "groupware/sessions/GWOpenFolder.h"
#include "groupware/sessions/GWOwnerQueries.h"
#include "groupware/sessions/GWOwnership.h"
#include "groupware/sessions/GWReminders.h"
#include "groupware/sessions/GWSessionEntries.h"
#include "groupware/sessions/GWSessionHolidays.h"
#include "groupware/sessions/GWSessionTransactions.h"
#include "groupware/sessions/GWTags.h"
#include "groupware/sessions/GWTagsAPI.h"
#include "groupware/sessions/GWTickets.h"

namespace gs {

namespace {

// The records get borrowed pointers: they run inside an API call that holds
// its own reference to the session.
class TSessionAPICalls final : public IGroupwareAPI {
public:
  // The gs:: prefix is needed in this class: without it the name would find the method itself,
  // which hides the namespace function of the same name. A null session stops at the first
  // operand, so the pointer is never dereferenced.
  bool ExecSessionSQL(TGWSessionObject* Session, const std::string& SQL, bool CommitNow) override {
    return Session && gs::ExecSessionSQL(*Session, SQL, CommitNow);
  }
  bool BeginSessionTransaction(TGWSessionObject* Session) override {
    return Session && gs::BeginSessionTransaction(*Session);
  }
  bool CommitSessionTransaction(TGWSessionObject* Session) override {
    return Session && gs::CommitSessionTransaction(*Session, false);
  }
  // Without a session the action is dropped, and the caller gets no sign of it.
  void AddDeferredAction(TGWSessionObject* Session, TDeferredActionType Type, const std::string& Param) override {
    if (Session) gs::AddDeferredAction(*Session, Type, Param);
  }
  // The counted reference lives only until the return, so the pointer handed out is valid just as
  // long as the caller's own reference holds the session. GroupIndex is written only on success;
  // otherwise the -1 would turn into a huge unsigned index. Session is written in both cases.
  bool GetGroupSession(const std::string& GroupSessionID, TGWSessionObject*& Session, size_t& GroupIndex) override {
    TGWSessionRef ref;
    int32_t index = -1;
    const bool found = gs::GetGroupSession(GroupSessionID, ref, index);
    Session = ref.Get();
    if (found) GroupIndex = static_cast<size_t>(index);
    return found;
  }
  // The temporary reference ends with this statement. As with GetGroupSession, the caller must
  // already hold the session for the pointer to stay valid.
  TGWSessionObject* GetSessionObject(const std::string& SessionID) override {
    return gs::GetSessionObject(SessionID, false, false).Get();
  }
  // A missing session gives the same false as a lock that was not obtained, so the caller must not
  // go on to the file in either case.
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
  // Success is read from the returned text: an empty one means failure, while the details go into
  // Params.
  bool GetOwnerParams(const std::string& OwnerEmail, TOwnerParams& Params) override {
    return !gs::GetOwnerParams(OwnerEmail, Params, true).empty();
  }
  std::string GetOwnerEmail(TGWSessionObject* Session, const std::string& OwnerID) override {
    return gs::GetOwnerEmail(Session, OwnerID);
  }
  std::vector<std::string> GetOwnerEmails(TGWSessionObject* Session, const std::vector<std::string>& OwnerIDs) override {
    // An empty list that takes the place of the session's cache when there is no session. It is
    // declared before cache so that it outlives it.
    TAnsiStringList own;
    TOwnerEmailCache cache(Session ? Session->OwnerEmailCache : own);
    // The ids are handed over together before the first address is asked for. The result has one
    // entry per id in the same order, repeated ids included, so emails[i] belongs to OwnerIDs[i].
    cache.AddOwnerIDs(OwnerIDs);
    std::vector<std::string> emails;
    for (const std::string& id : OwnerIDs) emails.push_back(cache.GetEmail(id));
    return emails;
  }
  std::string GetGroupOwner(const std::string& GroupID, bool ReturnEmail) override {
    return gs::GetGroupOwner(GroupID, ReturnEmail);
  }
  // Opens the group with an empty title and no flags, and returns the function's text. The
  // OpenGroup hook in kEntries passes title and flags on, but reports only whether that text was
  // empty.
  std::string OpenGroup(const std::string& SessionID, const std::string& Group) override {
    return gs::OpenGroup(SessionID, Group, std::string(), 0);
  }
  bool CloseGroup(const std::string& GroupSessionID) override { return gs::CloseGroup(GroupSessionID); }
  std::string GetPrimaryGroupID(const std::string& OwnerEmail, const std::string& OwnerID) override {
    return gs::GetPrimaryGroupID(OwnerEmail, OwnerID);
  }
  bool ShouldSync(const std::string& GroupID, const std::string& OwnerEmail) override {
    return TFilesSynchronizationInfo::ShouldSync(GroupID, OwnerEmail);
  }
  std::string GetOwnerFolderList(const std::string& OwnerEmail) override {
    return TFilesSynchronizationInfo::GetOwnerFolderList(OwnerEmail);
  }
  // Item attributes: the records pass group session ids.
  std::string GetItemAttributes(const std::string& SessionID, const std::string& ItemID) override {
    return gs::GetItemAttributes(SessionID, ItemID, std::string(), false);
  }
  std::string AddItemAttribute(const std::string& SessionID, const std::string& ItemID, const std::string& Data,
                               const std::string& Params) override {
    return gs::AddItemAttribute(SessionID, ItemID, Data, Params);
  }
  // The function behind this has another name, RemoveItemAttributes, and gets both the attribute
  // id and its type.
  bool DeleteItemAttribute(const std::string& SessionID, const std::string& ItemID, const std::string& AtrID,
                           const std::string& AtrType) override {
    return gs::RemoveItemAttributes(SessionID, ItemID, AtrID, AtrType);
  }
  bool SetItemTags(const std::string& SessionID, const std::string& ItemID, const std::string& Tags,
                   const std::string& Options) override {
    return gs::SetItemTags(SessionID, ItemID, Tags, Options);
  }
  std::string FindNoteID(const std::string& Text, const std::string& SessionID) override {
    return gs::FindNoteID(Text, SessionID);
  }
  // Without a session the answer is 0, which a caller cannot tell from a folder with nothing
  // unread.
  int32_t GetGroupChatUnreadCount(TGWSessionObject* Session, const std::string& GroupID, const std::string& FolderID,
                                  const std::string& DisplayPrefix) override {
    return Session ? gs::GetGroupChatUnreadCount(*Session, GroupID, FolderID, DisplayPrefix) : 0;
  }
  // Flags other than 0 let an owner path open that owner's group first.
  std::string OpenFolder(const std::string& GroupSessionID, const std::string& FolderPath, int32_t Flags) override {
    return gs::OpenFolder(GroupSessionID, FolderPath, Flags != 0);
  }
  // The records ask for every folder; a type narrows the rows to it.
  std::string GetFolderList(const std::string& GroupSessionID, const std::string& TypeFilter, int32_t) override {
    // The whole list is read first and narrowed here, so a type filter does not make the query
    // smaller. The last parameter is ignored.
    std::string list = gs::GetFolderList(GroupSessionID, std::string());
    if (TypeFilter.empty() || list.empty()) return list;
    THeaderIndexList index;
    // The header line is copied with its break, so the narrowed text can be read like the full
    // one. With rows of types X, Y and X, the filter X gives the header and the first and third
    // row; with no match the header alone comes back, not an empty text. The comparison is exact,
    // upper and lower case included.
    std::string result = list.substr(0, list.find("\r\n") + 2);
    for (const std::string& row : ResultRows(list, index))
      if (GetResultField(row, "FdrType", index) == TypeFilter) result += row + "\r\n";
    return result;
  }
  std::string GetFolderInfo(const std::string& SessionID) override { return gs::GetFolderInfo(SessionID, false); }
  bool AddFolder(const std::string& GroupSessionID, const std::string& FolderPath, const std::string& FolderType,
                 const std::string& Params) override {
    return gs::AddFolder(GroupSessionID, FolderPath, FolderType, Params);
  }
  bool DeleteFolder(const std::string& GroupSessionID, const std::string& FolderPath, int32_t Flags) override {
    return gs::DeleteFolder(GroupSessionID, FolderPath, Flags);
  }
  std::string GetEventList(const std::string& FolderSessionID, const std::string& Filter, const std::string& Fields,
                           const std::string& Extra, int32_t Flags) override {
    return gs::GetEventList(FolderSessionID, Filter, Fields, Extra, Flags);
  }
  // Every column comes back, the asked ones included.
  std::string GetEventInfo(const std::string& SessionID, const std::string& EventID, const std::string&,
                           bool Unmasked) override {
    // The unnamed parameter is the list of asked columns, which is not passed on. Unmasked is, so
    // the caller decides about masking here, unlike in the hook of the same name in kEntries.
    return gs::GetEventInfo(SessionID, EventID, std::string(), Unmasked);
  }
  // The mobile-sync export's next occurrence of a recurring event.
  TDateTime NextOccurrence(const std::string& GroupSessionID, const std::string& ItemID) override {
    // The two ids change places in this call. Both are strings, so a wrong order would still
    // compile.
    return gs::NextOccurrenceStart(ItemID, GroupSessionID);
  }
  // Without a session nothing is granted.
  bool TicketGrantsItem(TGWSessionObject* Session, size_t GroupIndex, const std::string& ItemID) override {
    return Session && gs::TicketGrantsItem(*Session, GroupIndex, ItemID);
  }
  // A failed import drops what it collected: nothing of it reaches the
  // database, and no notice or publication of it goes out.
  bool RollbackSessionTransaction(TGWSessionObject* Session) override {
    if (!Session) return false;
    // List and Index are reset under one hold of the session's lock, so another thread that takes
    // CS cannot see one changed without the other. The mutex is recursive, so a caller already
    // holding it does not block itself.
    std::lock_guard<std::recursive_mutex> lock(Session->CS);
    Session->Transaction.List.clear();
    Session->Transaction.Index = 0;
    // True also when nothing had been collected; false only means that there was no session.
    return true;
  }
  std::string GetWebDAVURL(const std::string& Email, const std::string& FolderPath, const std::string& ItemID,
                           const std::string& Name, bool AttachmentForm) override {
    return gs::GetWebDAVURL(Email, FolderPath, ItemID, Name, AttachmentForm);
  }
  std::string GetFreeBusyURL(const std::string& Email) override { return gs::GetFreeBusyURL(Email); }
  // Takes the item's row with its header, not an id. Besides the owner's own rows it accepts those
  // in his primary group, so true does not prove that the row carries his owner id.
  bool IsItemOfSessionOwner(TGWSessionObject* Session, size_t GroupIndex, const std::string& Row,
                            const THeaderIndexList& Index) override {
    return Session && gs::IsOwnItemRow(*Session, GroupIndex, Row, Index);
  }
  // An event's children; the records pass group session ids and write new rows.
  std::string GetEventContacts(const std::string& SessionID, const std::string& EventID) override {
    return gs::GetEventContacts(SessionID, EventID);
  }
  std::string GetEventRecurrence(const std::string& SessionID, const std::string& EventID) override {
    return gs::GetEventRecurrence(SessionID, EventID);
  }
  std::string GetEventReminders(const std::string& SessionID, const std::string& EventID) override {
    return gs::GetEventReminders(SessionID, EventID);
  }
  // Exceptions hang on the RcrID, not on the event id the other child calls take. Both are
  // strings, so passing the wrong one compiles.
  std::string GetEventExceptions(const std::string& SessionID, const std::string& RcrID) override {
    return gs::GetEventExceptions(SessionID, RcrID);
  }
  std::string AddEventContact(const std::string& SessionID, const std::string& EventID,
                              const std::string& Params) override {
    return gs::AddEventContact(SessionID, EventID, Params, std::string());
  }
  std::string AddEventReminder(const std::string& SessionID, const std::string& EventID,
                               const std::string& Params) override {
    return gs::AddEventReminder(SessionID, EventID, Params, std::string());
  }
  std::string AddEventRecurrence(const std::string& SessionID, const std::string& EventID,
                                 const std::string& Params) override {
    return gs::AddEventRecurrence(SessionID, EventID, Params, std::string());
  }
  std::string AddEventException(const std::string& SessionID, const std::string& RcrID,
                                const std::string& Params) override {
    return gs::AddEventException(SessionID, RcrID, Params, std::string());
  }
  bool DeleteEventContact(const std::string& SessionID, const std::string& EventID, const std::string& RowID) override {
    return gs::DeleteEventContact(SessionID, EventID, RowID);
  }
  bool DeleteEventReminder(const std::string& SessionID, const std::string& EventID,
                           const std::string& RowID) override {
    return gs::DeleteEventReminder(SessionID, EventID, RowID);
  }
  // Takes no row id, unlike the calls for contacts and reminders: the event id alone names what is
  // deleted.
  bool DeleteEventRecurrence(const std::string& SessionID, const std::string& EventID) override {
    return gs::DeleteEventRecurrence(SessionID, EventID, false);
  }
  int32_t SetItemAppLock(const std::string& GroupSessionID, const std::string& ItemID, int32_t LockAppMask) override {
    return gs::SetItemAppLock(GroupSessionID, ItemID, LockAppMask, std::string());
  }
  int32_t ReleaseItemAppLock(const std::string& GroupSessionID, const std::string& ItemID,
                             int32_t LockAppMask) override {
    return gs::ReleaseItemAppLock(GroupSessionID, ItemID, LockAppMask, false);
  }
  // An item's row (for its lock), by the item's table.
  std::string GetItemInfo(const std::string& GroupSessionID, const std::string& ItemID) override {
    return gs::GetItemInfo(GroupSessionID, ItemID, std::string());
  }
  std::string GetItemsVersit(const std::string& GroupSessionID, const std::string& ItemIDs,
                             const std::string& Options) override {
    return gs::GetItemsVersit(GroupSessionID, ItemIDs, Options);
  }
  // One id moves that item, several the listed ones, none every item of
  // the folder. Items are only moved, never copied.
  bool MoveItems(const std::string& FolderSessionID, const std::string& ItemIDs, const std::string& DestFolder,
                 bool Move) override {
    // Refused before anything is read, so a caller asking for a copy gets false and the items stay
    // where they are.
    if (!Move) return false;
    const std::vector<std::string> ids = SplitItemIDs(ItemIDs);
    // Normalized on a copy, only to find out whether the trash is meant; the functions below get
    // DestFolder as the caller wrote it.
    std::string target = DestFolder;
    NormalizeTrashFolderID(target);
    const bool toTrash = target == kTrashFolderID;
    // A single id goes into the item parameter with an empty list; several leave that parameter
    // empty and go as the list. With no ids both are empty, which stands for the whole folder, so
    // a caller whose selection may be empty must check it before calling.
    if (ids.size() == 1)
      return gs::MoveItems(FolderSessionID, ids.front(), DestFolder, std::string(), toTrash, {}, std::string(), false);
    return gs::MoveItems(FolderSessionID, std::string(), DestFolder, std::string(), toTrash, ids, std::string(),
                         false);
  }
  // Flags other than 0 keep the items' children.
  bool DeleteFolderItems(const std::string& FolderSessionID, const std::string& ItemIDs, int32_t Flags,
                         const std::string& Options) override {
    // Text without a semicolon goes on in one call just as it is, an empty text included.
    if (ItemIDs.find(';') == std::string::npos)
      return gs::DeleteFolderItems(FolderSessionID, ItemIDs, Flags != 0, Options);
    // The items are deleted one by one. The call stands before "&& ok", so it still runs after an
    // earlier failure: if the second of three ids fails, the third is tried and the result is
    // false. Deletions that succeeded are not taken back.
    bool ok = true;
    for (const std::string& id : SplitItemIDs(ItemIDs))
      ok = gs::DeleteFolderItems(FolderSessionID, id, Flags != 0, Options) && ok;
    return ok;
  }
  // Event writes. The records' own extra text (item lock columns, the
  // same-name and stamp options) is code-written: it may carry ";XPARAMS=".
  std::string AddEventInfo(const std::string& GroupSessionID, const std::string& Params, const std::string& ItemID,
                           int32_t, const std::string& Extra) override {
    // Extra goes in twice, as the options and as the code-written text. The number parameter is
    // ignored in both overloads.
    return gs::AddEventInfo(GroupSessionID, Params, ItemID, std::string(), Extra, Extra);
  }
  // Chosen when six arguments are given. It passes RcrID and leaves the last argument empty, so
  // Options does not count as code-written text. A call with five arguments would take an RcrID in
  // fifth place for Extra.
  std::string AddEventInfo(const std::string& GroupSessionID, const std::string& Params, const std::string& ItemID,
                           int32_t, const std::string& RcrID, const std::string& Options) override {
    return gs::AddEventInfo(GroupSessionID, Params, ItemID, RcrID, Options, std::string());
  }
  // Contacts: the records read the lists and rows with no list options.
  std::string GetContactList(const std::string& FolderSessionID, const std::string& Filter, const std::string& Fields,
                             const std::string& Extra) override {
    return gs::GetContactList(FolderSessionID, Filter, Fields, Extra);
  }
  // Takes only a filter; the two remaining texts of the function are left empty.
  std::string GetContactDetailList(const std::string& FolderSessionID, const std::string& Filter) override {
    return gs::GetContactDetailList(FolderSessionID, Filter, std::string(), std::string());
  }
  // The versit import writes with the extra columns as options.
  std::string AddContactInfo(const std::string& GroupSessionID, const std::string& Params, const std::string& ItemID,
                             const std::string& Extra) override {
    return gs::AddContactInfo(GroupSessionID, Params, ItemID, Extra);
  }
  std::string GetContactInfo(const std::string& GroupSessionID, const std::string& ItemID) override {
    return gs::GetContactInfo(GroupSessionID, ItemID, std::string());
  }
  std::string GetContactLocations(const std::string& GroupSessionID, const std::string& ItemID,
                                  const std::string& Filter) override {
    return gs::GetContactLocations(GroupSessionID, ItemID, Filter);
  }
  // The empty last argument is the same as in the calls that add an event's children: the records
  // add rows here and name no existing one.
  std::string AddContactLocation(const std::string& GroupSessionID, const std::string& ItemID,
                                 const std::string& Params) override {
    return gs::AddContactLocation(GroupSessionID, ItemID, Params, std::string());
  }
  bool DeleteContactLocation(const std::string& GroupSessionID, const std::string& ItemID,
                             const std::string& LocationID) override {
    return gs::DeleteContactLocation(GroupSessionID, ItemID, LocationID);
  }
  std::string CreateTicket(const std::string& GroupSessionID, const std::string& Params) override {
    return gs::CreateTicket(GroupSessionID, Params);
  }
  std::string GetTicketInfo(const std::string& SessionID, const std::string& Ticket) override {
    return gs::GetTicketInfo(SessionID, Ticket, std::string());
  }
  std::string GetItemAttachmentList(const std::string& GroupSessionID, const std::string& ItemID) override {
    return gs::GetItemAttachmentList(GroupSessionID, ItemID, std::string(), std::string());
  }
  bool DeleteItemAttachment(const std::string& GroupSessionID, const std::string& ItemID,
                            const std::string& Name) override {
    return gs::DeleteItemAttachment(GroupSessionID, ItemID, Name);
  }
  std::string GetAttachment(const std::string& GroupSessionID, const std::string& ItemID, const std::string& Name,
                            const std::string& Params) override {
    return gs::GetAttachment(GroupSessionID, ItemID, Name, Params);
  }
};

// Owned by this unit, created on initialization and deleted on finalization. gPrevious only
// remembers the interface that was installed before and is never deleted here.
TSessionAPICalls* gCalls = nullptr;
IGroupwareAPI* gPrevious = nullptr;

// Slots named in the order of their declaration; a slot left out stays
// empty until the unit that serves it is built.
constexpr TGWSessionEntries kEntries = {
    .OpenGroup = [](const std::string& SessionID, const std::string& Group, const std::string& Title,
                    int32_t Flags) { return !gs::OpenGroup(SessionID, Group, Title, Flags).empty(); },
    .LogoutUser = [](const std::string& SessionID) { return gs::LogoutUser(SessionID); },
    .CloseSubscribedGroupSessions = gs::CloseSubscribedGroupSessions,
    .ReleaseHolidays = gs::ReleaseSessionHolidays,
    .ReleaseTags = gs::ReleaseSessionTags,
    .RefreshEventReminders = gs::RefreshEventReminders,
    .InvalidateGroupChatCache = gs::InvalidateGroupChatCache,
    .SyncAccountAddressBooks = gs::SyncAccountAddressBooks,
    .SyncAllAddressBooks = gs::SyncAllAddressBooks,
    .RefreshWeatherCalendars = gs::RefreshWeatherCalendars,
    .GetFolderRightList = [](const std::string& GroupSessionID, const std::string& Path, bool ValueOnly,
                             int32_t Flags, const std::string& Options) {
      return gs::GetFolderRightList(GroupSessionID, Path, ValueOnly, Flags, Options);
    },
    .GetEventTimeZoneAttribute = gs::GetEventTimeZoneAttribute,
    .GetEventInfo = [](const std::string& GroupSessionID, const std::string& EventID, const std::string& Options) {
      // The last argument is fixed to false, where the interface method passes the caller's
      // Unmasked, so users of this hook cannot ask for an unmasked row.
      return gs::GetEventInfo(GroupSessionID, EventID, Options, false);
    },
    .AddEventInfo = [](const std::string& GroupSessionID, const std::string& Params, const std::string& ItemID) {
      // The slot takes three texts only. The RcrID, the options and the code-written text go in
      // empty, so a caller that needs them has to use the interface methods.
      return gs::AddEventInfo(GroupSessionID, Params, ItemID, std::string(), std::string(), std::string());
    },
    .GetMeetingInfo = [](TGWSessionObject& Session, const std::string& Email, const std::string& MeetingID,
                         const std::string& Mode) {
      return gs::GetMeetingInfo(Session, Email, MeetingID, Mode, std::string());
    },
    .DeleteEvent = [](const std::string& GroupSessionID, const std::string& EventID, const std::string& Options) {
      // The third argument is fixed to false; callers can vary the deletion only through Options.
      return gs::DeleteEvent(GroupSessionID, EventID, false, Options);
    },
    .EventMeetingAction = [](TGWSessionObject& Session, int32_t GroupIndex, std::string& EventID,
                             const std::string& Action, std::string& Params, std::string& Extra) {
      // EventID, Params and Extra are passed on as changeable references, so the caller may find
      // them altered after the call. The hook itself returns nothing.
      gs::ApplyEventMeetingAction(Session, GroupIndex, EventID, Action, Params, Extra);
    },
    .DeleteMeeting = gs::DeleteMeeting,
    .EnsureSessionHolidays = gs::EnsureSessionHolidays,
    .SessionHolidayDay = gs::SessionHolidayDay,
};
// The table installed before this one, kept for the way back. kEntries has static storage, so its
// address stays valid for as long as it is installed.
const TGWSessionEntries* gPreviousEntries = nullptr;

}  // namespace

// To be called once before the finalization: a second call would remember this unit's own object
// and table as the previous ones, and the way back would be lost.
void InitializeGWSessionAPICalls() {
  gCalls = new TSessionAPICalls();
  gPrevious = SetGroupwareAPI(gCalls);
  gPreviousEntries = SetGWSessionEntries(&kEntries);
}

void FinalizeGWSessionAPICalls() {
  {
    // The sessions go first, while the interface and the hooks are still installed, so that calls
    // made as a session is freed still find them. The lock keeps lookups out during the clearing,
    // and its block ends before the hooks are changed.
    TThreadLockGuard lock(0, kSessionLookupLockTag);
    GWSessionTable().ClearAndFree();
  }
  // Taken back in the reverse order of the installation. The object is deleted last, because until
  // SetGroupwareAPI has run the records could still reach it.
  SetGWSessionEntries(gPreviousEntries);
  gPreviousEntries = nullptr;
  SetGroupwareAPI(gPrevious);
  gPrevious = nullptr;
  delete gCalls;
  gCalls = nullptr;
}

}  // namespace gs
