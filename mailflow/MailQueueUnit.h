// Unit MailQueueUnit: the files through which an accepted message leaves the
// SMTP engine and through which spooled messages are taken up again.
//
// MDA queue: a message goes into the MDA queue folder as a pair of files
// with one base name, the message (".tmp") and its envelope (".dat"), the
// envelope first; the SMTP service is then woken with notice 1443. The
// envelope is text, seven CR LF lines:
//   1 the record's public block, packed by the SMTP engine with its secret
//     fields zeroed, deflated and Base64-encoded
//   2 the client's address
//   3 the recipient list ("<a>;<b>;")
//   4 per recipient: Notify, Folder (both percent-encoded), Action and
//     Distributivity, joined by "," and followed by ";"
//   5 the duplicate-delivery state (TDedupeObject's export), or empty
//   6 the dynamic host (empty: read back as the record's Host)
//   7 the forwarding source
// A value holding CR or LF is never written: a recipient holding one is
// left out with its attributes, an optional line stays empty, and a sender
// or forced host holding one fails the write.
//
// Spool files wait as ".tmp" and are held by a sender as ".tm$". A file
// waiting for a retry carries "-" and "%u_%u_%u" of its base time's DOS
// date-time, its retry count and its priority before its first "."; retry
// slot folders are named by the UTC minute they fall due,
// "yyyy-mm-dd_hh-nn". Senders claim due files oldest first by renaming them
// to ".tm$": of several processes only one rename succeeds.
//
// Logs: the queue log (log type 20) and each local sender's delivery log,
// "~delivery/yyyymm.log" in the mailbox, one ";"-ended line an event:
// Unix time; Message-Id; status; second detail; first detail (both
// percent-encoded); for status 0 also sender and recipients (encoded).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/VclBase.h"

