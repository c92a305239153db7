// What the document conversion can make of a file (by its extension), the
// queued conversion items, their keys and the text of the queue files that
// keep waiting items across a restart; the two queues with their worker
// threads ("quick" for files up to 5 MiB, "slow" for larger ones), and the
// work of one item: converting a copy of the source with the rights of the
// user who queued it and storing the results as attachments of the item.
//
// The queues are made with the first queued conversion and stopped (their
// waiting items written to the queue files, mode 0600) at this unit's
// finalisation; the next start reads the files back.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Components/Lib/ThreadTools.h"
#include "groupware/records/GWAttachments.h"
#include "groupware/records/ImageTools.h"

namespace gs {

// The extension lists; each item ends with ";".
inline constexpr const char* kConvertPDFExts = ".pdf;";
inline constexpr const char* kConvertHTMLExts = ".html;.html;";
inline constexpr const char* kConvertOfficeExts =
    ".doc;.docx;.docm;.odt;.rtf;.xls;.xlsx;.xlsm;.ods;.ppt;.pps;.pptx;.pptm;.odp;.odg;.odp;.odf;";
inline constexpr const char* kThumbnailNameExts =
    ".doc;.docx;.docm;.odt;.rtf;.xls;.xlsx;.xlsm;.ods;.ppt;.pps;.pptx;.pptm;.odp;.odg;.odp;.odf;"
    ".jpg;.png;.pdf;.html;.html;";
inline constexpr const char* kDirectImageExts = ".jpg;.png;";

// The queue files: "gwcqueue_" + process tag + prefix + ".dat" in the
// configuration folder.
inline constexpr const char* kConversionQueueFileFormat = "gwcqueue_%s.dat";
inline constexpr const char* kQuickQueuePrefix = "q";
inline constexpr const char* kSlowQueuePrefix = "s";
// Sources up to this size go to the quick queue.
inline constexpr int64_t kQuickQueueMaxSize = 5242880;
// A worker looks at its list at least this often.
inline constexpr int32_t kConversionQueueWaitMs = 60000;
// Thumbnails: kept as they are up to this size, else reduced into a square
// of this side.
inline constexpr size_t kThumbnailKeepMaxSize = 819200;
inline constexpr int32_t kThumbnailMaxSide = 600;
// How long the worker waits for the source's file lock.
inline constexpr uint32_t kConversionFileLockMs = 2000;
// The application-lock bit held while an item's file is replaced.
inline constexpr int32_t kConversionAppLockMask = 16;
// The account the worker logs in as before it opens the item's ticket.
inline constexpr const char* kConversionAnonymousUser = "anyone";
inline constexpr const char* kPDFAttachmentName = "PDF.pdf";
inline constexpr const char* kPNGThumbnailName = "THUMB.png";
inline constexpr const char* kJPEGThumbnailName = "THUMB.jpg";
inline constexpr const char* kPDFMimeType = "application/pdf";
inline constexpr const char* kPNGMimeType = "image/png";
inline constexpr const char* kAttachmentPDFKey = "ATTACHMENTPDF";
inline constexpr const char* kEventPublicKey = "EVENTPUBLIC";
inline constexpr const char* kConversionTicketDropped =
    "Document conversion: the access ticket of a queued item is no longer valid, item dropped: ";
inline constexpr const char* kConversionItemFailed = "Document conversion: processing an item failed: ";

// One queued conversion.
struct TGWDocumentConversionQueueItem {
  std::string Data;          // gwctConvert: the new file name; else empty
  std::string OriginalFile;  // absolute path of the source
  std::string Ticket;        // access ticket of the queuing group session
  int32_t Type_ = gwctOfficeToPDF;

