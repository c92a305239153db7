// Unit GroupwareAPI: the groupware session record and the calls of the
// groupware API that the records' folder, item and attachment code makes.
// The API and its sessions live in a higher subsystem (groupware/sessions),
// which builds on the records declared here and serves IGroupwareAPI at its
// unit start-up; until then every call fails as an API call fails (empty
// text, False, -1).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/StringUnitLists.h"
#include "db/StructureUnit.h"
#include "groupware/records/CalendarCoreRights.h"
#include "platform/VclBase.h"
#include "smtp/SMTPUnitServices.h"
#include "versit/VersitZoneRules.h"

namespace gs {

// ---- group sessions --------------------------------------------------------------

enum TGroupType : uint8_t { gtGroup, gtPrimary, gtFolder, gtResource };

// One member folder of a virtual folder.
struct TVirtualFolder {
  std::string GroupFolder, GroupID, GroupSessionID;
};
using TVirtualFolders = std::vector<TVirtualFolder>;

// Room of the short-string fields.
inline constexpr size_t kGroupSessionIDMax = 127;
inline constexpr size_t kFolderTypeMax = 31;

// One open group or folder of a groupware session.
struct TGroupSession {
  std::string GroupSessionID;
  std::string GroupID;
  std::string ReminderEmail;
  TGroupRights Rights;
  TGroupType GroupType = gtGroup;
  std::string GroupTitle;
  std::string GroupFolder;
  std::string GroupOriginalID;
  std::string GroupLinkFolder;
  bool GroupGlobal = false;
  bool GroupRealGlobal = false;
  bool GroupSubscribed = false;
  bool GroupRemindersDisabled = false;
  intptr_t GroupFolderMaster = 0;
  std::string GroupOwner;
  std::string GroupAttachmentPath;
  std::string GroupInitFolder;
  uint32_t GroupFolderRefresh = 0;
  std::string FolderType;
  std::string FolderParam;
  int32_t FolderCreated = 0;
  bool FolderDefault = false;
  std::string TicketID;
  std::string TicketIssuer;
  bool TicketZip = false;
  bool VirtualFolder = false;
  bool VirtualGALFolder = false;
  TVirtualFolders Folders;
  std::string ItemCacheID;
  std::string ItemCacheGroupSessionID;
  bool FolderFilesPath = false;
  std::string FolderFilesFullPath;
  int32_t FolderFilesTimeStamp = 0;
  int32_t FolderFilesSync = 0;
  std::string OwnerItemCacheID;
  bool OwnerItem = false;
  bool IsGAL = false;
  bool IsHAB = false;
};

// ---- the session record ----------------------------------------------------------

enum TGWClientType : uint8_t { gwcUnknown, gwcWC, gwcEAS };

// What a session does at its next request.
enum TDeferredActionType : uint8_t { datSubscribe, datUnsubscribe, datLogout, datHolidays, datTags };

struct TDeferredAction {
  TDeferredActionType Type_ = datSubscribe;
  std::string Param1;
};

struct TOwnerParams {
  std::string TZID;
  std::string DateFormat;
  int32_t WeekStart = 0;
  int32_t DayStart = 0;
  int32_t DayEnd = 0;
  int32_t AutoRevisionMode = 0;
};

// Flags value of an internal synchronisation session.
inline constexpr int32_t kGWSessionSyncFlag = 8;
// Flags bits that keep follow-ups out of an open transaction: reminder
// refreshes, change notifications, directory publications.
inline constexpr int32_t kGWSessionNoReminders = 1;
inline constexpr int32_t kGWSessionNoNotifications = 2;
inline constexpr int32_t kGWSessionNoPublications = 4;

// LastError codes the session code sets itself.
inline constexpr int32_t kGWErrRights = 3;
inline constexpr int32_t kGWErrGroupSession = 6;
inline constexpr int32_t kGWErrFileLockTimeOut = 18;
inline constexpr int32_t kGWErrFileLockHeld = 19;

// What one session transaction collected: statements and the follow-ups
// that run after them. Tags: 0 statement, 1 change notification, 2
// directory publication, 3 reminder refresh.
enum TTransactionEntryKind : uint8_t { tekSQL, tekNotification, tekPublication, tekReminder };

struct TTransactionEntry {
  std::string Text;
  TTransactionEntryKind Kind = tekSQL;
};

class TTransactionStore {
public:
  std::vector<TTransactionEntry> List;
  // Nesting depth of the open transaction; 0 = none.
  int32_t Index = 0;
  // Rule id -> event id of the recurrence links among the collected
  // statements: the database cannot answer for them until the commit.
  std::unordered_map<std::string, std::string> RecurrenceLinks;

