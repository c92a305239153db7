/*
 * Sends a post to the members of a mailing list in a background thread. DistributeListMessage
 * rewrites the posted file's headers, adds it to the digest, applies header and footer files, and
 * then either stores it in a group folder or builds a job with its own message copy and journal.
 * TListThread fixes the member source when it is constructed, and its run walks the merged
 * members, gathering recipients into one send record until a batch is due. The journal gains the
 * recipients after a batch has been handed on, so an interrupted job shows how far it came.
 * InitializeMailingListUnit must run before jobs are started, and FinalizeMailingListUnit stops
 * and joins what is left.
 */
#include "mailflow/MailingListUnit.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/RawHeaders.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/ThreadLocks.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/DomainUnitCore.h"
#include "mailflow/MailFlowContentSecurity.h"
#include "mailflow/MailFlowSettings.h"
#include "mailflow/MailQueueUnit.h"
#include "mailflow/MailingListMembers.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitDates.h"
#include "mime/MimeUnitFiles.h"
#include "mime/MimeUnitHeaderWords.h"
#include "mime/MimeUnitText.h"
#include "runtime/CommandUnitCore.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitLog.h"
#include "runtime/CommandUnitNames.h"
#include "runtime/CommandUnitServer.h"
#include "smtp/SMTPUnitAttributes.h"
#include "smtp/SMTPUnitComposed.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitDedupe.h"
#include "smtp/SMTPUnitDelivery.h"
#include "smtp/SMTPUnitHeaderEdits.h"
#include "smtp/SMTPUnitHeaderFooter.h"
#include "smtp/SMTPUnitListMembers.h"
#include "smtp/SMTPUnitMailbox.h"
#include "smtp/SMTPUnitReceived.h"
#include "smtp/SMTPUnitServices.h"
#include "smtp/SMTPUnitSettings.h"

