/*
 * Turns stored attachments into thumbnails, PDFs or another document format. Images that need no
 * converter are handled at once, while PDF, HTML and office files become queue items served by two
 * worker threads, one for small sources and one for large. Each worker redeems the item's access
 * ticket, copies the source under a file lock, converts the copy and stores the result as an
 * attachment of the ticket's item. The workers, their lists and the local converter hang on one
 * global unit, created by InitializeGWDocumentConversion and filled by the first PutToQueue. Items
 * still waiting when a queue is destroyed are written to its file and read back when the next
 * queue is built.
 */
#include "groupware/records/GWDocumentConversion.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "crypto/MD5.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreDates.h"
#include "groupware/records/GWAttachmentStore.h"
#include "groupware/records/GWDocumentTools.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWRevisions.h"
#include "groupware/records/GroupwareAPI.h"
#include "groupware/records/GroupwareOnBehalf.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "groupware/records/ImageTools.h"
#include "groupware/records/NotificationMessagesUnit.h"
#include "mime/MimeUnitText.h"
#include "platform/DateTimeCore.h"
#include "platform/PrivateFile.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitNames.h"
#include "runtime/GroupwareLogin.h"
#include "runtime/ServiceUnit.h"

namespace gs {

namespace {

// Separates the parts of a combined object id. PutToQueue takes token 1 as the group and token 2
// as the item, so "x?G1?I7" yields group G1 and item I7.
constexpr char kItemRefDelimiter = '?';
// A waiting worker looks at its terminate flag this often, so a thread
// stopped without a signal still ends soon.
constexpr std::chrono::milliseconds kWaitSlice{1000};

// What the unit makes at its start and frees at its end: the queues and
// the office converter appear with the first Init after that.
struct TConversionUnit {
  // The exchange empties the pointer before the queue is deleted, so Instance already answers null
  // while the workers wind down. An item finishing at that moment whose thumbnail step calls
  // PutToQueue then gets false instead of a queue that is going away.
  ~TConversionUnit() {
    // The workers are stopped before the converter they use goes.
    delete Queue.exchange(nullptr);
    Office.reset();
  }
  // A once_flag cannot be set back, which is why Done replaces the whole unit to let Init run
  // again.
  std::once_flag Once;
  // Stored with release as the last step of Init and loaded with acquire in Instance, so a thread
  // that sees the queue also sees the finished converter.
  std::atomic<TGWDocumentConversionQueue*> Queue{nullptr};
  std::unique_ptr<TLibreOfficeConverter> Office;
};

// Null before InitializeGWDocumentConversion and after FinalizeGWDocumentConversion. Init, Done,
// Instance and ConvertWithOffice test it, so a request outside that span is refused rather than
// failing.
TConversionUnit* gUnit = nullptr;

// The queue served to the attachment listing and store.
class TConversionCalls final : public IGWConversionCalls {
public:
  bool PutToQueue(TGroupSession& Group, const std::string& OriginalFile, const std::string& GroupID,
                  const std::string& ObjectID, const std::string& Data, TGWConversionType Type) override {
    return TGWDocumentConversionQueue::PutToQueue(Group, OriginalFile, GroupID, ObjectID, Data, Type);
  }
  bool IsThumbnailEnabledFolder(const TGroupSession& Group) override {
    return TGWDocumentConversion::IsThumbnailEnabledFolder(Group);
  }
  bool IsThumbnailAtt(const TAttachments& List, size_t Index) override {
    return TGWDocumentConversion::IsThumbnailAtt(List, Index);
  }
  bool GetConversionType(const std::string& AttName, int32_t& Type) override {
    return TGWDocumentConversion::GetConversionType(AttName, Type);
  }
  bool DocumentQueued(const std::string& OriginalFile, const std::string& GroupID, const std::string& ObjectID,
                      int32_t Type) override {
    return TGWDocumentConversionQueue::DocumentQueued(OriginalFile, GroupID, ObjectID, Type);
  }
  bool ProcessThumbnail(const std::string& AttName, int32_t Index, TGroupSession& Group, const std::string& GroupID,
                        const std::string& ObjectID) override {
    return TGWDocumentConversion::ProcessThumbnail(AttName, Index, Group, GroupID, ObjectID);
  }
};

TConversionCalls* gCalls = nullptr;

// Appends name=value (the value URL-encoded) and "&".
void AddPair(std::string& Params, const char* Name, const std::string& Value) {
  Params += Name;
  Params += "=";
  Params += URLEncode(Value);
  Params += "&";
}

// An attachment's parameter string as the store reads it.
std::string AttachmentParams(const std::string& Name, const std::string& Type, int64_t Size,
                             const std::string& AttParams) {
  std::string params;
  AddPair(params, kAttNameParam, Name);
  AddPair(params, kAttTypeParam, Type);
  AddPair(params, kAttDescParam, Name);
  AddPair(params, kAttSizeParam, std::to_string(Size));
  // AttParams is itself a name=value text. Encoding it once more keeps its own "=" and "&" from
  // being read as part of the outer string.
  AddPair(params, kAttParamsParam, AttParams);
  return params;
}

// A claimed temporary name for the converters' own files.
std::string TempName() { return ServiceTempFileName(".tmp", false); }

// The guard lets clean-up code run unconditionally, for instance when no temporary name could be
// claimed or the work file was never made.
void DeleteIfNamed(const std::string& FileName) {
  if (!FileName.empty()) DeleteFileUtf8(FileName, false);
}

}  // namespace

// The extension keeps its dot and is closed with ";" to match the form of the lists: "Report.PDF"
// is looked up as ".pdf;". A name without an extension matches no list.
bool TGWDocumentConversion::HasExtension(const std::string& Name, const std::string& List) {
  const std::string ext = LowerCaseAscii(FileNameExt(Name));
  return !ext.empty() && HasCommonItem(ext + ";", List, ';');
}

// Lists are tried in the order PDF, HTML, office, so an extension found in two of them takes the
// earlier type. Type is left untouched when the result is false; images that need no conversion
// are not looked for here.
bool TGWDocumentConversion::GetConversionType(const std::string& AttName, int32_t& Type) {
  if (HasExtension(AttName, kConvertPDFExts)) {
    Type = gwctPDFToImage;
  } else if (HasExtension(AttName, kConvertHTMLExts)) {
    Type = gwctHTMLToImage;
  } else if (HasExtension(AttName, kConvertOfficeExts)) {
    Type = gwctOfficeToPDF;
  } else {
    return false;
  }
  return true;
}

bool TGWDocumentConversion::IsThumbnailName(const std::string& AttName) {
  return HasExtension(AttName, kThumbnailNameExts);
}

// Only the first attachment of an item can carry the thumbnail, and only if it is the file itself
// by type; any other index gives false without looking at the entry.
bool TGWDocumentConversion::IsThumbnailAtt(const TAttachments& Attachments, size_t Index) {
  return Index == 0 && !Attachments.empty() && Attachments[0].Type_ == CalendarDefinition(kAttachmentFileKey) &&
         IsThumbnailName(Attachments[0].Name);
}

// Identifies one conversion of one file for one item, so the same source may be queued for two
// different types at once. The type goes in as two hex digits of its low byte: 1 gives "01" and 18
// gives "12". PutToQueue and DocumentQueued must build the key from the same parts, or a waiting
// item is not found.
std::string QueueKey(const std::string& OriginalFile, const std::string& GroupID, const std::string& ObjectID,
                     int32_t Type) {
  char type[8];
  std::snprintf(type, sizeof type, "%02X", static_cast<unsigned>(Type) & 0xFFu);
  return MD5String(OriginalFile + GroupID + ObjectID + type, true);
}

// Writes one line per item with four fields, each closed by ";". The text fields are URL-encoded,
// so a separator or line break inside them cannot split the line: type 2 with the data "a;b" ends
// in "2;a%3Bb;". The queue key is not written.
std::string FormatConversionQueue(const std::vector<TGWDocumentConversionQueueItem>& Items) {
  std::string text;
  for (const TGWDocumentConversionQueueItem& item : Items) {
    text += URLEncode(item.OriginalFile) + ";" + URLEncode(item.Ticket) + ";" + std::to_string(item.Type_) + ";" +
            URLEncode(item.Data) + ";\r\n";
  }
  return text;
}

std::vector<TGWDocumentConversionQueueItem> ParseConversionQueue(const std::string& Text) {
  std::vector<TGWDocumentConversionQueueItem> items;
  TAnsiStringArray lines;
  // Lines are cut at "\n" alone. A "\r" before it stands behind the last ";" and so never reaches
  // the Data field.
  SplitToArray(Text, '\n', lines, true);
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    TGWDocumentConversionQueueItem item;
    item.OriginalFile = URLDecode(GetToken(line, 0, ';'));
    item.Ticket = URLDecode(GetToken(line, 1, ';'));
    item.Type_ = AnsiToInt(GetToken(line, 2, ';'));
    item.Data = URLDecode(GetToken(line, 3, ';'));
    items.push_back(std::move(item));
  }
  return items;
}