namespace gs {

struct TSMTPConnection;

enum TSpoolPriority : uint8_t { spLowest, spLow, spStandard, SpHigher, spHighest };

inline constexpr const char* kQueueEnvelopeExtension = ".dat";
inline constexpr const char* kQueueWaitingExtension = ".tmp";
inline constexpr const char* kQueueClaimedExtension = ".tm$";
inline constexpr const char* kQueueWaitingMask = "*.tmp";
// The SMTP service's wake-up after an MDA enqueue.
inline constexpr uint32_t kMDAQueueNotice = 1443;
// A record handed on this many times is not queued again.
inline constexpr uint16_t kQueueRecurseLimit = 32;
// A retry count that is due whatever its base time.
inline constexpr uint32_t kRetryDueAtOnce = 129;
inline constexpr const char* kRetrySuffixFormat = "%u_%u_%u";
inline constexpr size_t kRetrySlotNameLength = 16;
inline constexpr int kClaimThreadLock = 14;
inline constexpr const char* kClaimLockTag = "MailQueueUnit_535";
inline constexpr int kDeliveryLogThreadLock = 3;
inline constexpr const char* kDeliveryLogLockTag = "MailQueuUnit_1753";
inline constexpr const char* kDeliveryLogFolder = "~delivery/";
inline constexpr const char* kDeliveryLogExtension = ".log";
inline constexpr uint8_t kQueueLogLevel = 1;
inline constexpr const char* kLookingForFilesText = "Looking for files to send in ";
inline constexpr const char* kGettingFilesListText = "getting files list in ";
inline constexpr const char* kGotFilesListText = "got files list in ";
inline constexpr const char* kRecurseLimitText = "Mail queue: %s handed on %d times, not queued";

// ---- the MDA queue --------------------------------------------------------------

// Queues the message for the delivery agent. With Recipients, a copy of the
// record is given that list (SetMessageRecipients with the four values after
// Move) and queued, the caller's record left as it is. False when nothing
// was queued (no recipient, refused, a failed write). Never raises.
bool QueueMessageForDelivery(TSMTPConnection& Connection, bool ClearAfter, const std::string* Recipients, bool Move,
                             bool HandleIMAndSMS, const std::string& SenderOverride, bool SkipArchiveSent,
                             bool CheckQuota);
// Writes the file pair (the message moved with Move, else copied) and
// wakes the SMTP service; ClearAfter clears the record's message on
// success. At the hand-on limit the message is refused (its file deleted
// with Move, the record cleared with ClearAfter) and the refusal logged.
bool EnqueueMessage(TSMTPConnection& Connection, bool ClearAfter, bool Move);
// Writes the record's envelope to FileName (Load false) or fills the record
// from it (Load true: the record is emptied first). True on success.
bool SerializeQueueEnvelope(TSMTPConnection& Connection, const std::string& FileName, bool Load);

// ---- retry names and slot folders -------------------------------------------------

// Gives FileName the retry suffix of (BaseTime, RetryCount, Priority), an
// old suffix replaced, in its own folder (KeepFolder) or in the slot folder
// of its due time, which is created.
void SetRetryFileName(std::string& FileName, TDateTime BaseTime, uint32_t RetryCount, TSpoolPriority Priority,
                      bool KeepFolder);
// Reads the suffix: retry count 0, priority spStandard and base time now
// when there is none or it does not read; a base time is read only for a
// retry count above 0.
void ParseRetryFileName(const std::string& FileName, TDateTime& BaseTime, uint32_t& RetryCount,
                        TSpoolPriority* Priority = nullptr);
// A path's name part, and its folder part with the delimiter ("" for a bare
// name); either delimiter counts.
std::string SpoolPathName(const std::string& Path);
std::string SpoolPathFolder(const std::string& Path);
// The slot folder of a local time (retry folder, name, "/"), or its name.
std::string RetrySlotFolder(TDateTime Time, bool NameOnly);
// True, with its local time, for a slot name: exactly "yyyy-mm-dd_hh-nn"
// in digits, a real date and time.
bool ParseRetrySlotName(const std::string& Name, TDateTime& Time);
// The slot folders' names in the retry folder.
std::vector<std::string> ListRetrySlots();

// ---- claims ---------------------------------------------------------------------

// One folder's listing: "unix time|name" of each "*.tmp" file, newest first.
struct TForwardingFilesCacheRecord {
  TDateTime TimeStamp = 0;  // of the last reading; 0: never read
  std::vector<std::string> List;
};

// The process's listings of spool folders, read at most once a minute
// unless asked otherwise. Used under the claim lock (thread lock 14);
// only the queue of folders to forget has a lock of its own.
class TForwardingFilesCache {
public:
  // The folder's listing (Folder ends in "/"): kept while it has entries
  // (unless Force), and otherwise read again when the last reading is more
  // than 60 seconds old, or at once with NoWait.
  std::vector<std::string>& GetFolderListing(const std::string& Folder, bool Force, bool NoWait);
  // The folder's record goes at the next listing of any folder.
  void ForgetFolderListing(const std::string& Folder);
// A spool path with its ".tmp" turned into ".tm$" (appended when it has
// none), and back.
std::string ClaimedFileName(const std::string& Path);
std::string WaitingFileName(const std::string& Path);

private:
  void ReadFolderListing(const std::string& Folder, TForwardingFilesCacheRecord& Record);

  std::unordered_map<std::string, std::unique_ptr<TForwardingFilesCacheRecord>> Cache;
  std::mutex QueueCS;
  std::vector<std::string> DeleteQueue;
};

void ForgetFolderListing(const std::string& Folder);
// A spool path with its ".tmp" turned into ".tm$" (appended when it has
// none), and back.
std::string ClaimedFileName(const std::string& Path);
std::string WaitingFileName(const std::string& Path);
// Claims due files of the folder, oldest first, at most MaxCount (0: no
// limit): each renamed to ".tm$", its new path in the result (empty when
// nothing was claimed). SkipIPGiven leaves the "ip_given_" files to their
// sender. Never raises.
std::vector<std::string> ClaimDueFiles(const std::string& Folder, int32_t MaxCount, bool SkipIPGiven, bool NoWait);

// ---- logs -----------------------------------------------------------------------

void QueueLog(const std::string& Text);
// Whether the detailed queue log is on (the queue's own lines go only then).
bool QueueLogDetailed();
// Appends a line to the local sender's delivery log (when the delivery log
// is on and the sender is a local user account); True when it was written.
bool WriteDeliveryLog(TSMTPConnection& Connection, int32_t Status, const std::string& Text, const std::string& Extra);

void InitializeMailQueueUnit();
void FinalizeMailQueueUnit();

}  // namespace gs
