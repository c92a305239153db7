// Groupware folders shown as IMAP folders, and their items as messages.
//
// An IMAP connection that integrates the groupware holds one TGWLink: its
// groupware session, the folder opened last and the caches of folder
// properties, item lists and change stamps. Everything reaches the
// groupware service as named commands over the command pipe; answers come
// back as result texts (a header line of "&"-separated column names, then
// one row per line), read through the SMTP engine's groupware calls.
//
// A failed operation is tried once more, and only once, when the session
// had to be opened again because the account's folders changed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "imap/IMAPStoreRecords.h"
#include "imap/MailboxInfo.h"
#include "net/PipeObjs.h"
#include "platform/VclBase.h"

namespace gs {

// The account root as a groupware folder, and the rights it always has.
inline constexpr const char* kGWRootFolder = ".";
inline constexpr const char* kGWRootRights = "lrswipkcdexta";

using TGWFolderItemArray = std::vector<TGWFolderItem>;

// A folder's items as listed, with the change stamp they were listed at.
class TGWFolderItemList : public TObject {
public:
  TGWFolderItemList(TGWFolderItemArray AList, int32_t AValidity) : List(std::move(AList)), Validity(AValidity) {}
  TGWFolderItemArray List;
  int32_t Validity;
};

// A folder's change stamp and the Unix time it was fetched.
class TGWFolderChangeItem : public TObject {
public:
  TGWFolderChangeItem(int32_t ALastChange, int64_t AValidity) : LastChange(ALastChange), Validity(AValidity) {}
  int32_t LastChange;
  int64_t Validity;
};

template <class T>
using TGWCache = std::unordered_map<std::string, std::unique_ptr<T>>;

// The connection creates the link and sets Email, Password, PrivateBusy and
// OpenFlag; the functions below keep the rest. The password is wiped when
// the link goes.
class TGWLink : public TObject {
public:
  TGWLink() = default;
  ~TGWLink() override;
  TGWLink(const TGWLink&) = delete;
  TGWLink& operator=(const TGWLink&) = delete;