// ---- thumbnails and conversions ---------------------------------------------------

bool TGWDocumentConversion::IsThumbnailEnabledFolder(const TGroupSession& Group) {
  return Group.FolderType == CalendarDefinition(kEventClassFileKey) ||
         Group.FolderType == CalendarDefinition(kEventClassGroupChatKey);
}

// The result is true on each path, even when the attachment has no path, its conversion is
// switched off or the queue refuses it, so callers cannot tell from it whether a thumbnail will
// appear. PDF and office files depend on a setting each, HTML files on none.
bool TGWDocumentConversion::ProcessThumbnail(const std::string& AttName, int32_t, TGroupSession& Group,
                                             const std::string& GroupID, const std::string& ObjectID) {
  std::string path = GetSafeAttachmentPath(Group, GroupID, ObjectID, "", AttName, true);
  if (path.empty()) return true;
  path = ConfigFilePath(path, "", false);
  const TGroupwareRecordsSettings& settings = GroupwareRecordsSettings();
  if (HasExtension(path, kDirectImageExts)) {
    // With false as the default result, an image no larger than kThumbnailKeepMaxSize gets no
    // separate thumbnail; only a bigger one is reduced and stored.
    CreateThumbnailAttachment(path, Group, ObjectID, false);
  } else if (HasExtension(path, kConvertPDFExts)) {
    if (settings.PDFImageConversion)
      TGWDocumentConversionQueue::PutToQueue(Group, path, GroupID, ObjectID, "", gwctPDFToImage);
  } else if (HasExtension(path, kConvertHTMLExts)) {
    TGWDocumentConversionQueue::PutToQueue(Group, path, GroupID, ObjectID, "", gwctHTMLToImage);
  } else if (HasExtension(path, kConvertOfficeExts) && settings.DocumentPDFConversion) {
    TGWDocumentConversionQueue::PutToQueue(Group, path, GroupID, ObjectID, "", gwctOfficeToPDF);
  }
  return true;
}