  void Lock() { ++Index; }
  void Unlock(bool ForceCommit) {
    if (ForceCommit)
      Index = 0;
    else if (Index > 0)
      --Index;
  }
  void Add(TTransactionEntryKind Kind, std::string Text) { List.push_back({std::move(Text), Kind}); }
};

class TGWSessionObject;

// A session's reference counts together with what every lookup reads and
// writes: the id it was added to the table under, the last-access stamps
// and the flags the lookup checks. It is the session's counter, so a lookup
// that counts, compares and stamps touches these 128 bytes and not the
// large session object; counters are taken from blocks of their own, so
// that those of many sessions share pages.
class TGWSessionCounter final : public TRefCounter {
public:
  explicit TGWSessionCounter(TRetainableObject* aObj) : TRefCounter(aObj) {}
  static TRefCounter* Make(TRetainableObject* aObj) { return new TGWSessionCounter(aObj); }
  static void* operator new(size_t Size);
  static void operator delete(void* Block) noexcept;

  TGWSessionObject& Session() const;
  // The id the table indexes the session by (set as it is added).
  std::string_view Id() const { return {FLongId ? FLongId.get() : FId, FIdSize}; }
  void SetId(std::string_view ID);

  // Under the session's shard lock, once it is in the table: the stamps,
  // and whether DeferredActions holds anything.
  int32_t TimeStamp = 0;
  bool HasDeferredActions = false;
  bool MeetingSession = false;
  TDateTime LastAccess = 0;

  // Under every shard lock (the table's expiry scan): TimeStamp in Unix
  // seconds. The local-time conversion is made again only when TimeStamp
  // changed since the last scan; the result depends on the stamp and the
  // zone's rules alone, not on the time of the scan.
  int64_t UnixTimeStamp();

private:
  static constexpr size_t kInlineId = 64;
  std::unique_ptr<char[]> FLongId;  // an id longer than kInlineId
  uint32_t FIdSize = 0;
  // The stamp the last conversion was made from, and its result (stamp 0
  // is Unix time 0, as the conversion gives for it).
  int32_t FConvertedStamp = 0;
  int64_t FConvertedUnix = 0;
  char FId[kInlineId];
};
// Two cache lines on 64-bit builds, less where pointers are smaller.
static_assert(sizeof(TGWSessionCounter) <= 128, "at most two cache lines");

// A groupware session. The sessions subsystem makes, keeps and frees them;
// the records read and change the fields below. Sessions are shared: the
// session table holds one reference, and every lookup hands its caller
// another, so a session dropped by expiry or logout stays valid until the
// last caller lets it go.
class TGWSessionObject : public TRetainableObject {
public:
  // Stamped as used now, so a session put into the table is not taken
  // for an idle one.
  TGWSessionObject();
  // Gives the file-access lock back (through the served API).
  ~TGWSessionObject() override;

  // What every lookup reads or writes lives in the session's counter.
  TGWSessionCounter& Counter() const { return *static_cast<TGWSessionCounter*>(RefCounter()); }
  // Last access as a DOS file date; drives the table's expiry. Stamped by
  // the lookup under the session's shard lock (as is LastAccess).
  int32_t TimeStamp() const { return Counter().TimeStamp; }
  void SetTimeStamp(int32_t Value) { Counter().TimeStamp = Value; }
  TDateTime LastAccess() const { return Counter().LastAccess; }
  void SetLastAccess(TDateTime Value) { Counter().LastAccess = Value; }
  // A meeting-only session, which lookups refuse unless they allow it.
  bool MeetingSession() const { return Counter().MeetingSession; }
  void SetMeetingSession(bool Value) { Counter().MeetingSession = Value; }