  // Carries the item out with the ticket's rights; the worker deletes the
  // item whatever the result.
  bool ProcessItem() const;
};

class TGWDocumentConversion {
public:
  // The lower-cased extension of Name (dot included) is an item of List; a
  // name without extension matches nothing.
  static bool HasExtension(const std::string& Name, const std::string& List);
  // PDF, then HTML, then office documents; False leaves Type unchanged.
  static bool GetConversionType(const std::string& AttName, int32_t& Type);
  static bool IsThumbnailName(const std::string& AttName);
  // Only the first attachment, a file whose name can have a thumbnail.
  static bool IsThumbnailAtt(const TAttachments& Attachments, size_t Index);
  // Files folders and group chats show thumbnails.
  static bool IsThumbnailEnabledFolder(const TGroupSession& Group);
  // Starts the thumbnail of an attachment: an image at once, PDF, HTML and
  // office documents through the queue (as the settings allow). Always True.
  static bool ProcessThumbnail(const std::string& AttName, int32_t Index, TGroupSession& Group,
                               const std::string& GroupID, const std::string& ObjectID);
  // Sets or releases an application lock on an item through a session of
  // the groupware administrator.
  static bool AppLock(const std::string& GroupID, const std::string& ItemID, bool Lock, int32_t LockAppMask);
  // Stores an image file as the item's thumbnail: up to 819,200 bytes as it
  // is, larger ones reduced to 600 x 600 as JPEG (True then whatever the
  // reduction gave).
  static bool CreateThumbnailAttachment(const std::string& ImageFile, TGroupSession& Group, const std::string& ItemID,
                                        bool DefaultResult);
  // Source in the format Dest's extension names: the online converter when
  // it is configured, else (or when it fails) the office converter.
  static bool ConvertWithOffice(const std::string& Source, const std::string& Dest);
  // Page 1 of a document as PNG: ImageBase becomes ImageBase + ".png".
  static bool DocumentToImage(const std::string& Source, std::string& ImageBase);
};

// 32 lower-case hex digits of MD5(OriginalFile + GroupID + ObjectID + the
// type as two hex digits).
std::string QueueKey(const std::string& OriginalFile, const std::string& GroupID, const std::string& ObjectID,
                     int32_t Type);

// Queue file text: one line per item, its four fields URL-encoded, each
// followed by ";"; lines joined with CR LF.
std::string FormatConversionQueue(const std::vector<TGWDocumentConversionQueueItem>& Items);
// The items of a queue file's text: lines trimmed, empty ones skipped, a
// missing field empty, a type that is no number 0.
std::vector<TGWDocumentConversionQueueItem> ParseConversionQueue(const std::string& Text);

// One queue and its worker, which carries out the items in queue order, one
// at a time. An item stays first in the list while it is processed, so it
// still counts as queued.
class TGWDocumentConversionQueueList : public TSafeThread {
public:
  // Reads (and deletes) the queue file before the worker starts.
  explicit TGWDocumentConversionQueueList(std::string APrefix);
  // Writes the items still waiting to the queue file (none: no file).
  ~TGWDocumentConversionQueueList() override;

  bool AddItem(const std::string& Key, std::unique_ptr<TGWDocumentConversionQueueItem> Item);
  bool Exists(const std::string& Key);
  void Signal();
  // Tells the worker to end after the item it is on, and wakes it.
  void Stop();
  size_t Count();
  std::string GetQueueFileName() const;
  const std::string Prefix;

protected:
  void Execute() override;

private:
  // The item of entry 0, or nullptr.
  const TGWDocumentConversionQueueItem* GetFirstItem();
  void DeleteFirstItem();
  void Load();
  void Save();

  std::mutex CS;
  std::condition_variable Event;
  bool Signalled = false;
  // Entries in queue order: the key ("" for items read from the file) and
  // the item.
  std::deque<std::pair<std::string, std::unique_ptr<TGWDocumentConversionQueueItem>>> List;
  std::unordered_set<std::string> Keyshash;
};

class TGWDocumentConversionQueue {
public:
  TGWDocumentConversionQueue();
  // Stops both workers, then frees the quick list and the slow one.
  ~TGWDocumentConversionQueue();

  // Makes the queues and the office converter once per unit start.
  static void Init();
  // Stops and frees them (the unit's finalisation).
  static void Done();
  // True when a new item was queued, False when the same conversion is
  // queued already.
  static bool PutToQueue(TGroupSession& Group, const std::string& OriginalFile, const std::string& GroupID,
                         const std::string& ObjectID, const std::string& Data, int32_t Type);
  static bool DocumentQueued(const std::string& OriginalFile, const std::string& GroupID, const std::string& ObjectID,
                             int32_t Type);
  // The process's queues (nullptr before the first Init).
  static TGWDocumentConversionQueue* Instance();

  TThreadPtr<TGWDocumentConversionQueueList> Quick, Slow;
};

void InitializeGWDocumentConversion();
void FinalizeGWDocumentConversion();

}  // namespace gs