// Sets or releases the lock in a separate administrator session, not in the one doing the
// conversion, so it does not depend on the rights of the ticket. An API result of zero or more
// counts as success. Once the login has succeeded, the normal path always reaches the logout,
// whether or not the group could be opened.
bool TGWDocumentConversion::AppLock(const std::string& GroupID, const std::string& ItemID, bool Lock,
                                    int32_t LockAppMask) {
  IGroupwareAPI& api = GroupwareAPI();
  const TGroupwareLogin login = GroupwareAdministrator();
  std::string credential;
  if (!GroupwareLoginCredential(login, credential)) return false;
  const std::string sessionID = api.LoginUser(login.User, credential);
  if (sessionID.empty()) return false;
  bool result = false;
  const std::string groupSessionID = api.OpenGroup(sessionID, GroupID);
  TGWSessionObject* session = api.GetSessionObject(sessionID);
  if (!groupSessionID.empty() && session) {
    session->OwnerID = login.User;
    result = (Lock ? api.SetItemAppLock(groupSessionID, ItemID, LockAppMask)
                   : api.ReleaseItemAppLock(groupSessionID, ItemID, LockAppMask)) >= 0;
  }
  api.LogoutUser(sessionID);
  return result;
}

// DefaultResult decides what happens to an image already small enough: true stores it unchanged,
// false skips it. Above kThumbnailKeepMaxSize the image is always reduced and the result becomes
// true. An unreadable or empty file stores nothing, but the result is still DefaultResult.
bool TGWDocumentConversion::CreateThumbnailAttachment(const std::string& ImageFile, TGroupSession& Group,
                                                      const std::string& ItemID, bool DefaultResult) {
  std::string data = LoadFileToString(ImageFile, false, false, false);
  const bool png = LowerCaseAscii(FileNameExt(ImageFile)) == ".png";
  std::string name = png ? kPNGThumbnailName : kJPEGThumbnailName;
  std::string type = png ? kPNGMimeType : kJPEGMimeType;
  bool result = DefaultResult;
  if (data.size() > kThumbnailKeepMaxSize) {
    const std::string base = TempName();
    int32_t width = kThumbnailMaxSide, height = kThumbnailMaxSide;
    // A failed reduction keeps the data as it was: it is still stored.
    ShrinkImageData(data, type, width, height, base, false);
    DeleteIfNamed(base);
    name = kJPEGThumbnailName;
    type = kJPEGMimeType;
    result = true;
  }
  if (result && !data.empty()) {
    const std::string params = AttachmentParams(name, CalendarDefinition(kAttachmentThumbnailKey),
                                                static_cast<int64_t>(data.size()),
                                                std::string(kMimeTypeParam) + "=" + type);
    StoreAttachment(Group, Group.GroupID, ItemID, params, data, false);
  }
  return result;
}