  // The table indexes the session by the id it was added under: changed,
  // the session must be added again under the new one.
  std::string SessionID;
  // Written by other sessions' threads under thread lock 0 and the
  // session's shard lock (which also raises the counter's
  // HasDeferredActions); moved out by the lookup under the shard lock.
  std::vector<TDeferredAction> DeferredActions;
  uint32_t SessionHandle = 0;
  std::string OwnerID;
  TUserSetting User;
  std::string Email;
  uint64_t ThreadID = 0;
  std::vector<TGroupSession> GroupSessions;
  bool Sharing = false;
  bool Anonymous = false;
  bool MeetingAllowed = false;
  TvTimeZone TZ;
  bool IsTZ = false;
  std::string FLockedFile;
  int32_t LastError = 0;
  std::string LastErrorInfo;
  // The database error line of the session's own last failed statement
  // (literals masked), for LastError 4.
  std::string LastDBError;
  bool Admin = false;
  bool Super = false;
  bool DefaultsChecked = false;
  TDateTime Expires = 0;
  TDateTime Start = 0;
  std::string IP;
  // Guarded by CS.
  TTransactionStore Transaction;
  // Guards Transaction and the group-chat cache; taken again by a commit
  // that runs inside an open add, so it is re-entrant.
  std::recursive_mutex CS;
  bool Resources = false;
  TDateTime LastSyncFolders = 0;
  // Raised by other threads (under thread lock 0, or the session's CS for a
  // group-chat reset); the session's own thread reads it without a lock,
  // where a stale value only delays a refresh.
  std::atomic<uint32_t> FolderRefresh{0};
  int32_t Flags = 0;
  bool AV = false;  // the session's files are scanned for viruses
  TGWClientType GWClientType = gwcUnknown;
  TOwnerParams OwnerParams;
  TAnsiStringList Params;
  bool IgnoreDeferredActions = false;
  // The owner addresses the session has looked up: lines OwnerID=Email.
  TAnsiStringList OwnerEmailCache;
  // Caches of the sessions' later units, made on first use and freed with
  // the session: the group-chat unread counts (guarded by CS) and the last
  // folder member list.
  std::unique_ptr<TObject> GroupChatCache;
  std::unique_ptr<TObject> MemberCache;
  // The session's cached tags by group (made on first use).
  std::unique_ptr<TObject> Tags;
  // The holiday calendars the session shows with the counted snapshot they
  // belong to (made on first use; gives the snapshot back when freed).
  std::unique_ptr<TObject> HolidaySelection;
};

inline TGWSessionObject& TGWSessionCounter::Session() const { return *static_cast<TGWSessionObject*>(FObj); }

// The open groupware sessions by session id. Changes are made under
// thread lock 0. It drops sessions idle for longer than its expiry interval
// and, when full, the least recently used one, at each insertion; dropping
// a session gives up the table's reference. The table itself is made at
// this unit's start-up and freed (with whatever sessions are still in it)
// at its finalisation; the sessions subsystem adds and removes its
// sessions.
//
// Next to the hash every walker iterates, the sessions are indexed in
// sixteen shards, each behind a mutex of its own, so that lookups by id
// neither take lock 0 nor wait for each other. A session's shard (its
// `ShardLock`) also guards its last-access stamps and its deferred-action
// list. The index holds the sessions' counters (see TGWSessionCounter), so a
// lookup reads an index slot and a counter only. Locks go one way: lock 0,
// then a shard, then (compaction only) the shards in ascending order.
class TGWSessionTable : public TExpireHashObjectCollection {
public:
  TGWSessionTable(int32_t AExpiresIn, int32_t AMaxItems) : TExpireHashObjectCollection(AExpiresIn, AMaxItems) {}
  ~TGWSessionTable() override;

