// The in-memory state of one IMAP folder: its messages in sequence order,
// the folder counters, the expunged list and the folder lock (through the
// store files it derives from), and the untagged responses a client that
// has the folder selected must be told. An IMAP session, the embedded
// client and the folder flag operations make one per open folder, bind it
// with AssignBox or OpenBox and bring it up to date with RefreshBox,
// CheckBox or IdleLowMemory.
//
// A store is used by one thread at a time; stores of one folder in other
// threads or processes meet through the folder lock and the files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imap/MailboxIndexFiles.h"
#include "imap/IMAPSyncFilesQueue.h"
#include "imap/MailboxInfo.h"
#include "imap/MessageStoreIndex.h"
#include "imap/MessageStoreItem.h"

namespace gs {

class TGWLink;
struct TGWFolderItem;
struct TSearchRecUTF8;

// Logged (error log) when a refresh step raises.
inline constexpr const char* kOpeningProblem = "IMAP: Opening problem";
// Names longer than this are cut before they are looked up.
inline constexpr size_t kMaxFindKeyLength = 63;

// The untagged EXPUNGE line of a 1-based position.
std::string ExpungeLine(size_t Position);

// The untagged lines "* n EXISTS", "* n RECENT" and "* n EXPUNGE".
std::string ExistsLine(size_t Count);
std::string RecentLine(uint32_t Count);
std::string ExpungeLine(size_t Position);

class TMessageStoreObject : public IMailboxItemList, public TMailboxStoreFiles {
public:
  explicit TMessageStoreObject(bool Selected);
  // Releases everything in any state: items, lock-database items, the
  // folder lock.
  ~TMessageStoreObject() override;
  TMessageStoreObject(const TMessageStoreObject&) = delete;
  TMessageStoreObject& operator=(const TMessageStoreObject&) = delete;

  // Binds the store to a folder without loading it; False (and no file
  // made) when the folder does not exist.
  bool AssignBox(const std::string& Email, const TMailboxInfo& MailboxInfo, TObject* GWLink);
  // AssignBox, then RefreshBox(FUpdate, ...); a successful open drops the
  // responses of its own load. With PLockInfo the folder stays locked and
  // the lock is handed over there (also after a failed refresh).
  bool OpenBox(const std::string& Email, const TMailboxInfo& MailboxInfo,
               std::unique_ptr<TIMAPLockInfo>* PLockInfo, bool FUpdate, TObject* GWLink);
  // Brings the store up to date under the folder lock. Merge keeps the
  // item objects and reports flag changes; DenyExpunge keeps items the pass
  // did not see. A lock that cannot be had fails the refresh and leaves
  // the store as it was.
  bool RefreshBox(bool Merge, std::unique_ptr<TIMAPLockInfo>* PLockInfo, bool DenyFileSync, bool DenyExpunge);
  // Untagged responses for a selected folder; "" when nothing changed.
  std::string CheckBox(bool DenyExpunge);
  // The same for a compressed store: reloads in full and finds the changes
  // through the mod-sequences.
  std::string IdleLowMemory();
  // Frees the items to save memory; the counters and the binding stay.
  void Compress();
  // Forgets the items, detaches from the folder lock and unbinds.
  void CloseBox();
  void ForceReload() { LastActualTime = 0; }
  bool IsLoaded() const { return Loaded; }

  // IMailboxItemList
  void ForgetItems() override;
  void ReserveItems(size_t Count) override;
  // The item of an index line: merging, the item of that key is updated
  // and a change of its flags (but "\Recent") or keywords gives a FETCH
  // response; otherwise a new item is appended.
  TMessageStoreItem* AddIndexLine(bool Merge, std::string_view Line) override;
  int32_t GetItemCount() override { return static_cast<int32_t>(List.size()); }
  // nullptr outside 0 .. count - 1.
  TMessageStoreItem* GetItem(int32_t I) override;
  // The linked groupware folder's change id (GWFolderChangeStamp); False
  // without a groupware link, when the index alone tells about changes.
  bool GWLinkGetChangeID(int32_t& ChangeID) override;

  uint32_t GetUnseenCount() const { return Unseen; }
  uint32_t GetRecentCount() const { return Recent; }
  uint32_t GetLastUnSeen() const { return LastUnseen; }
  uint32_t GetMailboxValidity() const { return MailboxUIDValidity; }
  uint32_t GetMailboxUIDNext() const { return MailboxUID; }
  int64_t GetMailboxModSeq() const { return MailboxModSeq; }
  // The lock database's contents of the folder (the caller owns them), or
  // nullptr without a lock database.
  std::unique_ptr<TIMAPFilesContents> GetInfo();

  // The item key of a file name: the part before the first "-", else
  // (unless NoDot) before the last ".".
  static std::string FormatName(const std::string& Item, bool NoDot);
  // The same key as a part of Item.
  static std::string_view NameKey(std::string_view Item, bool NoDot);
  // Looks up the first 63 characters of Item, made a key unless
  // DoNotFormat.
  TMessageStoreItem* Find(std::string_view Item, bool DoNotFormat);
  TMessageStoreItem* FindByUID(uint32_t UID);
  TMessageStoreItem* FindByFull(const std::string& Full);
  // By UID, or with FSequence by 1-based position.
  TMessageStoreItem* GetSortFileName(uint32_t MessageID, bool FSequence);
  // The UIDs expunged after ModSeq as a UID set; when the expunged list
  // cannot answer for it, every UID missing from the list.
  std::string GetExpungedSince(uint64_t ModSeq);
  // The UIDs of the items changed after ModSeq.
  std::string GetChangedSince(uint64_t ModSeq);
  void FixTempSeqNumber();
  // Every item's file name and time.
  std::vector<TExistFile> ExistFilesList() const;