// Tries the online converter first if it is enabled and has an address, and falls back to the
// local one when that attempt fails. The local converter exists only after Init, so before the
// first queued item only the online way can succeed. The format wanted is told by the extension of
// Dest, which callers must therefore set.
bool TGWDocumentConversion::ConvertWithOffice(const std::string& Source, const std::string& Dest) {
  const TGroupwareRecordsSettings& settings = GroupwareRecordsSettings();
  if (settings.OnlineConversionEnabled && !settings.OnlineConversionURL.empty() &&
      TLibreOfficeConverter::ConvertDocumentOnline(settings.OnlineConversionURL, Source, Dest))
    return true;
  const TLibreOfficeConverter* office = gUnit ? gUnit->Office.get() : nullptr;
  if (!office) return false;
  const std::string temp = TempName();
  const bool converted = office->ConvertDocument(Source, temp, Dest, "");
  DeleteIfNamed(temp);
  return converted;
}

// Goes through an intermediate PDF beside ImageBase, because the image is drawn from a PDF page
// and not from the document. With ImageBase "t1" the document becomes "t1.pdf", which is removed
// again once the image step has returned, whether or not it worked.
bool TGWDocumentConversion::DocumentToImage(const std::string& Source, std::string& ImageBase) {
  const std::string pdf = ImageBase + ".pdf";
  if (!ConvertWithOffice(Source, pdf)) return false;
  const std::string temp = TempName();
  const bool made = TPDFTools::CreatePDFImage(pdf, temp, ImageBase);
  DeleteIfNamed(temp);
  DeleteIfNamed(pdf);
  return made;
}

// ---- one queued item ---------------------------------------------------------------

namespace {

// The item's work once its source is copied: results stored as attachments
// of the ticket's item. AppLocked tells the caller's clean-up whether the
// item's application lock is held when an exception leaves.
class TConversionWork {
public:
  // Item and Session are kept by reference and must outlive this object; ProcessItem holds both
  // for the whole run.
  TConversionWork(const TGWDocumentConversionQueueItem& Item, TGWSessionObject& Session, size_t Index,
                  std::string GroupSessionID)
      : FItem(Item), FSession(Session), FIndex(Index), FGroupSessionID(std::move(GroupSessionID)) {}

  // Looked up by index on each call instead of being kept, since a stored reference could go stale
  // if the session's list of groups changed during an API call.
  TGroupSession& Group() { return FSession.GroupSessions[FIndex]; }

  // Runs the step for the item's type and returns false for an unknown one. ImageBase is the
  // caller's string and may be changed on the way; Convert, for one, appends the new extension to
  // it.
  bool Run(const std::string& WorkFile, std::string& ImageBase) {
    switch (FItem.Type_) {
      case gwctOfficeToPDF:
        return OfficeToPDF(WorkFile, ImageBase);
      case gwctPDFToImage: {
        const std::string temp = TempName();
        const bool made = TPDFTools::CreatePDFImage(WorkFile, temp, ImageBase);
        DeleteIfNamed(temp);
        return made && StoreImage(ImageBase);
      }
      case gwctHTMLToImage:
        return TGWDocumentConversion::DocumentToImage(WorkFile, ImageBase) && StoreImage(ImageBase);
      case gwctConvert:
        return Convert(WorkFile, ImageBase);
      default:
        return false;
    }
  }

  // After an exception inside the locked stretch: the lock released and the
  // item saved once.
  void Unwind() {
    // Does nothing unless Convert was interrupted while holding the lock. The flag is cleared
    // first, so a release that throws is not tried a second time.
    if (!AppLocked) return;
    AppLocked = false;
    TGWDocumentConversion::AppLock(Group().GroupID, Group().TicketID, false, kConversionAppLockMask);
    GroupwareAPI().AddEventInfo(FGroupSessionID, "", Group().TicketID, 0, "");
  }