  void Add(const std::string& AKey, TObject* AObject, bool AFreeIfAlready = false) override;
  void Delete(const std::string& AKey) override;
  // Expiry over the index, with every shard held, so that no lookup
  // retains a session while its last reference goes.
  void CompactItems() override;
  void Clear();
  void ClearAndFree();
  void FindDelete();

  // Under its shard's lock: the counter of the session stored under Key
  // (ASCII case ignored, as the hash does) goes to Visit; the session is
  // returned when Visit returns true, nullptr when it does not or there is
  // none.
  template <class F>
  TGWSessionObject* Visit(std::string_view Key, F&& Visitor) {
    const TFoldedKey folded(Key);
    TShard& shard = FShards[folded.Hash % kShards];
    std::lock_guard<std::mutex> guard(shard.Lock);
    TGWSessionCounter* found = shard.Find(folded.Hash, folded.View());
    return found && Visitor(*found) ? &found->Session() : nullptr;
  }
  // The lock of the shard that holds (or would hold) the session.
  std::mutex& ShardLock(const TGWSessionObject& Session);

private:
  static constexpr size_t kShards = 16;
  // A key in upper case: on the stack up to kInline bytes.
  struct TFoldedKey {
    static constexpr size_t kInline = 64;
    explicit TFoldedKey(std::string_view Key);
    std::string_view View() const { return {FLong.empty() ? FInline : FLong.data(), FSize}; }
    char FInline[kInline];
    std::string FLong;
    size_t FSize = 0;
    size_t Hash = 0;
  };
  // One shard's index: open addressing with linear probing over the hash
  // of the folded key; a slot holds that hash and the session's counter,
  // which holds the id. Slots go by hash / kShards, as the shard goes by
  // hash % kShards.
  struct TSlot {
    size_t Hash = 0;
    TGWSessionCounter* Session = nullptr;  // nullptr: free
  };
  struct alignas(64) TShard {
    std::mutex Lock;
    std::vector<TSlot> Slots;  // empty or a power of two long
    size_t Count = 0;

    TGWSessionCounter* Find(size_t Hash, std::string_view Folded) const {
      if (Slots.empty()) return nullptr;
      const size_t mask = Slots.size() - 1;
      for (size_t i = (Hash / kShards) & mask;; i = (i + 1) & mask) {
        const TSlot& slot = Slots[i];
        if (!slot.Session) return nullptr;
        if (slot.Hash == Hash && SameFolded(slot.Session->Id(), Folded)) return slot.Session;
      }
    }
    // Indexes Session, in place of what was indexed under its key.
    void Put(size_t Hash, std::string_view Folded, TGWSessionCounter* Session);
    // Takes the entry of that key out, when it is Only's or Only is nullptr.
    void Remove(size_t Hash, std::string_view Folded, const TGWSessionCounter* Only = nullptr);
  };
  static bool SameFolded(std::string_view Id, std::string_view Folded) {
    if (Id.size() != Folded.size()) return false;
    for (size_t i = 0; i < Id.size(); ++i) {
      const char c = Id[i];
      if (((c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c) != Folded[i]) return false;
    }
    return true;
  }
  // Out of the index (under the shard's lock) the entry of Key.
  void Unindex(std::string_view Key, const TGWSessionCounter* Only = nullptr);
  std::array<TShard, kShards> FShards;
};
TGWSessionTable& GWSessionTable();

// ---- the API calls ---------------------------------------------------------------

class IGroupwareAPI {
public:
  virtual ~IGroupwareAPI() = default;