  // Expunges the items the current pass did not see (with DenyExpunge only
  // counts them), recounts "\Recent" and "\Seen" and numbers the rest.
  void CheckItems(bool DenyExpunge);

  // Folder synchronisation (MessageStoreSync.cpp), under the folder lock.
  // The item of a message file or groupware item, made (with a new UID) or,
  // with Update, refreshed; a groupware item whose edit counter changed is
  // expunged and made anew.
  TMessageStoreItem* AddFileItem(bool Update, const TSearchRecUTF8& Entry, uint32_t Flags,
                                 const std::string& RawKeywords);
  TMessageStoreItem* AddGWItem(bool Update, const TGWFolderItem& GWItem, uint32_t Flags, const std::string& RawKeywords);
  // The item of the file Name counts as not seen in this pass.
  void MarkFileGone(const std::string& Name);
  // Takes over "flagsext.dat" (renamed to "tempflagsext.dat") and handles
  // its names; "*" asks for a full comparison. Always True.
  bool ProcessTask(TIMAPLockInfo& LockInfo);
  // Lists the folder (or the groupware folder) at once when a full
  // comparison is needed and not Deferred; otherwise queues the periodic
  // background comparison when it is due. Always True.
  bool SyncFiles(TIMAPLockInfo& LockInfo, bool Deferred);
  // When the next periodic comparison is due: between N and 2N - 1 hours
  // ahead, N being 24 plus the configured extra hours.
  static TDateTime NextFileSyncTime();

  // Removes the messages flagged "\Deleted" (MessageStoreChanges.cpp).
  void Expunge();
  // Forgets the items (of this store) whose files are gone; True unless the
  // folder could not be refreshed.
  bool RemoveItems(const std::vector<TMessageStoreItem*>& ItemList);
  // Copies or moves message files into the folder (in groupware mode stores
  // them in the linked folder) and indexes them. The lists run parallel to
  // FileNames; DestUIDList gets one UID per file, a fresh unused one for a
  // file that could not be stored, DestFileIDList (when given) the new key
  // or "" for it.
  bool AddCopyFiles(const std::vector<std::string>& FileNames, const std::vector<uint32_t>& FlagsList,
                    const std::vector<std::string>& RawKeywordList, bool Move, std::vector<uint32_t>& DestUIDList,
                    std::vector<std::string>* DestFileIDList, const std::string& TKVersit,
                    const std::vector<uint32_t>* OrigUIDList, const std::vector<std::string>* OrigGWIDList,
                    const TMailboxInfo* GWSourceMailbox, bool MatchUID, int32_t* pErrorCode, std::string* pErrorInfo);
  // AddCopyFiles for one file; OrigUid 0 and OrigGWId "" replace nothing.
  bool AddCopyFile(const std::string& FileName, uint32_t FFlags, const TAnsiStrings* Keywords, bool Move,
                   uint32_t& UID, std::string& FileId, const std::string& TKVersit, uint32_t OrigUid,
                   const std::string& OrigGWId, bool MatchUID, int32_t* pErrorCode, std::string* pErrorInfo);

  TMailboxInfo MInfo;
  TObject* IMAPGWLink = nullptr;  // not owned; a TGWLink
  // IMAPGWLink in groupware mode; nullptr otherwise.
  TGWLink* GroupwareLink() const;
  bool ExpungeResponse = false;
  uint32_t MailboxMessageCount = 0;
  uint32_t Unseen = 0;
  uint32_t LastUnseen = 0;
  uint32_t Recent = 0;
  // Pending untagged response lines, without line ends.
  std::vector<std::string> UpdateList;
  uint32_t NotificationFlags = 0;

private:
  // What the items reach of their store: its indexes, mod-seq and folder.
  class TParent : public IMessageStoreParent {
  public:
    explicit TParent(TMessageStoreObject& Store) : S(Store) {}
    void AddNameKey(const std::string& Key, TMessageStoreItem* Item) override { S.Hash.Set(Key, Item); }
    void DeleteNameKey(const std::string& Key) override { S.Hash.Erase(Key); }
    void AddFullKey(const std::string& Full, TMessageStoreItem* Item) override { S.FullHash.Set(Full, Item); }
    void DeleteFullKey(const std::string& Full) override { S.FullHash.Erase(Full); }
    uint64_t NextModSeq() override { return S.NextModSeq(); }
    std::string FolderPath() const override { return S.Path; }
    bool GWMode() const override { return S.GWMode; }

  private:
    TMessageStoreObject& S;
  };

  void OrphanItems();
  void ResetSessionState();
  // The pending lines as response text, each ended by CR LF; the list is
  // emptied.
  std::string TakeUpdates();
  // The EXISTS and RECENT lines of the current counts.
  void AppendCounts(std::string& Text) const;
  // Drops the item at 0-based Position with its EXPUNGE line and expunged
  // UID (MessageStoreChanges.cpp).
  void DropItem(size_t Position, intptr_t ReportedAt);
  // "add" or "delete" of a message file to the change listeners.
  void Announce(int32_t Action, const std::string& FileName, uint32_t UID) const;

  TParent FParent;
  std::vector<std::unique_ptr<TMessageStoreItem>> List;
  TMessageStoreIndex Hash{[](const TMessageStoreItem& Item) -> const std::string& { return Item.Name(); }};
  TMessageStoreIndex FullHash{[](const TMessageStoreItem& Item) -> const std::string& { return Item.Full(); }};
};

}  // namespace gs