  bool AppLocked = false;

private:
  // Passes true as the default so that a small image is stored too, unlike an uploaded image in
  // ProcessThumbnail. The image file is temporary and is removed afterwards.
  bool StoreImage(const std::string& ImageFile) {
    TGWDocumentConversion::CreateThumbnailAttachment(ImageFile, Group(), Group().TicketID, true);
    DeleteIfNamed(ImageFile);
    return true;
  }

  bool OfficeToPDF(const std::string& WorkFile, const std::string& ImageBase) {
    const std::string pdf = ImageBase + ".pdf";
    if (!TGWDocumentConversion::ConvertWithOffice(WorkFile, pdf)) return false;
    // With the last argument of StoreAttachment set, data carries the path of the file and not its
    // contents, so a large PDF need not be loaded here.
    std::string data = pdf;
    const std::string params = AttachmentParams(kPDFAttachmentName, CalendarDefinition(kAttachmentPDFKey),
                                                FileSizeByName(pdf, false), std::string(kMimeTypeParam) + "=" +
                                                                                kPDFMimeType);
    const bool stored = !StoreAttachment(Group(), Group().GroupID, Group().TicketID, params, data, true).empty();
    if (stored) {
      // The preview is an extra: it is made from the work file once the PDF is stored, and its
      // failure does not change the result.
      const std::string png = pdf + ".png";
      if (TGWDocumentConversion::ConvertWithOffice(WorkFile, png)) StoreImage(png);
    }
    DeleteIfNamed(pdf);
    return stored;
  }

  // Replaces the item's file by a converted one named FItem.Data. The conversion runs before the
  // lock is taken, so a failed one leaves the item as it was and the lock is not held during the
  // slow part. Then the order matters: revision, removal of the old attachments, new item fields,
  // new attachment, thumbnail, release.
  bool Convert(const std::string& WorkFile, std::string& ImageBase) {
    IGroupwareAPI& api = GroupwareAPI();
    const std::string groupID = Group().GroupID, itemID = Group().TicketID;
    // Only the extension of the new name's last component names the format.
    ImageBase += FileNameExt(ExtractFileNamePart(FItem.Data));
    const std::string converted = ImageBase;
    if (!TGWDocumentConversion::ConvertWithOffice(WorkFile, converted)) return false;
    if (!TGWDocumentConversion::AppLock(groupID, itemID, true, kConversionAppLockMask)) {
      DeleteIfNamed(converted);
      return false;
    }
    // Set only once the lock is really held, so that Unwind cannot release a lock this run did not
    // get.
    AppLocked = true;
    // The revision must come before the attachments are deleted, or it would record an item
    // already without its file.
    CreateItemRevision(FSession, FIndex, itemID, true, "");
    api.DeleteItemAttachment(FGroupSessionID, itemID, "");

    const int64_t size = FileSizeByName(converted, false);
    const TDateTime now = NowLocal();
    int32_t day = 0, rounded = 0;
    DateTimeToGWDate(std::floor(now), day, rounded);
    // Minutes since midnight. The small addition offsets rounding in the day fraction before the
    // cast cuts it off: 14:30 may come out as 869.99999999 and must give 870, not 869.
    const int32_t minutes = static_cast<int32_t>((now - std::floor(now)) * 1440.0 + 1e-7);
    std::string params;
    AddPair(params, "EvnClass", CalendarDefinition(kEventClassFileKey));
    AddPair(params, "EvnShareType", CalendarDefinition(kEventPublicKey));
    AddPair(params, "EvnRID", FItem.Data);
    AddPair(params, "EvnTitle", FItem.Data);
    AddPair(params, "EvnLocation", FItem.Data);
    AddPair(params, "EvnComplete", std::to_string(size));
    AddPair(params, "EvnStartDate", std::to_string(day));
    AddPair(params, "EvnStartTime", std::to_string(minutes));
    api.AddEventInfo(FGroupSessionID, params, itemID, 0, ";XPARAMS=" + URLEncode("EvnPriority=0"));

    std::string data = converted;
    const bool stored =
        !StoreAttachment(Group(), groupID, itemID,
                         AttachmentParams(FItem.Data, CalendarDefinition(kAttachmentFileKey), size, ""), data, true)
             .empty();
    if (stored) TGWDocumentConversion::ProcessThumbnail(FItem.Data, 0, Group(), groupID, itemID);
    DeleteIfNamed(converted);
    // Cleared before the release for the same reason as in Unwind: if the release or the save
    // after it throws, the caller's clean-up must not repeat them.
    AppLocked = false;
    TGWDocumentConversion::AppLock(groupID, itemID, false, kConversionAppLockMask);
    api.AddEventInfo(FGroupSessionID, "", itemID, 0, "");
    return stored;
  }

