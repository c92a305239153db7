// Part of unit IMAPGWLinks: the items of a linked folder as messages.
#include <ctime>

#include "Components/Lib/CRC32Unit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "imap/IMAPGWCommands.h"
#include "imap/IMAPGWLinks.h"
#include "mime/MimeUnitFiles.h"
#include "platform/DateTimeCore.h"

namespace gs {

namespace {

constexpr const char* kGetEventList = "GetEventList";
constexpr const char* kGetContactList = "GetContactList";
constexpr const char* kGetEventLastModified = "GetEventLastModified";
constexpr const char* kGetContactLastModified = "GetContactLastModified";
constexpr const char* kGetEventInfo = "GetEventInfo";
constexpr const char* kGetContactInfo = "GetContactInfo";
constexpr const char* kAddvCalendar = "AddvCalendar";
constexpr const char* kAddvCard = "AddvCard";
constexpr const char* kGetLastError = "GetLastError";
constexpr const char* kAddEventInfo = "AddEventInfo";
constexpr const char* kAddAttachment = "AddAttachment";
constexpr const char* kDeleteEvent = "DeleteEvent";
constexpr const char* kDeleteContact = "DeleteContact";
constexpr const char* kMoveItem = "MoveItem";
constexpr const char* kCopyItem = "CopyItem";

constexpr const char* kPrivateBusy = "private_busy=1";
constexpr const char* kEventListColumns = "Evn_EditCounter,EvnTitle,EvnComplete,EvnClass,EvnUID,EvnFlags";
// The empty entries stand where kEventListColumns has EvnComplete, EvnUID and EvnFlags, so the
// title is second and the class fourth in both lists.
constexpr const char* kContactListColumns = "Itm_EditCounter,ItmTitle,,ItmClass,,";
constexpr const char* kEventInfoColumns = "Evn_EditCounter,EvnTitle,EvnComplete,EvnUID,EvnFlags";
constexpr const char* kContactInfoColumns = "Itm_EditCounter,ItmTitle,,,";

constexpr const char* kStoreOptions = ";SETUID;MATCHUID";
constexpr const char* kUniqueOption = ";UNIQUEUID";
constexpr const char* kVersitFormat = "versit";
constexpr const char* kTNEFType = "application/ms-tnef";
constexpr const char* kCouldNotFind = "Could not find ";
constexpr const char* kInPassedMail = " in passed mail";
constexpr const char* kTargetNotOpened = "Item kept, but its target folder could not be opened: ";

// How long a fetched change stamp is believed, in seconds.
constexpr int64_t kChangeStampLifetime = 1;

// Codes 1 to 3 are set by StoreGWItemOnce itself; ReadGWLastError adds 1000 to the groupware's
// numbers, so a groupware error 2 arrives as 1002 and is not taken for kFolderNotOpened.
constexpr int32_t kNoSession = 1;
constexpr int32_t kFolderNotOpened = 2;
constexpr int32_t kFileNotStored = 3;
constexpr int32_t kGroupwareErrorBase = 1000;

bool IsContactFolder(char FolderType) { return FolderType == GWClassCode(kGWContactClass); }
bool IsFileFolder(char FolderType) { return FolderType == GWClassCode(kGWFileClass); }

std::string PrivateBusyFilter(const TGWLink& Link) { return Link.PrivateBusy ? kPrivateBusy : std::string(); }

// The item's details from one row; the id only where the row carries it.
void FillItem(const TGWResultRows& Rows, const std::string& Row, char FolderType, TGWFolderItem& Item) {
  // Contact rows are read without uid, flags or size. The fields are reset rather than left alone
  // because ReadItemBack fills an Item owned by the caller, which may still hold values of an
  // earlier item.
  if (IsContactFolder(FolderType)) {
    Item.Title = Rows.Field(Row, "ItmTitle");
    Item.EditCounter = AnsiToInt(Rows.Field(Row, "Itm_EditCounter"));
    Item.imip_uid.clear();
    Item.tk_flags = 0;
    Item.size = 0;
    return;
  }
  Item.Title = Rows.Field(Row, "EvnTitle");
  Item.EditCounter = AnsiToInt(Rows.Field(Row, "Evn_EditCounter"));
  Item.imip_uid = Rows.Field(Row, "EvnUID");
  Item.tk_flags = AnsiToCardinal(Rows.Field(Row, "EvnFlags"));
  // "EvnComplete" holds a file's size only in file folders.
  Item.size = IsFileFolder(FolderType) ? AnsiToCardinal(Rows.Field(Row, "EvnComplete")) : 0;
}

// Reads a stored, moved or copied item back into Item; nothing changes
// unless exactly one row comes.
void ReadItemBack(TGWLink& Link, char FolderType, TGWFolderItem& Item) {
  // Needs Item.gw_uid set and the item's folder opened last, since the request goes through
  // Link.FolderSession. On failure the caller still has the id, and its own result does not
  // change.
  const bool contact = IsContactFolder(FolderType);
  const std::string answer = GWCommand(nullptr, contact ? kGetContactInfo : kGetEventInfo, Link.FolderSession,
                                       Item.gw_uid, contact ? kContactInfoColumns : kEventInfoColumns);
  TGWResultRows rows;
  if (!ReadGWResult(answer, rows) || rows.Rows.size() != 1) return;
  FillItem(rows, rows.Rows.front(), FolderType, Item);
}

// The session and the folder; mail folders are no linked folders.
bool OpenItemFolder(TGWLink& Link, const TMailboxInfo& Info) {
  return EnsureGWSession(Link) && OpenGWFolder(Link, GWFolderName(Info.General.RawMailbox), false);
}

// Forgets what is known of the current folder's content.
void ForgetCurrentFolder(TGWLink& Link, const TMailboxInfo& Info) {
  // The stamp is found by the folder session and the list by the folder name, so Info must name
  // the folder that was opened last; otherwise the stamp of another folder would be dropped.
  ForgetGWChangeStamp(Link, Link.FolderSession);
  ForgetGWItemList(Link, GWFolderName(Info.General.RawMailbox));
}

// One attempt, and one more after the session had to be opened again.
template <class TAttempt>
bool WithRelogin(TGWLink& Link, TAttempt Attempt) {
  // Attempt may run twice, so it has to reset its own outputs and reopen its folder. When
  // CheckGWFolderUpdate returns false, the first failure stands and nothing is repeated.
  if (Attempt()) return true;
  return CheckGWFolderUpdate(Link) && Attempt();
}

// The change stamp of the folder opened last.
int32_t GetGWChangeStamp(TGWLink& Link) {
  const int64_t now = std::time(nullptr);
  if (const auto cached = Link.ChangeStampCache.find(Link.FolderSession); cached != Link.ChangeStampCache.end()) {
    // With a lifetime of 1, a stamp fetched at second 100 is still returned at 101 (age 1), but at
    // 102 (age 2) it is erased and asked for again, and so it is at 99 (age -1).
    const int64_t age = now - cached->second->Validity;
    // A clock set back makes the entry stale, not fresh for longer.
    if (age >= 0 && age <= kChangeStampLifetime) return cached->second->LastChange;
    Link.ChangeStampCache.erase(cached);
  }
  const std::string answer = IsContactFolder(Link.Typ) ? GWCommand(nullptr, kGetContactLastModified, Link.FolderSession)
                                                       : GWCommand(nullptr, kGetEventLastModified, Link.FolderSession,
                                                                   std::string(), PrivateBusyFilter(Link));
  // 0 means that no stamp could be had; it is not cached, so the next call asks again.
  // ListGWItemsOnce and GWFolderChangeStamp both take 0 as a failed attempt.
  if (answer.empty()) return 0;
  const auto stamp = static_cast<int32_t>(StringCRC32(answer));
  Link.ChangeStampCache[Link.FolderSession] = std::make_unique<TGWFolderChangeItem>(stamp, now);
  return stamp;
}

bool ListGWItemsOnce(TGWLink& Link, const TMailboxInfo& Info, TGWFolderItemArray& Items, int32_t& Stamp) {
  if (!OpenItemFolder(Link, Info)) return false;
  // The stamp is taken before the list. If the folder changes between the two requests, the newer
  // list is kept under the older stamp, and a later listing sees a different stamp and loads it
  // again.
  Stamp = GetGWChangeStamp(Link);
  if (Stamp == 0) return false;
  const std::string folder = GWFolderName(Info.General.RawMailbox);
  if (const auto cached = Link.ItemListCache.find(folder); cached != Link.ItemListCache.end()) {
    if (cached->second->Validity == Stamp) {
      Items = cached->second->List;
      return true;
    }
    Link.ItemListCache.erase(cached);
  }
  const char type = Info.Specific.FolderType;
  const std::string answer =
      IsContactFolder(type)
          ? GWCommand(nullptr, kGetContactList, Link.FolderSession, std::string(), kContactListColumns)
          : GWCommand(nullptr, kGetEventList, Link.FolderSession, std::string(), kEventListColumns,
                      PrivateBusyFilter(Link));
  // A failed answer is not cached. It returns false with Stamp already set, so callers may use
  // Items and Stamp only after true.
  if (!ReadGWItemList(answer, type, true, Items)) return false;
  Link.ItemListCache[folder] = std::make_unique<TGWFolderItemList>(Items, Stamp);
  return true;
}

// Stores a file as an event of the file class with the file attached.
bool AddGWFileItem(TGWLink& Link, const std::string& Content, const std::string& FileName, std::string& Id,
                   const std::string& GroupwareFolderName) {
  // Takes three requests: create the event and get its id, attach the content, then name the event
  // again by its id with no parameters, whose answer decides the result. They run under
  // Link.GroupSessionId, not in a folder session, so the folder goes along as EvnFolder.
  ISMTPGroupware& groupware = SMTPGroupware();
  const std::string attachmentCode(1, GWClassCode(kGWAttachmentFile));
  const std::string size = Int64ToStrA(static_cast<int64_t>(Content.size()));
  const TDateTime now = NowLocal();
  // The part of a TDateTime after the point is the share of the day gone by, so times 1440 gives
  // minutes since midnight: 0.75 becomes 1080, which is 18:00. Seconds are cut off.
  const auto minutes = static_cast<int32_t>((now - static_cast<int64_t>(now)) * 1440.0);
  std::string params;
  groupware.AppendEncodedParam(params, "EvnClass", attachmentCode);
  groupware.AppendEncodedParam(params, "EvnShareType", std::string(1, GWClassCode(kGWPublicShare)));
  groupware.AppendEncodedParam(params, "EvnTitle", FileName);
  groupware.AppendEncodedParam(params, "EvnLocation", FileName);
  groupware.AppendEncodedParam(params, "EvnRID", FileName);
  // FillItem reads the size back from EvnComplete in file folders, so the byte count has to be
  // stored here as well as with the attachment.
  groupware.AppendEncodedParam(params, "EvnComplete", size);
  groupware.AppendEncodedParam(params, "EvnURL", std::string());
  groupware.AppendEncodedParam(params, "EvnFolder", GroupwareFolderName);
  groupware.AppendEncodedParam(params, "EvnStartDate", IntToStrA(DateToJulianDay(now)));
  groupware.AppendEncodedParam(params, "EvnStartTime", IntToStrA(minutes));
  Id = GWCommand(nullptr, kAddEventInfo, Link.GroupSessionId, params);
  if (Id.empty()) return false;
  std::string attachment;
  groupware.AppendEncodedParam(attachment, "AttName", FileName);
  groupware.AppendEncodedParam(attachment, "AttType", attachmentCode);
  groupware.AppendEncodedParam(attachment, "AttDesc", FileName);
  groupware.AppendEncodedParam(attachment, "AttSize", size);
  // An item whose attachment failed stays; the last call tells.
  GWCommand(nullptr, kAddAttachment, Link.GroupSessionId, Id, attachment, Content);
  return !GWCommand(nullptr, kAddEventInfo, Link.GroupSessionId, std::string(), Id).empty();
}

bool StoreGWItemOnce(TGWLink& Link, const std::string& Data, const TMailboxInfo& Info, TGWFolderItem& Item,
                     const std::string& FileName, const std::string& Format, const std::string& ItemId, bool Unique) {
  // Cleared at each attempt, so that an error of the first does not remain in Item when the second
  // one succeeds.
  Item.ErrorCode = 0;
  Item.ErrorInfo.clear();
  if (!EnsureGWSession(Link)) {
    Item.ErrorCode = kNoSession;
    return false;
  }
  const std::string folder = GWFolderName(Info.General.RawMailbox);
  if (!OpenGWFolder(Link, folder, false)) {
    Item.ErrorCode = kFolderNotOpened;
    return false;
  }
  const char type = Info.Specific.FolderType;
  std::string id;
  // A raw file goes in as an event with an attachment. Everything else, including a file folder
  // with a Format given, is sent through AddvCard or AddvCalendar in the folder session.
  if (IsFileFolder(type) && Format.empty()) {
    if (!AddGWFileItem(Link, Data, FileName, id, folder)) {
      Item.ErrorCode = kFileNotStored;
      return false;
    }
  } else {
    // Three cases: no Format gives ";SETUID;MATCHUID", a Format with Unique gives
    // ";SETUID;MATCHUID;UNIQUEUID", and a Format without Unique adds nothing.
    std::string options;
    if (Format.empty())
      options = kStoreOptions;
    else if (Unique)
      options = std::string(kStoreOptions) + kUniqueOption;
    const std::string format = LowerCaseAscii(Format) == kVersitFormat ? std::string() : Format;
    id = GWCommand(nullptr, IsContactFolder(type) ? kAddvCard : kAddvCalendar, Link.FolderSession, Data, ItemId,
                   format + options);
    if (id.empty()) {
      ReadGWLastError(GWCommand(nullptr, kGetLastError, Link.SessionId), Item.ErrorCode, Item.ErrorInfo);
      return false;
    }
  }
  // The order matters: ReadItemBack looks the item up by gw_uid, so the id is set first. The
  // caches are dropped even if the reading back fails, so that the next listing is fetched anew.
  Item.gw_uid = id;
  ForgetCurrentFolder(Link, Info);
  ReadItemBack(Link, type, Item);
  return true;
}

bool MoveCopyGWItemOnce(TGWLink& Link, bool Move, const TMailboxInfo& SourceInfo, const std::string& ItemId,
                        const TMailboxInfo& TargetInfo, TGWFolderItem& Item) {
  if (!OpenItemFolder(Link, SourceInfo)) return false;
  const std::string target = GWFolderName(TargetInfo.General.RawMailbox);
  const std::string answer = GWCommand(nullptr, Move ? kMoveItem : kCopyItem, Link.FolderSession, ItemId, target);
  // A move keeps the item's id and is answered with 1, while a copy is answered with the id of the
  // new item.
  if (Move) {
    if (answer != "1") return false;
    Item.gw_uid = ItemId;
    // This must come before the target is opened, because ForgetCurrentFolder drops the stamp of
    // the folder session in use. A copy leaves the source as it was, so its caches stay.
    ForgetCurrentFolder(Link, SourceInfo);
  } else {
    if (answer.empty()) return false;
    Item.gw_uid = answer;
  }
  // The item is where it was asked to go; the client sees it there at the
  // next listing even when its details cannot be read now.
  if (!OpenGWFolder(Link, target, false)) return LogGW(Link, kTargetNotOpened + target);
  ForgetCurrentFolder(Link, TargetInfo);
  ReadItemBack(Link, TargetInfo.Specific.FolderType, Item);
  return true;
}

}  // namespace

// A FolderType of 0 matches no entry. The empty result for an unknown type makes AddGWMessage
// refuse the folder.
std::string GWMimeType(char FolderType) {
  static constexpr struct {
    const char* Key;
    const char* Type;
  } kTypes[] = {
      {kGWEventClass, "text/calendar"}, {kGWJournalClass, "text/vjournal"}, {kGWTaskClass, "text/vtodo"},
      {kGWNoteClass, "text/vnote"},     {kGWContactClass, "text/vcard"},    {kGWFileClass, "application/octet-stream"},
  };
  for (const auto& entry : kTypes)
    if (FolderType != 0 && FolderType == GWClassCode(entry.Key)) return entry.Type;
  return std::string();
}

// Contact folders take two classes, contacts and lists; other folders take only their own. The
// test for 0 keeps an item without a class out of a folder whose type is also 0.
bool GWItemClassFits(char FolderType, char ItemClass) {
  if (IsContactFolder(FolderType))
    return ItemClass == GWClassCode(kGWContactClass) || ItemClass == GWClassCode(kGWListClass);
  return ItemClass != 0 && ItemClass == FolderType;
}

void ForgetGWChangeStamp(TGWLink& Link, const std::string& FolderSession) {
  Link.ChangeStampCache.erase(FolderSession);
}

void ForgetGWItemList(TGWLink& Link, const std::string& GroupwareFolderName) {
  Link.ItemListCache.erase(GroupwareFolderName);
}

bool ListGWItems(TGWLink& Link, const TMailboxInfo& Info, TGWFolderItemArray& Items, int32_t& Stamp) {
  Items.clear();
  Stamp = 0;
  return WithRelogin(Link, [&] { return ListGWItemsOnce(Link, Info, Items, Stamp); });
}

int32_t GWFolderChangeStamp(TGWLink& Link, const TMailboxInfo& Info) {
  int32_t stamp = 0;
  // The result of WithRelogin is not needed, since stamp carries it: the lambda sets it anew at
  // each attempt, and 0 is returned when no attempt succeeds.
  WithRelogin(Link, [&] {
    stamp = OpenItemFolder(Link, Info) ? GetGWChangeStamp(Link) : 0;
    return stamp != 0;
  });
  return stamp;
}

void RefreshGWFolder(TGWLink& Link, const TMailboxInfo& Info) {
  WithRelogin(Link, [&] {
    if (!OpenItemFolder(Link, Info)) return false;
    // Only the stamp is dropped. The item list stays and is used again if the newly fetched stamp
    // turns out the same.
    ForgetGWChangeStamp(Link, Link.FolderSession);
    return true;
  });
}

bool DeleteGWItem(TGWLink& Link, const std::string& ItemId, const TMailboxInfo& Info) {
  return WithRelogin(Link, [&] {
    if (!OpenItemFolder(Link, Info)) return false;
    const std::string answer = GWCommand(
        nullptr, IsContactFolder(Info.Specific.FolderType) ? kDeleteContact : kDeleteEvent, Link.FolderSession, ItemId);
    // The caches go whatever the answer is, so a delete with an unclear outcome is followed by a
    // fresh listing.
    ForgetCurrentFolder(Link, Info);
    return answer == "1";
  });
}

bool AddGWMessage(TGWLink& Link, const std::string& MessageFile, const TMailboxInfo& Info, TGWFolderItem& Item,
                  const std::string& Format, const std::string& ItemId, bool Unique) {
  const std::string mimeType = GWMimeType(Info.Specific.FolderType);
  if (!EnsureGWSession(Link) || mimeType.empty()) return false;
  std::string data, fileName;
  if (!Format.empty()) {
    data = LoadFileToString(MessageFile, false, false, false);
  } else {
    int32_t lines = 0;
    const bool file = IsFileFolder(Info.Specific.FolderType);
    // A file folder takes the first part that is neither a container nor a
    // TNEF wrapper, with its name; others the part of their own type.
    GetMessageBodyText(MessageFile, data, 0, lines, file ? kTNEFType : mimeType, nullptr, false, false, file,
                       file ? &fileName : nullptr, false, false, nullptr, nullptr, false);
  }
  if (data.empty()) return !LogGW(Link, kCouldNotFind + mimeType + kInPassedMail);
  return StoreGWItem(Link, data, Info, Item, fileName, Format, ItemId, Unique);
}

bool StoreGWItem(TGWLink& Link, const std::string& Data, const TMailboxInfo& Info, TGWFolderItem& Item,
                 const std::string& FileName, const std::string& Format, const std::string& ItemId, bool Unique) {
  return WithRelogin(Link, [&] { return StoreGWItemOnce(Link, Data, Info, Item, FileName, Format, ItemId, Unique); });
}

bool MoveCopyGWItem(TGWLink& Link, bool Move, const TMailboxInfo& SourceInfo, const std::string& ItemId,
                    const TMailboxInfo& TargetInfo, TGWFolderItem& Item) {
  return WithRelogin(Link, [&] { return MoveCopyGWItemOnce(Link, Move, SourceInfo, ItemId, TargetInfo, Item); });
}

// ---- the groupware's answers -------------------------------------------------------------

bool ReadGWItemList(const std::string& Answer, char FolderType, bool FilterClass, TGWFolderItemArray& Items) {
  // Emptied first, so an answer that cannot be read leaves an empty list and false, while a
  // readable answer without rows gives an empty list and true.
  Items.clear();
  TGWResultRows rows;
  if (!ReadGWResult(Answer, rows)) return false;
  const bool contact = IsContactFolder(FolderType);
  for (const std::string& row : rows.Rows) {
    const std::string itemClass = rows.Field(row, contact ? "ItmClass" : "EvnClass");
    // With FilterClass, rows of another class are left out. An empty class becomes 0, which never
    // fits a folder other than a contact folder.
    if (FilterClass && !GWItemClassFits(FolderType, itemClass.empty() ? 0 : itemClass[0])) continue;
    TGWFolderItem item;
    item.gw_uid = rows.Field(row, contact ? "Itm_ID" : "Evn_ID");
    FillItem(rows, row, FolderType, item);
    Items.push_back(std::move(item));
  }
  return true;
}

void ReadGWLastError(const std::string& Answer, int32_t& Code, std::string& Info) {
  // "5:a:b" gives code 1005 and the text "a:b", since only the first colon divides. Without a
  // colon the whole text is read as the number and Info is empty.
  const size_t colon = Answer.find(':');
  const int32_t number = AnsiToInt(Answer.substr(0, colon));
  // Wraps as the groupware's own 32-bit arithmetic would, never overflows.
  Code = static_cast<int32_t>(static_cast<uint32_t>(kGroupwareErrorBase) + static_cast<uint32_t>(number));
  Info = colon == std::string::npos ? std::string() : Answer.substr(colon + 1);
}

}  // namespace gs
