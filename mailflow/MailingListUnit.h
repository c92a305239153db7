// Unit MailingListUnit: a message to a mailing list handed to its members.
// DistributeListMessage prepares the message once (sender and reply
// headers, subject tag, extra headers, header and footer texts, digest
// files), journals the job under the MDA queue folder and starts one
// TListThread, which loads the members, filters them by their rights and
// hands them to final delivery in batches of at most 100 per record: one
// member per message when it personalises or gives every member a To of
// its own, remote members paced per minute with ListBatch.
//
// The unit owns its threads: finalisation stops every running job and
// joins it. A stopped or failed job keeps its journal and message copy in
// "_mailinglists/"; jobs are not resumed from journals (a unit's start-up
// reads no file and starts no thread), an administrator can re-post.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "Components/Lib/ThreadTools.h"
#include "db/StructureUnit.h"

namespace gs {

struct TSMTPConnection;
class TDedupeObject;

inline constexpr const char* kListJournalFolder = "_mailinglists/";
inline constexpr const char* kJournalExtension = ".journal";
inline constexpr const char* kJournalFormat =
    "mailfile=%s&from=%s&fs=%s&domainstr=%s&recursecount=%u&useremail=%s&isspam=%u&msgid=%s&dedupedata=%s&"
    "islocalip=%u&processed=";
inline constexpr const char* kJournalMoveFailed = "Unable to create Mailing List journal (move) ";
inline constexpr const char* kJournalWriteFailed = "Unable to create Mailing List journal ";
inline constexpr const char* kListThreadStarting = "Starting mailinglist thread";
inline constexpr const char* kMembersFound = " mailinglist members found";
inline constexpr const char* kMaxMembersNotice = "Mailing list %s exceeds the max number of members (%d)";
inline constexpr const char* kReprocessSkip = "Mailinglist Re-Processing - Skipping ";
inline constexpr const char* kProcessingItem = "Processing item ";
inline constexpr const char* kItemBegin = " Begin";
inline constexpr const char* kItemEnd = " End";
inline constexpr const char* kSendingTo = "Sending to ";
inline constexpr const char* kPacingBegin = "Waiting due limit on msg per second Begin";
inline constexpr const char* kPacingEnd = "Waiting due limit on msg per second End";
inline constexpr const char* kListRunFailed = "Mailing list %s: run ended (%s) after %d members, job %s kept";
inline constexpr const char* kCreateLockTag = "MailingListUnit_1307";
inline constexpr const char* kStartLockTag = "MailingListUnit_828";
inline constexpr int kListThreadLock = 0;
inline constexpr int32_t kListBatchSize = 100;
inline constexpr int64_t kPacingWindowMs = 60000;
inline constexpr int32_t kPacingStepMs = 1000;

// The digest files of one day: "yyyymmdd" with these extensions.
inline constexpr const char* kDigestListExtension = ".lst";
inline constexpr const char* kDigestTextExtension = ".tmp";

// One distribution job: TListThread's arguments.
struct TListJob {
  std::string FileName;      // the prepared message (the thread's own copy)
  std::string From;          // the incoming envelope sender
  std::string ListFile;      // member source: list file or database source text
  std::string Domain;
  uint16_t RecurseCount = 0;
  TUserSetting List;
  bool IsSpam = false;
  bool Digest = false;       // only members with the digest right
  bool BypassRights = false;
  std::string OriginalMsgID;
  TDedupeObject* Dedupe = nullptr;  // the thread takes a reference of its own
  bool IsLocalIP = false;
  std::string Journal;       // "" without one
  std::string Processed;     // ";" list of addresses served by an earlier run
  std::string PreparedTo;
};

class TListThread : public TSafeThread {
public:
  // Applies the list's pending removals and snapshots its member source;
  // the body starts once MakeThread has finished the construction.
  explicit TListThread(TListJob Job);
  ~TListThread() override;

protected:
  void Execute() override;

private:
  struct TRun;
  TListJob FJob;
  bool FFields = false;
  bool FAllUsers = false;
  int32_t FDefaultRights = 0;
  std::string FRemoveAddressFile;
  std::string FListFileSnapshot;  // deleted at the end if loading did not
};

// Prepares the message (Connection's file in place) and starts the
// distribution. True when a job was started or the message stored in the
// group's folder.
bool DistributeListMessage(TSMTPConnection& Connection, const TUserSetting& List, const std::string& Domain);

// Appends the message to the day's digest files in the list's mailbox folder.
bool AddToDigest(TSMTPConnection& Connection, const TUserSetting& List, const std::string& Domain);

// The To entries of the message other than the list itself, each " name
// <address>" with "," between and CR LF after each.
std::string PreparedToList(const std::string& ToHeader, const TUserSetting& List, const std::string& Domain);

// The values of a job's journal line; every text is percent-encoded in it,
// so no value can add a key or a line.
struct TListJournal {
  std::string MailFile, From, Source, Domain;
  uint16_t RecurseCount = 0;
  std::string UserEmail;
  bool IsSpam = false;
  std::string MsgID, DedupeData;
  bool IsLocalIP = false;
};
// The journal's line up to and including "processed=".
std::string ListJournalLine(const TListJournal& Journal);

// The journal's source text: a database source without its password field.
std::string JournalSourceText(const TUserSetting& List, const std::string& Source);

// Pacing: a monotonic clock in milliseconds and a sleep; tests put a clock
// of their own here (nullptr: the steady clock and a real sleep).
struct TListPacing {
  int64_t (*NowMs)() = nullptr;
  void (*Sleep)(int32_t Ms) = nullptr;
};
TListPacing SetListPacing(const TListPacing& Pacing);

// Waits until every running distribution has ended.
void WaitForListThreads();

void InitializeMailingListUnit();
// Stops every running distribution and joins it.
void FinalizeMailingListUnit();

}  // namespace gs