  const TGWDocumentConversionQueueItem& FItem;
  TGWSessionObject& FSession;
  const size_t FIndex;
  const std::string FGroupSessionID;
};

}  // namespace

// Signs in as the conversion's anonymous user and takes its group, item and rights from the ticket
// alone. The result tells whether the conversion was stored; exceptions are passed on after
// clean-up, and Execute logs them.
bool TGWDocumentConversionQueueItem::ProcessItem() const {
  IGroupwareAPI& api = GroupwareAPI();
  const std::string sessionID = api.LoginUser(kConversionAnonymousUser, "");
  if (sessionID.empty()) {
    api.LogoutUser(sessionID);
    return false;
  }
  TGWSessionObject* session = nullptr;
  size_t index = 0;
  const std::string groupSessionID = api.GetTicketInfo(sessionID, Ticket);
  if (groupSessionID.empty() || !api.GetGroupSession(groupSessionID, session, index) || !session ||
      index >= session->GroupSessions.size()) {
    // A ticket kept across a restart may have expired meanwhile.
    LogError(kConversionTicketDropped + OriginalFile);
    api.LogoutUser(sessionID);
    return false;
  }

  TConversionWork work(*this, *session, index, groupSessionID);
  // The claimed name is kept apart from imageBase because Run may change the latter, and the
  // claimed file itself must still be deleted at the end.
  const std::string imageClaim = TempName();
  std::string imageBase = imageClaim, workFile;
  bool result = false;
  try {
    // The lock covers only the copying. The conversion then works on the copy, so a slow document
    // does not keep others from the original. When the lock is not granted, result stays false.
    if (api.FileAccessLock(session, OriginalFile, kConversionFileLockMs)) {
      bool copied = false;
      try {
        workFile = ServiceTempFileName(FileNameExt(OriginalFile), false);
        copied = !workFile.empty() && CopyFileUtf8(OriginalFile, workFile, false, false, false);
      } catch (...) {
        api.FileAccessUnLock(session);
        throw;
      }
      api.FileAccessUnLock(session);
      if (copied) result = work.Run(workFile, imageBase);
    }
    TGroupSession& group = work.Group();
    // Sent whatever the result, so the ticket's issuer also learns that an item has left
    // processing without success. Only an exception skips it.
    SendNotificationMessage(stCalendar, api.GetOwnerEmail(session, group.TicketIssuer), naAdd, ntGWQueue,
                            group.TicketID + ";" + group.FolderType + ";" + group.GroupFolder, 0);
  } catch (...) {
    // Unwind comes before the logout because it still saves the item through the group session.
    work.Unwind();
    DeleteIfNamed(workFile);
    DeleteIfNamed(imageClaim);
    api.LogoutUser(sessionID);
    throw;
  }
  DeleteIfNamed(workFile);
  DeleteIfNamed(imageClaim);
  api.LogoutUser(sessionID);
  return result;
}

// ---- the queues ----------------------------------------------------------------------

TGWDocumentConversionQueueList::TGWDocumentConversionQueueList(std::string APrefix)
    : TSafeThread(false), Prefix(std::move(APrefix)) {
  // The body starts only once construction is over (MakeThread), so the
  // items read here are the worker's first.
  Load();
}

// What is left in the list here was never started or finished by the worker, which removes an item
// after working on it. Saving it lets the next list with the same prefix take it up.
TGWDocumentConversionQueueList::~TGWDocumentConversionQueueList() {
  // The owner frees the thread through TSafeThread::Free, which has stopped
  // the worker before this runs.
  Save();
}

// Takes ownership of the item. The key is kept in lower case in the hash, and Exists and
// DeleteFirstItem fold it the same way. Signal is called after the block because it locks CS
// itself, and a std::mutex must not be locked twice by one thread.
bool TGWDocumentConversionQueueList::AddItem(const std::string& Key,
                                             std::unique_ptr<TGWDocumentConversionQueueItem> Item) {
  {
    std::lock_guard<std::mutex> lock(CS);
    List.emplace_back(Key, std::move(Item));
    if (!Key.empty()) Keyshash.insert(LowerCaseAscii(Key));
  }
  Signal();
  return true;
}

bool TGWDocumentConversionQueueList::Exists(const std::string& Key) {
  std::lock_guard<std::mutex> lock(CS);
  return Keyshash.count(LowerCaseAscii(Key)) != 0;
}