  std::string SessionId;
  // Empty: no session.
  std::string GroupSessionId;
  // The folder opened last.
  std::string FolderSession;
  std::string FolderUpdateId;
  std::string Right;
  char Typ = 0;
  bool Default = false;
  uint8_t MasterGroupType = 0;
  IMAPStoreRecords::TSharingType SharingType = IMAPStoreRecords::TSharingType::NoSharing;
  std::string OwnerEmail;
  std::string FolderID;
  TDateTime LastCheck = 0;
  // By IMAP-side groupware folder name, by groupware folder name, by folder
  // session; ExtraCache is only emptied here.
  TGWCache<TGWFolderInfo> FolderInfoCache;
  TGWCache<TGWFolderItemList> ItemListCache;
  TGWCache<TGWFolderChangeItem> ChangeStampCache;
  TGWCache<TObject> ExtraCache;
  bool PrivateBusy = false;
  std::string Email;
  std::string Password;
  bool OpenFlag = false;
};

// ---- folders -----------------------------------------------------------------------------

// Logs in when there is no session; True when there is one afterwards.
bool EnsureGWSession(TGWLink& Link);
// Opens the session again when the account's folder structure changed (or
// the groupware gives no update id); True only when it did so successfully.
bool CheckGWFolderUpdate(TGWLink& Link);
// Makes FolderName (a groupware folder name) the link's current folder.
// Mail folders are opened and cached but refused without AllowMail.
bool OpenGWFolder(TGWLink& Link, const std::string& FolderName, bool AllowMail);
// One attempt; with Pipe, the calls go over that held connection, which is
// freed and emptied when a call on it fails.
bool OpenGWFolderOnce(TGWLink& Link, const std::string& FolderName, bool AllowMail,
                      std::unique_ptr<TPipeClient>* Pipe = nullptr);
// Gives every folder of the owner without one a "folderid" parameter,
// working in a session of the owner's own.
void AssignGWFolderIds(const std::string& OwnerEmail);
// An IMAP folder name as the groupware names it: "INBOX" upper-cased, the
// modified UTF-7 decoded, "/" as "\", "." for the root and the empty name.
std::string GWFolderName(const std::string& ImapName);
// The resolved record of a linked folder; the root "." only with Force.
bool GetGWMailboxInfo(TGWLink& Link, const TIMAPConnection& Connection, const std::string& FolderName,
                      TMailboxInfo& Info, bool AllowMail, bool Force);
void ClearGWFolderCache(TGWLink& Link);
// Writes "IMAPGW: " and Message to the IMAP log; True.
bool LogGW(const TGWLink& Link, const std::string& Message);

// ---- items -------------------------------------------------------------------------------

// The folder's items and the change stamp they belong to.
bool ListGWItems(TGWLink& Link, const TMailboxInfo& Info, TGWFolderItemArray& Items, int32_t& Stamp);
// The folder's current change stamp; 0 when unknown.
int32_t GWFolderChangeStamp(TGWLink& Link, const TMailboxInfo& Info);
// Opens the folder and forgets its change stamp.
void RefreshGWFolder(TGWLink& Link, const TMailboxInfo& Info);
bool DeleteGWItem(TGWLink& Link, const std::string& ItemId, const TMailboxInfo& Info);
// Stores a message file: whole with a Format, else the folder's part of it.
bool AddGWMessage(TGWLink& Link, const std::string& MessageFile, const TMailboxInfo& Info, TGWFolderItem& Item,
                  const std::string& Format, const std::string& ItemId, bool Unique);
// Stores item data; Item.ErrorCode tells why it failed (1 no session, 2
// folder not opened, 3 file not stored, 1000 + n the groupware's error n).
bool StoreGWItem(TGWLink& Link, const std::string& Data, const TMailboxInfo& Info, TGWFolderItem& Item,
                 const std::string& FileName, const std::string& Format, const std::string& ItemId, bool Unique);
bool MoveCopyGWItem(TGWLink& Link, bool Move, const TMailboxInfo& SourceInfo, const std::string& ItemId,
                    const TMailboxInfo& TargetInfo, TGWFolderItem& Item);
void ForgetGWChangeStamp(TGWLink& Link, const std::string& FolderSession);
void ForgetGWItemList(TGWLink& Link, const std::string& GroupwareFolderName);
// The MIME type of a folder type's items; empty for a type without one.
std::string GWMimeType(char FolderType);
// Whether an item of class ItemClass belongs in a folder of FolderType.
bool GWItemClassFits(char FolderType, char ItemClass);

// ---- the groupware's answers -------------------------------------------------------------

// The first row of a "GetFolderInfo" answer.
struct TGWFolderInfoRow {
  int32_t Shared = 0;  // "FdrShared"
  std::string Owner;   // "FdrOwner"
  bool Default = false;
  char Typ = 0;  // first character of "FdrType"
  int32_t MasterGroupType = 0;
  std::string FdrParam;  // "fdrparam", URL-decoded
};
// False for "-1", an empty answer, one without rows or without a type.
bool ReadGWFolderInfo(const std::string& Answer, TGWFolderInfoRow& Row);

struct TGWFolderListRow {
  std::string Id;        // "Fdr_id"
  std::string FdrParam;  // "fdrparam"
};
// False for "-1" or an empty answer.
bool ReadGWFolderList(const std::string& Answer, std::vector<TGWFolderListRow>& Rows);

// The rows of an item list or item info answer as items of a folder of
// FolderType; with FilterClass only those whose class fits. False for "-1"
// or an empty answer.
bool ReadGWItemList(const std::string& Answer, char FolderType, bool FilterClass, TGWFolderItemArray& Items);

// A "GetLastError" answer: 1000 + the number before the first ":", the text
// after it.
void ReadGWLastError(const std::string& Answer, int32_t& Code, std::string& Info);

void InitializeIMAPGWLinks();
void FinalizeIMAPGWLinks();

}  // namespace gs