namespace gs {

namespace {

constexpr const char* kFrom = "From: ";
constexpr const char* kReplyTo = "Reply-To: ";
constexpr const char* kSubject = "Subject: ";
constexpr const char* kTo = "To: ";
constexpr const char* kDate = "Date: ";
constexpr const char* kUTF8 = "utf-8";
constexpr const char* kSystemSource = "SYSTEM";
constexpr size_t kMsgIDMax = 31;

// ---- the unit's threads ----

struct TListThreads {
  // Guards Running, which the starting, waiting and finalizing code reach from different threads.
  std::mutex Lock;
  std::vector<TThreadPtr<TListThread>> Running;
};
// Null before InitializeMailingListUnit and after FinalizeMailingListUnit; the functions that use
// it test for that first.
TListThreads* gThreads = nullptr;

// Replaceable clock and sleep for the pacing, swapped by SetListPacing. Null means the real ones,
// and being atomic they can be swapped while list threads read them.
constinit std::atomic<int64_t (*)()> gNowMs{nullptr};
constinit std::atomic<void (*)(int32_t)> gSleep{nullptr};

int64_t PacingNow() {
  if (auto now = gNowMs.load()) return now();
  // The steady clock does not jump when the system time is set, so a pacing window keeps its
  // length.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void PacingSleep(int32_t ms) {
  if (auto sleep = gSleep.load()) return sleep(ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void SystemLog(const std::string& text) { WriteLog(ltError, kSystemSource, text, 1, 0); }

bool HasHighBytes(const std::string& text) {
  for (const unsigned char ch : text)
    if (ch >= 128) return true;
  return false;
}

std::string FirstAlias(const TUserSetting& List) { return GetToken(List.Get(TUserSetting::Alias), 0, ';'); }

std::string ListAddress(const TUserSetting& List) { return SMTPAccountServices().AccountAddress(List); }

std::string Bracketed(const std::string& address) { return "<" + ExtractAddress(address, true) + ">"; }

// The replacement may put the message into a new file, so the record's own FileName is passed and
// follows it. Later steps must read c.FileName again and not keep an older copy of the name.
bool SetHeader(TSMTPConnection& c, const std::string& name, const std::string& value) {
  return ReplaceMessageFileHeader(c.FileName, name, value, true, true);
}

// Pure ASCII values pass unchanged; one byte of 128 or more makes the whole list go through the
// encoder as UTF-8 with quoted words.
std::string EncodedAddressValue(const std::string& value) {
  return HasHighBytes(value) ? EncodeAddressList(value, meQuoted, kUTF8) : value;
}

// ---- preparing the message ----

void PrepareSenderHeaders(TSMTPConnection& c, const TUserSetting& List) {
  const TMailHeaderSet setSender = List.Get(ListFields::SetSender);
  const TMailHeaderSet setValue = List.Get(ListFields::SetValue);
  const TMailHeaderValue mode = List.Get(ListFields::ValueMode);
  if (setSender != mhsOff) {
    const std::string author = GetFileHeader(c.FileName, kFrom);
    if (setSender == mhsBoth) {
      SetHeader(c, kFrom, author);
      SetHeader(c, kReplyTo, author);
    } else {
      SetHeader(c, mode == mhvFrom ? kReplyTo : kFrom, author);
    }
  }
  if (setValue != mhsOff) {
    // For mhsBoth the value holds two parts, "from|reply-to"; otherwise just the part before the
    // first "|" is used.
    const std::string value = List.Get(ListFields::HeaderValue);
    const std::string first = EncodedAddressValue(GetToken(value, 0, '|'));
    if (setValue == mhsBoth) {
      SetHeader(c, kFrom, first);
      SetHeader(c, kReplyTo, EncodedAddressValue(GetToken(value, 1, '|')));
    } else {
      SetHeader(c, mode == mhvFrom ? kFrom : kReplyTo, first);
    }
  }
}

std::string QWordIfNeeded(const std::string& text) {
  return HasHighBytes(text) ? EncodeHeaderWord(text, kUTF8, meQuoted) : text;
}

void PrepareSubjectAndHeaders(TSMTPConnection& c, const TUserSetting& List) {
  const std::string text = List.Get(ListFields::AddToSubject);
  if (text.empty()) return;
  // The setting is "tag, separator, extra header lines". A 0xFF byte anywhere makes that byte the
  // separator, which leaves "|" free for use inside the text. "[news]|X-List: demo" gives the tag
  // "[news]" and the extra line "X-List: demo".
  const char separator = text.find('\xFF') != std::string::npos ? '\xFF' : '|';
  const std::string tag = GetToken(text, 0, separator);
  if (!tag.empty()) {
    bool found = false;
    const std::string raw = ReadHeaderValue(c.FileName, kSubject, found, rhFirst, std::string(), std::string());
    if (!found) {
      AddMessageFileHeader(c.FileName, kSubject, QWordIfNeeded(tag), true);
    } else {
      // The tag is looked for in the decoded subject with case ignored, so a reply such as "Re:
      // [News] hello" does not collect a second "[news]", even when its subject arrived as encoded
      // words.
      const std::string decoded = DecodeHeaderText(raw, dhUTF8);
      if (LowerCaseAscii(decoded).find(LowerCaseAscii(tag)) == std::string::npos)
        SetHeader(c, kSubject, QWordIfNeeded(TrimRight(tag + " " + decoded)));
    }
  }
  std::string extra = GetToken(text, 1, separator);
  if (extra.empty()) return;
  // The list's own text (its functions allowed); the values it inserts
  // from the message stay values.
  if (extra.find('%') != std::string::npos) extra = MailFlowContentSecurity().ExpandVariables(c, extra, false);
  extra = Trim(extra) + "\r\n";
  for (const std::string& line : SplitFileLines(extra)) {
    // An empty line ends the extra headers, as it would end a message's header block.
    if (line.empty()) break;
    // The name keeps its colon and blank, the form SetHeader is given elsewhere: "X-List: demo"
    // has its blank at 7, giving "X-List: " and "demo". A line with no blank, or starting with
    // one, has no usable name and is skipped.
    const size_t blank = line.find(' ');
    if (blank == std::string::npos || blank == 0) continue;
    SetHeader(c, line.substr(0, blank + 1), QWordIfNeeded(line.substr(blank + 1)));
  }
}

// The list account's folder in the mail root, ending in "/".
std::string ListMailboxFolder(const TUserSetting& List, const std::string& Domain) {
  return FolderWithDelimiter(ServerSettings().MailPath) + Domain + "/" + FirstAlias(List) + "/";
}

bool StoreInGroupFolder(TSMTPConnection& c, const TUserSetting& List) {
  const TSMTPEngineSettings settings = SMTPEngineSettings();
  const std::string recipient = GetListItem(c.Recipient, c.CurrentRecipient);
  const bool spam = settings.Antispam && IsRecipientSpam(c, c.CurrentRecipient);
  const TSpamFoldermode mode = List.Get(ListFields::GSpamFolder);
  // The spam folder needs all of these: the engine's antispam on, the recipient's copy judged
  // spam, antispam enabled for that recipient, and a folder mode that asks for it directly or
  // through the server default.
  const bool toSpam = spam && MailFlowContentSecurity().RecipientAntispamEnabled(ExtractAddress(recipient, true)) &&
                      (mode == sfmFolder || (mode == sfmDefault && settings.SpamFolderByDefault));
  return CopyMessageToMailboxFolder(c, Bracketed(recipient), List, toSpam, std::string(), 0, spam, false);
}

// Copies the prepared message into the journal folder and writes the
// journal (0600). Gives the journal's name, "" when the job runs without.
std::string CreateListJournal(TSMTPConnection& c, const TUserSetting& List, const std::string& Domain,
                              const std::string& Source) {
  const std::string folder = MailFlowSettings().MDAQueuePath;
  if (folder.empty()) return std::string();
  // The journal gets a message copy separate from the job's, because the job's file is edited and
  // deleted during the run.
  const std::string copy = UniqueFileName(folder + kListJournalFolder, ".tmp", false, std::string());
  if (copy.empty() || !CopyFileUtf8(c.FileName, copy, false, true, false)) {
    SystemLog(kJournalMoveFailed + copy);
    if (!copy.empty()) DeleteFileUtf8(copy, true);
    return std::string();
  }
  // The journal's name is the copy's name plus the extension. DeleteJournal relies on this to find
  // the copy again, so the two must change together.
  const std::string journal = copy + kJournalExtension;
  TListJournal values;
  values.MailFile = copy;
  values.From = c.From;
  values.Source = JournalSourceText(List, Source);
  values.Domain = Domain;
  values.RecurseCount = c.RecurseCount;
  values.UserEmail = ListAddress(List);
  values.IsSpam = IsMessageSpam(c);
  values.MsgID = c.MsgID;
  values.DedupeData = c.DedupeObject ? c.DedupeObject->Export() : std::string();
  values.IsLocalIP = c.IsLocalIP;
  const std::string line = ListJournalLine(values);
  // The journal may name a member source: readable by the server only.
  const std::string claimed = UniqueFileName(folder + kListJournalFolder, kJournalExtension, false, std::string());
  // The claimed file is renamed first and the line is then written into it. If a step fails, the
  // claimed file, the journal and the copy are all removed and the job goes on without a journal,
  // rather than leaving half of one behind.
  if (claimed.empty() || !MoveFileUtf8(claimed, journal, true) || !WriteStringToFileRaw(line, journal, true, true)) {
    if (!claimed.empty()) DeleteFileUtf8(claimed, true);
    DeleteFileUtf8(journal, true);
    DeleteFileUtf8(copy, true);
    SystemLog(kJournalWriteFailed + journal);
    return std::string();
  }
  return journal;
}

void AppendToJournal(const std::string& journal, const std::string& recipients) {
  // The recipients are added encoded to the journal's end, after the line that CreateListJournal
  // wrote. An empty name means the job has no journal.
  if (!journal.empty()) WriteStringToFileRaw(URLEncode(recipients + ";"), journal, true, true);
}

void DeleteJournal(const std::string& journal) {
  if (journal.empty()) return;
  DeleteFileUtf8(journal, true);
  // Cutting the extension off the journal's name gives the message copy's name.
  DeleteFileUtf8(journal.substr(0, journal.size() - std::char_traits<char>::length(kJournalExtension)), true);
}

// "name <mailbox>"; a name that a header cannot carry as it stands is
// quoted or encoded.
std::string DisplayAddress(const std::string& name, const std::string& mailbox) {
  // "Ann Lee" can stand as it is, while "Lee, Ann" would be read as two addresses because of its
  // comma and so goes through FormatAddress.
  if (name.find_first_of("()<>[]:;@\\,.\"\r\n") != std::string::npos) return FormatAddress(name, mailbox);
  return name + " <" + mailbox + ">";
}

void StartListThread(TListJob job) {
  if (!gThreads) return;
  TThreadPtr<TListThread> thread = MakeThread<TListThread>(std::move(job));
  // Taken only after the thread object has been built, so the constructor's file work, which
  // applies removals and copies the list, does not hold up others who need the lock.
  std::lock_guard<std::mutex> guard(gThreads->Lock);
  // Jobs that have ended are joined as new ones come.
  std::vector<TThreadPtr<TListThread>>& running = gThreads->Running;
  for (auto it = running.begin(); it != running.end();) {
    if ((*it)->Finished()) {
      it->reset();
      it = running.erase(it);
    } else {
      ++it;
    }
  }
  running.push_back(std::move(thread));
}

}  // namespace

// ---- the distribution run ----

struct TListThread::TRun {
  TListThread& T;
  const TListJob& J;
  TSMTPConnection Send;
  std::set<std::string> Processed;
  TPersonalizer Personalizer;
  std::vector<std::string> Fields;
  std::string JobFile;       // the job's current file (SeparateTo and EditSentDate change it)
  std::string PersonalCopy;  // the batch's personalised copy
  // End of the current pacing window in PacingNow milliseconds. WindowCount counts the non-local
  // recipients added since the last pause.
  int64_t WindowEnd = 0;
  uint32_t WindowCount = 0;
  // Set by AddMember when the batch must go at once, whatever its size; read by SendBatch straight
  // afterwards.
  bool SendNow = false;
  // Counts recipients put into a batch, not confirmed deliveries; the failure log reports it.
  int32_t Reached = 0;
  std::string SenderBare;

  TRun(TListThread& thread) : T(thread), J(thread.FJob), JobFile(thread.FJob.FileName) {}

  void Log(const std::string& text) { QueueLog(text); }

  void Reset() {
    // Makes the record ready for the next batch. It runs once before the first member and again
    // after each batch, so whatever must hold for all batches has to be set here.
    ClearSMTPConnection(Send, false, true);
    switch (J.List.Get(ListFields::ListSender)) {
      case lsEmpty:
        // The empty reverse path of SMTP, to which no bounce is returned.
        Send.From = "<>";
        break;
      case lsSender:
        Send.From = Bracketed(J.From);
        break;
      case lsOwner:
        Send.From = Bracketed(GetToken(J.List.Get(ListFields::OwnerAddress), 0, ';'));
        break;
    }
    Send.RecurseCount = J.RecurseCount;
    Send.FileName = JobFile;
    Send.State = stDataDone;
    Send.Recipients = 0;
    Send.Recipient.clear();
    Send.Attributes.clear();
    // Whole: a path cut short would collect the removals in another file.
    Send.RemoveAddressFile = T.FRemoveAddressFile;
    Send.IsRemoveList = !Send.RemoveAddressFile.empty();
    Send.IsSpam = J.IsSpam;
    // Each batch gets an identifier of its own, cut to 31 bytes; OriginalMsgID still ties it to
    // the posted message.
    Send.MsgID = NewUniqueID().substr(0, kMsgIDMax);
    Send.OriginalMsgID = J.OriginalMsgID;
    Send.IsLocalUser = true;
    Send.IsLocal = true;
    Send.LocalUser = J.List;
    Send.LocalUserEmail = ListAddress(J.List);
    const int64_t size = FileSizeByNameUtf8(JobFile, true);
    // Size is 32 bits wide: a file of 3221225472 bytes is reported as 2147483647, and a negative
    // result from the size call becomes 0.
    Send.Size = size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size < 0 ? 0 : size);
    Send.DedupeObject = J.Dedupe;
    Send.FileChangesDone = true;
    Send.IsLocalIP = J.IsLocalIP;
    Send.SkipBypassLocalUntrusted = true;
    Send.PriorityModifiers = pmMailingList;
  }

  // Replaces a header of the job's file; the new file becomes the job's.
  void EditJobFile(const std::string& name, const std::string& value) {
    // Works on a copy of the name, so a failed replacement leaves JobFile pointing at the file
    // that still exists.
    std::string file = JobFile;
    if (ReplaceMessageFileHeader(file, name, value, true, true)) JobFile = file;
    Send.FileName = JobFile;
  }

  bool Refused(const std::string& bare) {
    const TUserSetting& list = J.List;
    if (list.Get(ListFields::CheckMailbox)) {
      TUserSetting account;
      std::string domain;
      // The quota and message count are checked just for addresses that resolve to an account
      // here; others pass, since nothing is known of their mailbox.
      if (GetAccountSetting(bare, account, true, &domain)) {
        ISMTPAccountServices& accounts = SMTPAccountServices();
        if (!accounts.CheckMailboxQuota(account, Send.Size, accounts.AccountPrimaryAddress(account), domain, false,
                                        false) ||
            !accounts.CheckInboxCountLimit(account))
          return true;
      }
    }
    // An exact comparison, which works because AddMember and Run have both lowercased their side.
    return !list.Get(ListFields::SendToSender) && bare == SenderBare;
  }

  void AddMember(const std::string& address, const std::string& addressText, const std::string& memberFields) {
    SendNow = false;
    // An empty address is a member not served for this message. Returning with SendNow false
    // leaves the batch as it was, and the SendBatch call that follows still flushes it on the last
    // line.
    if (address.empty()) return;
    std::string bare = LowerCaseAscii(ExtractAddress(address, true));
    if (bare.empty() || Refused(bare)) return;
    const TUserSetting& list = J.List;
    const bool local = IsLocalDomain(GetAddressDomain(bare));
    if (list.Get(ListFields::ListsR) && local) bare = "@" + ServerHostName() + ":" + bare;
    Send.Recipient += "<" + bare + ">;";
    ++Send.Recipients;
    ++Reached;
    if (list.Get(ListFields::SeparateTo)) {
      // The To header names this one member, so the message cannot be shared and the batch holds a
      // single recipient.
      SendNow = true;
      std::string to = addressText;
      std::string prepared = J.PreparedTo;
      while (!prepared.empty() && (prepared.back() == '\n' || prepared.back() == '\r')) prepared.pop_back();
      if (!prepared.empty()) to += ",\r\n" + prepared;
      EditJobFile(kTo, HasHighBytes(to) ? EncodeAddressList(to, meQuoted, kUTF8) : to);
    }
    if (list.Get(ListFields::EditSentDate)) EditJobFile(kDate, RFC822DateNow(false, false));
    if (T.FFields) {
      SendNow = true;
      // Loaded anew for each member, after the To and Date edits, because those may have changed
      // the job's file since the last one.
      if (!Personalizer.Load(JobFile, Fields)) return;
      PersonalCopy = Personalizer.PersonalizeMessage(Send, memberFields);
      if (!PersonalCopy.empty()) Send.FileName = PersonalCopy;
    }
    const uint32_t batch = list.Get(ListFields::ListBatch);
    // Local recipients do not count towards the pacing. With a batch of 50, the fiftieth non-local
    // recipient since the last pause sends the batch, even if local ones made it longer.
    if (batch > 0 && !local && ++WindowCount >= batch) SendNow = true;
  }

  void SendBatch(bool last) {
    // Waits for more members unless the batch is full, must go now, or the list has ended.
    if (Send.Recipients < kListBatchSize && !SendNow && !last) return;
    const TUserSetting& list = J.List;
    if (Send.Recipients > 0) {
      const bool expand = list.Get(ListFields::ListSubject);
      // Expansion changes the message file itself. The unexpanded text is kept beside it and moved
      // back after sending, so the next batch expands from the original markers with its own
      // values.
      const std::string backup = Send.FileName + ".tmp";
      // Posted text: expanded without file or program access.
      const bool expanded = expand && MailFlowContentSecurity().ExpandMessageFileVariables(Send, backup, true, true);
      const std::string recipients = Send.Recipient;
      Log(kSendingTo + recipients);
      const std::string file = Send.FileName;
      FinishAll(Send, false, false, ListAddress(list), false, false, true);
      // Written after the hand-over, not before: a stop between the two leaves these recipients
      // out of the journal instead of marking unsent ones as done.
      AppendToJournal(J.Journal, recipients);
      if (expanded) MoveFileUtf8(backup, file, true);
      Send.FileName = file;
    }
    if (!PersonalCopy.empty()) {
      DeleteFileUtf8(PersonalCopy, true);
      PersonalCopy.clear();
    }
    const uint32_t batch = list.Get(ListFields::ListBatch);
    // Once the count is reached, the thread sleeps in steps until the window ends, then opens a
    // new window from that moment. The steps let a termination request end the wait early; the
    // next member in Run then stops the job.
    if (batch > 0 && WindowCount >= batch) {
      Log(kPacingBegin);
      while (PacingNow() < WindowEnd && !T.IsTerminated()) PacingSleep(kPacingStepMs);
      WindowCount = 0;
      WindowEnd = PacingNow() + kPacingWindowMs;
      Log(kPacingEnd);
    }
    Reset();
  }

  bool Served(const std::string& rights) const {
    if (J.BypassRights) return true;
    const uint8_t defaults = static_cast<uint8_t>(T.FDefaultRights);
    // A digest run serves members with the digest right. A normal run serves those with the
    // receive right but not the digest right, so a member does not get a post both singly and in
    // the digest.
    if (J.Digest) return ListMemberHasRight(rights, kMemberRightDigest, defaults);
    return ListMemberHasRight(rights, kMemberRightReceive, defaults) &&
           !ListMemberHasRight(rights, kMemberRightDigest, defaults);
  }

  void NotifyOwner(int32_t max) {
    const std::string text = FormatAnsi(kMaxMembersNotice, {ListAddress(J.List), max});
    SendComposedMessage(nullptr, ServerSenderAddress(J.Domain), J.List.Get(ListFields::OwnerAddress), text, text,
                        false, sstEmail, false, false);
  }

  void Run(TAnsiStringList& members) {
    Log(kListThreadStarting);
    // Recipients reached by an earlier attempt, lowercased like the addresses they are compared
    // with below.
    for (const std::string& bare : BareListItems(J.Processed)) Processed.insert(LowerCaseAscii(bare));
    SenderBare = LowerCaseAscii(ExtractAddress(J.From, true));
    WindowEnd = PacingNow() + kPacingWindowMs;
    Reset();

    TMemberSource source;
    source.Kind = J.List.Get(ListFields::SendAllLists);
    source.Source = T.FListFileSnapshot.empty() ? J.ListFile : T.FListFileSnapshot;
    source.Domain = J.Domain;
    source.Group = J.List.Get(TUserSetting::Attribute) == aaGroup;
    bool personalize = T.FFields;
    LoadDistributionMembers(source, JobFile, personalize, Fields, members);
    T.FListFileSnapshot.clear();
    // From here the flag says whether the message really has fields. Without any, members can
    // share a batch even on a list set to personalise.
    T.FFields = personalize;
    Log(IntToStrA(members.GetCount()) + kMembersFound);

    int32_t count = members.GetCount();
    const int32_t max = J.List.Get(ListFields::MaxMembers);
    // With 250 members and a limit of 100, the first 100 lines are handled and the owner is told.
    // Lines skipped as processed or not served count towards the limit too.
    if (max > 0 && max < count) {
      count = max;
      NotifyOwner(max);
    }
    for (int32_t i = 0; i < count; ++i) {
      // Leaves by exception so that Execute treats the job as unfinished and keeps its journal;
      // recipients gathered but not yet sent are not in it.
      if (T.IsTerminated()) throw Exception("stopped");
      const std::string line = members.Get(i);
      const bool last = i == count - 1;
      if (Processed.count(LowerCaseAscii(ExtractAddress(Trim(GetToken(line, 0, ';')), true)))) {
        Log(kReprocessSkip + line);
        SendNow = false;
        // Still called for a skipped line: if it is the last one, the recipients gathered before
        // it would otherwise never be sent.
        SendBatch(last);
        continue;
      }
      Log(kProcessingItem + line + kItemBegin);
      // The third ";" part holds the fields. The added "&" at both ends lets a search for "&name="
      // match the first field as well: "name=Ann&city=Rome" becomes "&name=Ann&city=Rome&".
      const std::string fields = T.FFields ? "&" + GetToken(line, 2, ';') + "&" : std::string();
      std::string rights;
      std::string address = ParseListMemberLine(line, rights, false);
      if (!Served(rights)) address.clear();
      AddMember(address, address, fields);
      Log(kProcessingItem + line + kItemEnd);
      SendBatch(last);
    }
  }
};

TListThread::TListThread(TListJob Job) : TSafeThread(false), FJob(std::move(Job)) {
  // Keeps the shared object alive for the whole job, beyond the life of the connection it came
  // from; the destructor releases it.
  if (FJob.Dedupe) FJob.Dedupe->Retain();
  const TUserSetting& list = FJob.List;
  const TAllList kind = list.Get(ListFields::SendAllLists);
  const std::string removalBase = ListRemovalBaseName(list, FJob.Domain);
  if (kind == alListFile) {
    // Comes before the snapshot, so addresses already marked as dead are not in the members of
    // this run. The snapshot then keeps later edits of the list file out of it.
    ApplyPendingRemovals(FJob.ListFile, false, std::string());
    const std::string snapshot = ServiceTempFileName(".tmp", false);
    if (!snapshot.empty() && CopyFileUtf8(FJob.ListFile, snapshot, false, true, false)) {
      FListFileSnapshot = snapshot;
    } else if (!snapshot.empty()) {
      DeleteFileUtf8(snapshot, true);
      // The name is kept though the file is gone, because with an empty name Run would read the
      // list file itself.
      FListFileSnapshot = snapshot;  // a missing list: no members
    }
  } else if (kind == alODBC) {
    ApplyPendingRemovals(removalBase, true, FJob.ListFile);
  }
  FFields = list.Get(ListFields::Personalized) != 0;
  FAllUsers = kind != alListFile;
  FDefaultRights = list.Get(ListFields::DefaultRights);
  if (list.Get(ListFields::RemoveDeadAddresses)) FRemoveAddressFile = kind == alODBC ? removalBase : FJob.ListFile;
}

TListThread::~TListThread() {
  if (!FListFileSnapshot.empty()) DeleteFileUtf8(FListFileSnapshot, true);
  TDedupeObject::Release(FJob.Dedupe);
}

void TListThread::Execute() {
  // The run starts only after its creator has left the lock.
  ThreadLock(kListThreadLock, kStartLockTag);
  ThreadUnlock(kListThreadLock);
  // Lives outside the try block, since the clean-up below needs its file names and send record
  // after a failure too.
  TRun run(*this);
  TAnsiStringList members;
  bool completed = false;
  try {
    run.Run(members);
    completed = true;
  } catch (const std::exception& e) {
    // What was reached is in the journal; the job stays for an administrator.
    SystemLog(FormatAnsi(kListRunFailed, {ListAddress(FJob.List), std::string(e.what()), run.Reached,
                                          FJob.Journal.empty() ? FJob.FileName : FJob.Journal}));
  }
  members.ClearAndFree();
  if (!run.PersonalCopy.empty()) DeleteFileUtf8(run.PersonalCopy, true);
  // The reference belongs to the job and is released by the thread's destructor, so the record
  // lets go of its pointer before it is cleared for good.
  run.Send.DedupeObject = nullptr;
  ClearSMTPConnection(run.Send, true, true);
  // A finished run leaves nothing behind. An unfinished one with a journal drops its working file,
  // and one without keeps it, as there is no other copy to continue from.
  if (completed) {
    DeleteFileUtf8(run.JobFile, true);
    if (run.JobFile != FJob.FileName) DeleteFileUtf8(FJob.FileName, true);
    DeleteJournal(FJob.Journal);
  } else if (!FJob.Journal.empty()) {
    // The journal keeps its own copy of the message.
    DeleteFileUtf8(run.JobFile, true);
  }
}

// ---- preparing and starting ----

std::string PreparedToList(const std::string& ToHeader, const TUserSetting& List, const std::string& Domain) {
  TAnsiStringList mailboxes, names;
  ParseAddressList(ToHeader, &mailboxes, &names, true, false, false, false, false);
  std::set<std::string> aliases;
  const std::string aliasText = List.Get(TUserSetting::Alias);
  for (int32_t i = 0;; ++i) {
    std::string alias = Trim(GetToken(aliasText, i, ';'));
    if (alias.empty()) break;
    if (alias.find('@') == std::string::npos) alias += "@" + Domain;
    aliases.insert("<" + LowerCaseAscii(alias) + ">");
  }
  std::vector<std::string> entries;
  bool dropped = false;
  for (int32_t i = 0; i < mailboxes.GetCount(); ++i) {
    const std::string mailbox = ExtractAddress(mailboxes.Get(i), true);
    // One entry a line: a mailbox that would break the header is left out.
    if (mailbox.empty() || HoldsLineBreakOrNul(mailbox)) continue;
    if (!dropped && aliases.count("<" + LowerCaseAscii(mailbox) + ">")) {
      dropped = true;
      continue;
    }
    const std::string name = i < names.GetCount() ? names.Get(i) : std::string();
    entries.push_back(" " + (name.empty() ? "<" + mailbox + ">" : DisplayAddress(name, mailbox)));
  }
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) out += entries[i] + (i + 1 < entries.size() ? "," : "") + "\r\n";
  return out;
}

std::string ListJournalLine(const TListJournal& J) {
  // Text values are encoded one by one, so a separator inside a value cannot be taken for one
  // between values. The order must match kJournalFormat.
  return FormatAnsi(kJournalFormat, {URLEncode(J.MailFile), URLEncode(J.From), URLEncode(J.Source),
                                     URLEncode(J.Domain), static_cast<int32_t>(J.RecurseCount),
                                     URLEncode(J.UserEmail), J.IsSpam ? 1 : 0, URLEncode(J.MsgID),
                                     URLEncode(J.DedupeData), J.IsLocalIP ? 1 : 0});
}

std::string JournalSourceText(const TUserSetting& List, const std::string& Source) {
  if (List.Get(ListFields::SendAllLists) != alODBC) return Source;
  // "dsn,user,password,query;..." loses the password field.
  const size_t semi = Source.find(';');
  const std::string first = Source.substr(0, semi);
  const std::string rest = semi == std::string::npos ? std::string() : Source.substr(semi);
  return GetToken(first, 0, ',') + "," + GetToken(first, 1, ',') + ",," + GetToken(first, 3, ',', true) + rest;
}

bool AddToDigest(TSMTPConnection& Connection, const TUserSetting& List, const std::string& Domain) {
  TSMTPConnection& c = Connection;
  const std::string folder = ListMailboxFolder(List, Domain);
  if (!ForceDirectory(folder, true)) return false;
  // The date is the file name, so the posts of one day collect in the same pair of files: a list
  // of subjects and the full text.
  const std::string stem = folder + FormatDateTimeAnsi("yyyymmdd", MailFlowNow());
  const std::string subject = GetFileHeader(c.FileName, kSubject);
  const std::string from = GetFileHeader(c.FileName, kFrom);
  bool hasReplyTo = false;
  const std::string replyTo = ReadHeaderValue(c.FileName, kReplyTo, hasReplyTo, rhFirst, std::string(), std::string());
  const std::string list = stem + kDigestListExtension;
  // Must be written before the number is taken, since the number is the count of lines in this
  // list with the new one included.
  if (!WriteStringToFileRaw(subject + " [" + from + "]\r\n", list, true, true)) return false;
  bool shortRead = false;
  const int32_t number = static_cast<int32_t>(SplitFileLines(LoadFileToString(list, false, true, false, &shortRead)).size());
  std::string body;
  int32_t lines = 0;
  GetMessageBodyText(c.FileName, body, 0, lines, std::string(), nullptr, false, true, false, nullptr, false, false,
                     nullptr, nullptr, false);
  std::string entry = FormatAnsi("#%d", {number}) + "\r\n" + kSubject + subject + "\r\n" + kFrom + from + "\r\n" +
                      kDate + GetFileHeader(c.FileName, kDate) + "\r\n";
  if (hasReplyTo) entry += kReplyTo + replyTo + "\r\n";
  entry += "\r\n" + body + "\r\n";
  return WriteStringToFileRaw(entry, stem + kDigestTextExtension, true, true);
}

bool DistributeListMessage(TSMTPConnection& Connection, const TUserSetting& List, const std::string& DomainIn) {
  TSMTPConnection& c = Connection;
  PrepareSenderHeaders(c, List);
  PrepareSubjectAndHeaders(c, List);
  const std::string domain = DomainIn.empty() ? DomainByIndex(0) : DomainIn;
  // Done after the header changes but before the header and footer files, so digest entries carry
  // the list's subject tag without that added text.
  if (List.Get(ListFields::DigestConfirmed)) AddToDigest(c, List, domain);
  const std::string header = List.Get(ListFields::HeaderFile);
  const std::string footer = List.Get(ListFields::FooterFile);
  const bool headerSet = !header.empty() && header != ";";
  const bool footerSet = !footer.empty() && footer != ";";
  if (headerSet || footerSet) {
    const std::string next = ApplyHeaderFooter(c.FileName, headerSet ? ConfigFilePathPair(header) : std::string(),
                                               footerSet ? ConfigFilePathPair(footer) : std::string(), std::string(),
                                               &c, true, std::string(), false, false);
    // An empty result means no new file was made, and the message goes on as it was.
    if (!next.empty()) c.FileName = next;
  }
  const uint8_t groupware = List.Get(ListFields::GroupwareFlags);
  // Both bits are needed: 5 stores the message in the group folder and starts no thread, while 1
  // or 4 alone goes on to the members.
  if ((groupware & 1) && (groupware & 4)) return StoreInGroupFolder(c, List);

  TListJob job;
  // The job needs its own copy because the thread may still be sending after the caller has
  // finished with the record and its file.
  job.FileName = ServiceTempFileName(".tmp", false);
  if (job.FileName.empty() || !CopyFileUtf8(c.FileName, job.FileName, false, true, false)) {
    if (!job.FileName.empty()) DeleteFileUtf8(job.FileName, true);
    return false;
  }
  const bool database = List.Get(ListFields::SendAllLists) == alODBC;
  job.ListFile = database ? ListDatabaseSource(List)
                          : ConfinedConfigFilePath(GetToken(List.Get(ListFields::MailingListFile), 0, ';'));
  job.Journal = CreateListJournal(c, List, domain, job.ListFile);
  job.PreparedTo = PreparedToList(GetFileHeader(c.FileName, kTo), List, domain);
  job.From = c.From;
  job.Domain = domain;
  job.RecurseCount = c.RecurseCount;
  job.List = List;
  job.IsSpam = IsMessageSpam(c);
  job.OriginalMsgID = c.MsgID;
  job.Dedupe = c.DedupeObject;
  job.IsLocalIP = c.IsLocalIP;
  bool started = false;
  {
    // Execute takes this same lock first, so the new thread does nothing until it has been entered
    // in the running list and this block has been left.
    TThreadLockGuard lock(kListThreadLock, kCreateLockTag);
    try {
      StartListThread(std::move(job));
      started = true;
    } catch (const std::exception&) {
      // Not started: nothing was sent.
    }
  }
  return started;
}

TListPacing SetListPacing(const TListPacing& Pacing) {
  TListPacing previous;
  previous.NowMs = gNowMs.exchange(Pacing.NowMs);
  previous.Sleep = gSleep.exchange(Pacing.Sleep);
  // Handing the returned value back to SetListPacing restores the earlier hooks.
  return previous;
}

void WaitForListThreads() {
  if (!gThreads) return;
  while (true) {
    std::vector<TThreadPtr<TListThread>> running;
    {
      std::lock_guard<std::mutex> guard(gThreads->Lock);
      // Takes the threads out under the lock but waits without it, so finishing jobs and new
      // starts are not blocked. The loop repeats because new jobs may have been added meanwhile,
      // and ends when a pass finds none.
      running.swap(gThreads->Running);
    }
    if (running.empty()) return;
    for (TThreadPtr<TListThread>& thread : running) {
      thread->WaitFor();
      thread.reset();
    }
  }
}

void InitializeMailingListUnit() {
  // A second call changes nothing and keeps the running threads.
  if (!gThreads) gThreads = new TListThreads();
}

void FinalizeMailingListUnit() {
  if (!gThreads) return;
  std::vector<TThreadPtr<TListThread>> running;
  {
    std::lock_guard<std::mutex> guard(gThreads->Lock);
    running.swap(gThreads->Running);
  }
  // All are told to stop before the first is joined, so they wind down side by side instead of one
  // after another.
  for (TThreadPtr<TListThread>& thread : running) thread->Terminate();
  running.clear();  // each freed: stopped and joined
  delete gThreads;
  gThreads = nullptr;
}

}  // namespace gs