void TGWDocumentConversionQueueList::Signal() {
  {
    std::lock_guard<std::mutex> lock(CS);
    Signalled = true;
  }
  Event.notify_all();
}

// The terminate flag is set before the signal, so a worker woken by it sees the flag and leaves.
// It does not wait for the thread; an item in progress is finished first.
void TGWDocumentConversionQueueList::Stop() {
  Terminate();
  Signal();
}

size_t TGWDocumentConversionQueueList::Count() {
  std::lock_guard<std::mutex> lock(CS);
  return List.size();
}

// The prefix gives the quick and the slow list a file each, so neither overwrites the other's
// items. The formatted name is cut at 63 characters.
std::string TGWDocumentConversionQueueList::GetQueueFileName() const {
  // The process tag is empty here: one groupware service runs the queues.
  char name[64];
  std::snprintf(name, sizeof name, kConversionQueueFileFormat, Prefix.c_str());
  return ConfigPath() + name;
}

// Returns a pointer used after CS is released. The item lives on the heap behind a unique_ptr, so
// items appended meanwhile do not move it.
const TGWDocumentConversionQueueItem* TGWDocumentConversionQueueList::GetFirstItem() {
  std::lock_guard<std::mutex> lock(CS);
  return List.empty() ? nullptr : List.front().second.get();
}

// Runs after the item's work, so its key stays listed during the conversion and the same request
// is refused until it is over. Restored items have no key and leave the hash alone.
void TGWDocumentConversionQueueList::DeleteFirstItem() {
  std::lock_guard<std::mutex> lock(CS);
  if (List.empty()) return;
  if (!List.front().first.empty()) Keyshash.erase(LowerCaseAscii(List.front().first));
  List.pop_front();
}

// Empties the list item by item, then sleeps until a signal, the deadline or termination. An item
// is removed after one attempt even if it failed; otherwise it would block all those behind it.
void TGWDocumentConversionQueueList::Execute() {
  while (!IsTerminated()) {
    while (!IsTerminated()) {
      // Only this thread removes entries, so the first one stays while it
      // is worked on.
      const TGWDocumentConversionQueueItem* item = GetFirstItem();
      if (!item) break;
      try {
        item->ProcessItem();
      } catch (const std::exception& e) {
        // A failed item is not retried; the worker goes on with the next.
        LogError(std::string(kConversionItemFailed) + e.what());
      } catch (...) {
        LogError(std::string(kConversionItemFailed) + item->OriginalFile);
      }
      DeleteFirstItem();
    }
    std::unique_lock<std::mutex> lock(CS);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConversionQueueWaitMs);
    // Signalled is tested before the first wait, so an item added after the list was found empty
    // but before CS was taken is not slept over.
    while (!Signalled && !IsTerminated()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      // Waits for the shorter of the slice and the time left: with 300 ms to the deadline it waits
      // 300 ms, with 5000 ms it waits 1000 and checks again. A spurious wake-up only repeats the
      // tests.
      Event.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kWaitSlice, deadline - now));
    }
    // Cleared before the list is read again, so an item arriving during that pass sets it anew and
    // the next wait ends at once.
    Signalled = false;
  }
}

void TGWDocumentConversionQueueList::Load() {
  std::lock_guard<std::mutex> lock(CS);
  List.clear();
  Keyshash.clear();
  // The file goes as it is read: from now on the list holds its items.
  for (TGWDocumentConversionQueueItem& item :
       ParseConversionQueue(LoadFileToString(GetQueueFileName(), true, false, false))) {
    // Restored without a key, as the file holds none. Such items are worked on in their old order,
    // but Exists does not find them.
    List.emplace_back(std::string(), std::make_unique<TGWDocumentConversionQueueItem>(std::move(item)));
  }
}

// Copies the items under the lock and writes them outside it, so adding an item never waits for
// the disk. An empty list deletes the file, or old items would be loaded again.
void TGWDocumentConversionQueueList::Save() {
  std::vector<TGWDocumentConversionQueueItem> items;
  {
    std::lock_guard<std::mutex> lock(CS);
    for (const auto& entry : List) items.push_back(*entry.second);
  }
  const std::string fileName = GetQueueFileName();
  // The file holds access tickets: readable by the service only.
  if (items.empty()) {
    DeleteFileUtf8(fileName, false);
  } else if (!WritePrivateFile(fileName, FormatConversionQueue(items))) {
    LogError("Document conversion: cannot write " + fileName);
  }
}