  // The owner's first group; empty when none.
  virtual std::string GetPrimaryGroupID(const std::string& OwnerEmail, const std::string& OwnerID);
  // Runs the statement now, or adds it to the session's open transaction.
  virtual bool ExecSessionSQL(TGWSessionObject* Session, const std::string& SQL, bool CommitNow);
  virtual bool BeginSessionTransaction(TGWSessionObject* Session);
  virtual bool CommitSessionTransaction(TGWSessionObject* Session);
  // A folder session of the open group; on failure GroupSessionID comes
  // back and the session's LastError is 5.
  virtual std::string OpenFolder(const std::string& GroupSessionID, const std::string& FolderPath, int32_t Flags);
  virtual bool CloseGroup(const std::string& GroupSessionID);
  // ItemIDs empty: every item of the folder session.
  virtual bool MoveItems(const std::string& FolderSessionID, const std::string& ItemIDs,
                         const std::string& DestFolder, bool Move);
  virtual bool DeleteFolderItems(const std::string& FolderSessionID, const std::string& ItemIDs, int32_t Flags,
                                 const std::string& Options);
  // Queues an action the session runs at its next request.
  virtual void AddDeferredAction(TGWSessionObject* Session, TDeferredActionType Type, const std::string& Param);

  // ---- folder lists and folder item filters
  // The session object and the index of an open group or folder session;
  // False when there is none.
  virtual bool GetGroupSession(const std::string& GroupSessionID, TGWSessionObject*& Session, size_t& GroupIndex);
  // Unread messages of a group-chat folder, from the session's cache.
  virtual int32_t GetGroupChatUnreadCount(TGWSessionObject* Session, const std::string& GroupID,
                                          const std::string& FolderID, const std::string& DisplayPrefix);
  // The address of a groupware owner; empty when unknown.
  virtual std::string GetOwnerEmail(TGWSessionObject* Session, const std::string& OwnerID);
  // TFilesSynchronizationInfo: whether that owner's group is due for files
  // synchronisation, and the owner's folder list read through a super-user
  // session (which starts it).
  virtual bool ShouldSync(const std::string& GroupID, const std::string& OwnerEmail);
  virtual std::string GetOwnerFolderList(const std::string& OwnerEmail);
  // ---- attachment store and item locks
  // The item's row as result text; empty when not found or not allowed.
  virtual std::string GetItemInfo(const std::string& GroupSessionID, const std::string& ItemID);
  // Writes an event-table item (or a contact item) from a parameter string
  // and the extra parameters (";XPARAMS=" + encoded columns); the item id,
  // empty on failure.
  virtual std::string AddEventInfo(const std::string& GroupSessionID, const std::string& Params,
                                   const std::string& ItemID, int32_t Flags, const std::string& Extra);
  virtual std::string AddContactInfo(const std::string& GroupSessionID, const std::string& Params,
                                     const std::string& ItemID, const std::string& Extra);
  // The group owner's OWN_ID (its e-mail when asked); empty when unknown.
  virtual std::string GetGroupOwner(const std::string& GroupID, bool ReturnEmail);
  // The open session of that id; none when there is none.
  virtual TGWSessionObject* GetSessionObject(const std::string& SessionID);
  // ---- files-path folders
  // A new session of that account (the groupware administrator's gives a
  // super-user session); empty on failure.
  virtual std::string LoginUser(const std::string& User, const std::string& Password);
  virtual bool LogoutUser(const std::string& SessionID);
  // Switches a super-user session to that owner.
  virtual bool SubstituteUser(const std::string& SessionID, const std::string& OwnerEmail);
  // A group session of the session's group ("" its own); empty on failure.
  virtual std::string OpenGroup(const std::string& SessionID, const std::string& Group);
  // A folder record of the group (Params: "FdrParam=" + encoded list + "&").
  virtual bool AddFolder(const std::string& GroupSessionID, const std::string& FolderPath,
                         const std::string& FolderType, const std::string& Params);
  virtual bool DeleteFolder(const std::string& GroupSessionID, const std::string& FolderPath, int32_t Flags);
  // The folder list of the group session as result text.
  virtual std::string GetFolderList(const std::string& GroupSessionID, const std::string& TypeFilter, int32_t Flags);
  // The folder session's items matching Filter, with Fields added to the
  // listed columns, as result text.
  virtual std::string GetEventList(const std::string& FolderSessionID, const std::string& Filter,
                                   const std::string& Fields, const std::string& Extra, int32_t Flags);
  // ---- contact photos and item revisions
  // The folder session's contacts with their locations (addresses and
  // numbers) matching Filter, as result text with "ITM_ID".
  virtual std::string GetContactDetailList(const std::string& FolderSessionID, const std::string& Filter);
  // The path of an item's attachment (Name empty: the first one of the kind
  // Params names, "&AttType=" + letter); "TICKET" as Params gives a ticket
  // URL of the named attachment. Empty when there is none.
  virtual std::string GetAttachment(const std::string& GroupSessionID, const std::string& ItemID,
                                    const std::string& Name, const std::string& Params);
  // The contact's location rows matching Filter, as result text.
  virtual std::string GetContactLocations(const std::string& GroupSessionID, const std::string& ItemID,
                                          const std::string& Filter);
  // The item's attachment list, as result text ("attname", "atttype",
  // "attdesc", ...).
  virtual std::string GetItemAttachmentList(const std::string& GroupSessionID, const std::string& ItemID);
  // The parameters of the owner of that address; False when unknown.
  virtual bool GetOwnerParams(const std::string& OwnerEmail, TOwnerParams& Params);
  // The addresses of the owner ids in one pass through the session's owner
  // cache (a cache of its own without a session); "" for unknown ids.
  virtual std::vector<std::string> GetOwnerEmails(TGWSessionObject* Session, const std::vector<std::string>& OwnerIDs);
  // ---- document conversion
  // An access ticket of the group session for Params ("id=", "rights=",
  // "expire=", "short=" pairs joined by "&"); empty when it is not open.
  virtual std::string CreateTicket(const std::string& GroupSessionID, const std::string& Params);
  // Opens the ticket's group for the session with the ticket's rights: the
  // group session id (its TicketID and TicketIssuer set), empty when the
  // ticket is invalid or expired.
  virtual std::string GetTicketInfo(const std::string& SessionID, const std::string& Ticket);
  // Sets or clears application-lock bits of an item; -1 on failure.
  virtual int32_t SetItemAppLock(const std::string& GroupSessionID, const std::string& ItemID, int32_t LockAppMask);
  virtual int32_t ReleaseItemAppLock(const std::string& GroupSessionID, const std::string& ItemID,
                                     int32_t LockAppMask);
  // Deletes the named attachment of an item, or all of them (Name empty).
  virtual bool DeleteItemAttachment(const std::string& GroupSessionID, const std::string& ItemID,
                                    const std::string& Name);
  // ---- events to and from versit objects
  // The event's row as result text (Fields empty: every column); Unmasked
  // clear masks others' private and confidential items.
  virtual std::string GetEventInfo(const std::string& SessionID, const std::string& EventID,
                                   const std::string& Fields, bool Unmasked);
  // Writes an event-table item as above, with the recurrence id and an
  // option string (";FORCEREPLACE", ";ALLOWDUPLICITY", or the whole request
  // parameters on the call after a commit).
  virtual std::string AddEventInfo(const std::string& GroupSessionID, const std::string& Params,
                                   const std::string& ItemID, int32_t Flags, const std::string& RcrID,
                                   const std::string& Options);
  // Result texts of the event's attendee rows, its recurrence row, its
  // reminder rows, a recurrence's exception rows and an item's attributes.
  virtual std::string GetEventContacts(const std::string& SessionID, const std::string& EventID);
  virtual std::string GetEventRecurrence(const std::string& SessionID, const std::string& EventID);
  virtual std::string GetEventReminders(const std::string& SessionID, const std::string& EventID);
  virtual std::string GetEventExceptions(const std::string& SessionID, const std::string& RcrID);
  virtual std::string GetItemAttributes(const std::string& SessionID, const std::string& ItemID);
  // Sub-record writes: the new row's id, empty on failure.
  virtual std::string AddEventContact(const std::string& SessionID, const std::string& EventID,
                                      const std::string& Params);
  virtual std::string AddEventReminder(const std::string& SessionID, const std::string& EventID,
                                       const std::string& Params);
  virtual std::string AddEventRecurrence(const std::string& SessionID, const std::string& EventID,
                                         const std::string& Params);
  virtual std::string AddEventException(const std::string& SessionID, const std::string& RcrID,
                                        const std::string& Params);
  virtual std::string AddItemAttribute(const std::string& SessionID, const std::string& ItemID,
                                       const std::string& Data, const std::string& Params);
  // RowID empty: every row of the event.
  virtual bool DeleteEventContact(const std::string& SessionID, const std::string& EventID, const std::string& RowID);
  virtual bool DeleteEventReminder(const std::string& SessionID, const std::string& EventID,
                                   const std::string& RowID);
  virtual bool DeleteEventRecurrence(const std::string& SessionID, const std::string& EventID);
  // AtrID and AtrType empty: all of the item's attribute data.
  virtual bool DeleteItemAttribute(const std::string& SessionID, const std::string& ItemID, const std::string& AtrID,
                                   const std::string& AtrType);
  virtual bool SetItemTags(const std::string& SessionID, const std::string& ItemID, const std::string& Tags,
                           const std::string& Options);
  // The id of the note whose text equals Text; empty when none.
  virtual std::string FindNoteID(const std::string& Text, const std::string& SessionID);
  // Whether the row (with its header index) is an item of the session's owner.
  virtual bool IsItemOfSessionOwner(TGWSessionObject* Session, size_t GroupIndex, const std::string& Row,
                                    const THeaderIndexList& Index);
  // The session's folder row as result text (with "FdrShared").
  virtual std::string GetFolderInfo(const std::string& SessionID);
  // Whether a ticket of the group session grants the item.
  virtual bool TicketGrantsItem(TGWSessionObject* Session, size_t GroupIndex, const std::string& ItemID);
  // The start of the item's next occurrence from tomorrow on within 366
  // days; 0 when none.
  virtual TDateTime NextOccurrence(const std::string& GroupSessionID, const std::string& ItemID);
  // Drops every statement of the session's open transaction, at every
  // nesting level, and closes it.
  virtual bool RollbackSessionTransaction(TGWSessionObject* Session);
  // ---- versit parameters and attachment access
  // The folder session's contacts matching Filter, as result text with
  // "ITM_ID".
  virtual std::string GetContactList(const std::string& FolderSessionID, const std::string& Filter,
                                     const std::string& Fields, const std::string& Extra);
  // The WebDAV URL of a folder's item, or of an item's attachment when Name
  // is given or AttachmentForm asked (with Email alone: the owner's
  // attachment base URL).
  virtual std::string GetWebDAVURL(const std::string& Email, const std::string& FolderPath, const std::string& ItemID,
                                   const std::string& Name, bool AttachmentForm);
  // The vCard or vCalendar text of the items.
  virtual std::string GetItemsVersit(const std::string& GroupSessionID, const std::string& ItemIDs,
                                     const std::string& Options);
  // The session's file lock: one process-wide lock per path, at most one
  // held by a session (a second fails at once with LastError 19); False
  // when it is not free within TimeoutMs.
  virtual bool FileAccessLock(TGWSessionObject* Session, const std::string& Path, uint32_t TimeoutMs);
  virtual void FileAccessUnLock(TGWSessionObject* Session);
  // ---- contacts to and from versit objects
  // The contact's row as result text; empty when not found or not allowed.
  virtual std::string GetContactInfo(const std::string& GroupSessionID, const std::string& ItemID);
  // Writes a location row of the contact; the new row's id, empty on failure.
  virtual std::string AddContactLocation(const std::string& GroupSessionID, const std::string& ItemID,
                                         const std::string& Params);
  // LocationID empty: every location row of the contact.
  virtual bool DeleteContactLocation(const std::string& GroupSessionID, const std::string& ItemID,
                                     const std::string& LocationID);
  // The free/busy URL of an address this server serves.
  virtual std::string GetFreeBusyURL(const std::string& Email);
};

// The calls served (the failing defaults when none is).
IGroupwareAPI& GroupwareAPI();
// Serves Calls (nullptr: back to the defaults); gives the one served before.
// The object must live until it is replaced.
IGroupwareAPI* SetGroupwareAPI(IGroupwareAPI* Calls);

void InitializeGroupwareAPI();
void FinalizeGroupwareAPI();

}  // namespace gs