TGWDocumentConversionQueue::TGWDocumentConversionQueue()
    : Quick(MakeThread<TGWDocumentConversionQueueList>(kQuickQueuePrefix)),
      Slow(MakeThread<TGWDocumentConversionQueueList>(kSlowQueuePrefix)) {}

TGWDocumentConversionQueue::~TGWDocumentConversionQueue() {
  // Both workers are told to stop before either is waited for, so they finish side by side and not
  // one after the other.
  Quick->Stop();
  Slow->Stop();
  Quick.reset();
  Slow.reset();
}

void TGWDocumentConversionQueue::Init() {
  TConversionUnit* unit = gUnit;
  if (!unit) return;
  // Concurrent callers wait here until the first has finished. The converter is made before the
  // queue, whose workers may start on restored items at once. If making them throws, the flag
  // stays unset and the next call tries again.
  std::call_once(unit->Once, [unit] {
    unit->Office = std::make_unique<TLibreOfficeConverter>(InstallPath());
    unit->Queue.store(new TGWDocumentConversionQueue(), std::memory_order_release);
  });
}

// Ends the workers, which saves their waiting items, and leaves a fresh unit behind. The next Init
// then builds new queues that load those items again.
void TGWDocumentConversionQueue::Done() {
  if (!gUnit) return;
  delete gUnit;
  gUnit = new TConversionUnit();
}

TGWDocumentConversionQueue* TGWDocumentConversionQueue::Instance() {
  return gUnit ? gUnit->Queue.load(std::memory_order_acquire) : nullptr;
}

// Returns false without queueing when there is no unit or the same conversion is already waiting
// or running in either list. The first call also starts the workers.
bool TGWDocumentConversionQueue::PutToQueue(TGroupSession& Group, const std::string& OriginalFile,
                                            const std::string& GroupID, const std::string& ObjectID,
                                            const std::string& Data, int32_t Type) {
  Init();
  TGWDocumentConversionQueue* queue = Instance();
  if (!queue) return false;
  std::string groupID = GroupID, objectID = ObjectID;
  // An index-only item merely refers to one in another group. The key and the ticket must name the
  // real item, since the result is stored there.
  if (IsIndexOnlyAttachmentItem(Group, GroupID, ObjectID)) {
    groupID = GetToken(ObjectID, 1, kItemRefDelimiter);
    objectID = GetToken(ObjectID, 2, kItemRefDelimiter);
  }
  const std::string key = QueueKey(OriginalFile, groupID, objectID, Type);
  if (queue->Quick->Exists(key) || queue->Slow->Exists(key)) return false;

  auto item = std::make_unique<TGWDocumentConversionQueueItem>();
  item->OriginalFile = OriginalFile;
  // The item keeps the queuing user's rights: the worker acts through this
  // ticket, never with more.
  item->Ticket = GroupwareAPI().CreateTicket(
      Group.GroupSessionID, "id=" + URLEncode(objectID) + "&rights=" + std::to_string(Group.Rights.Value));
  item->Type_ = Type;
  item->Data = Data;
  // A missing file reads as -1 and goes to the quick queue.
  TGWDocumentConversionQueueList& list =
      FileSizeByName(OriginalFile, false) <= kQuickQueueMaxSize ? *queue->Quick.get() : *queue->Slow.get();
  return list.AddItem(key, std::move(item));
}

// Does not start the queues: before the first Init nothing counts as queued, even if a queue file
// is waiting to be loaded.
bool TGWDocumentConversionQueue::DocumentQueued(const std::string& OriginalFile, const std::string& GroupID,
                                                const std::string& ObjectID, int32_t Type) {
  TGWDocumentConversionQueue* queue = Instance();
  if (!queue) return false;
  const std::string key = QueueKey(OriginalFile, GroupID, ObjectID, Type);
  return queue->Quick->Exists(key) || queue->Slow->Exists(key);
}

void InitializeGWDocumentConversion() {
  gUnit = new TConversionUnit();
  gCalls = new TConversionCalls();
  SetGWConversionCalls(gCalls);
}

void FinalizeGWDocumentConversion() {
  // Stops the workers and writes what is still waiting.
  delete gUnit;
  // Cleared after the delete, since a worker finishing its last item may still need the converter
  // through this pointer.
  gUnit = nullptr;
  // The calls are unregistered before the object is deleted, so the attachment code is not left
  // with a pointer to freed memory.
  SetGWConversionCalls(nullptr);
  delete gCalls;
  gCalls = nullptr;
}

}  // namespace gs
