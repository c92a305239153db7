/*
 * Completes an accepted message: it serves local recipients at once, collects remote ones and
 * queues them, then logs, archives and cleans up. FinishAll wraps FinishAllSteps, which either
 * hands the message to the delivery queue or runs DeliverAll. Recipients may need different
 * contents, so TFinishState tracks up to four file variants, and c.FileName is switched to the
 * right one before each step and back to the base afterwards. Its Result field starts true, and a
 * failure stops the later recipients and keeps the message file for another attempt.
 */
#include "smtp/SMTPUnitFinish.h"

#include <exception>
#include <limits>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/DomainUnit.h"
#include "accounts/DomainUnitConfig.h"
#include "db/AccountRecords.h"
#include "mime/MimeUnit.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitAccess.h"
#include "runtime/CommandUnitHooks.h"
#include "smtp/SMTPUnitAttributes.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitDedupe.h"
#include "smtp/SMTPUnitEntries.h"
#include "smtp/SMTPUnitForward.h"
#include "smtp/SMTPUnitListFiles.h"
#include "smtp/SMTPUnitLocal.h"
#include "smtp/SMTPUnitMessageFiles.h"
#include "smtp/SMTPUnitRecipients.h"
#include "smtp/SMTPUnitServices.h"
#include "smtp/SMTPUnitSettings.h"
#include "smtp/SMTPUnitTrace.h"
#include "smtp/SMTPUnitUnknown.h"

namespace gs {

namespace {

inline constexpr const char* kFinishAll = "FinishAll";
inline constexpr const char* kFinishAllEnd = "FinishAll  End";
inline constexpr const char* kFinishAllAgentEnd = "FinishAll - MDA  End";
inline constexpr const char* kCopyMailTrace = "FinishAll - HandleCopyMail";
inline constexpr const char* kSubjectChangeTrace = "FinishAll - ProcessSubjectChange";
inline constexpr const char* kRecipientTagsTrace = "FinishAll - AddRecipientTags";
inline constexpr const char* kRecipientBeginFormat = "FinishAll - Process Recipient %d Begin";
inline constexpr const char* kLocalBegin = "FinishAll - Local domain  Begin";
inline constexpr const char* kLocalEnd = "FinishAll - Local Domain  End";
inline constexpr const char* kStatisticsTrace = "FinishAll - Account Statistics";
inline constexpr const char* kArchiveTrace = "FinishAll - Archive";

// The file variants of one message: the file as given, and the copies made
// for the recipients that get the spam subject tag, the recipient tags, or
// both. Each copy is made at most once per call.
enum TVariant { vBase, vTagged, vSpam, vSpamTagged, kVariantCount };

// Shared by the steps of one FinishAll call. Files and Lists are indexed by variant, and an empty
// file name means that the variant does not exist. Tried is kept apart from Files so that a copy
// that could not be made is not attempted again for every recipient.
struct TFinishState {
  std::string Files[kVariantCount];
  std::string Lists[kVariantCount];  // remote recipients of each variant
  bool Tried[kVariantCount] = {};
  std::string UnknownText;
  uint64_t Delivered = 0;
  bool Result = true;
  bool AllowFileChanges = false;
  TRecipientTags Tags;
};

bool AnyRecipientRoutesToSelf(const TSMTPConnection& c) {
  for (int32_t i = 0; i < c.Recipients; ++i) {
    if (IsRouteToSelf(GetListItem(c.Recipient, i))) return true;
  }
  return false;
}

// Counters are computed in 64 bits and stored in 32; a value beyond 4,294,967,295 is held there
// instead of wrapping to a small number.
uint32_t Saturated(uint64_t value) {
  return value > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                      : static_cast<uint32_t>(value);
}

// The user account's copy of everything it sends.
void SenderOutgoingCopy(TSMTPConnection& c) {
  const TUserSetting& sender = c.LocalUser;
  // Only a known local sender whose account is of the user kind gets this copy. It is also skipped
  // when a recipient routes back to this server, the same test ArchiveSentMessage makes.
  if (!c.IsLocalUser || sender.Get(TUserSetting::Attribute) != aaUser) return;
  if (CutAtSemicolon(sender.Get(TUserSetting::Alias)).empty()) return;
  const std::string targets = sender.Get(UserFields::MailOut);
  if (targets.empty() || AnyRecipientRoutesToSelf(c)) return;
  TQueueTraceScope trace(kCopyMailTrace);
  EmailCopy(c, c.FileName, SMTPContentSecurity().ExpandAccountVariables(c, sender, targets),
            sender.Get(UserFields::AccountType), (sender.Get(UserFields::CopiesFlags) & kCopyFilterOutgoing) != 0,
            std::string(), true);
}

// Switches the record to the variant of recipient n (making the copy it
// needs once) and tells which variant that is.
TVariant ChooseVariant(TSMTPConnection& c, TFinishState& st, int32_t n, bool routeToSelf,
                       const TSMTPEngineSettings& settings) {
  const TSMTPDeliveryEntries& entries = SMTPDeliveryEntries();
  bool subjectChanged = false;
  if (st.AllowFileChanges && settings.SpamSubjectTag && IsRecipientSpam(c, n)) {
    if (!st.Tried[vSpam]) {
      st.Tried[vSpam] = true;
      TQueueTraceScope trace(kSubjectChangeTrace);
      st.Files[vSpam] = SMTPContentSecurity().ProcessSubjectChange(c);
    }
    if (!st.Files[vSpam].empty()) {
      c.FileName = st.Files[vSpam];
      subjectChanged = true;
    }
  }
  bool tagged = false;
  if (st.AllowFileChanges && !routeToSelf && settings.RecipientTags && entries.TagsApply &&
      entries.TagsApply(c, n, st.Tags)) {
    const TVariant variant = subjectChanged ? vSpamTagged : vTagged;
    if (!st.Tried[variant]) {
      st.Tried[variant] = true;
      TQueueTraceScope trace(kRecipientTagsTrace);
      // The source is passed explicitly: the spam copy when the subject was changed, else the base
      // file.
      if (entries.TagMessage)
        st.Files[variant] = entries.TagMessage(c, st.Tags, st.Files[subjectChanged ? vSpam : vBase]);
    }
    if (!st.Files[variant].empty()) {
      c.FileName = st.Files[variant];
      tagged = true;
    }
  }
  if (subjectChanged) return tagged ? vSpamTagged : vSpam;
  return tagged ? vTagged : vBase;
}

void DeliverLocalRecipient(TSMTPConnection& c, TFinishState& st, int32_t n, const std::string& address,
                           const std::string& mailbox, const std::string& domain,
                           const TSMTPEngineSettings& settings) {
  ISMTPAccountServices& accounts = SMTPAccountServices();
  QueueTrace(kLocalBegin);
  // Code further down finds the recipient being served through this index; ForwardMessageToIM, for
  // one, uses it to decide whom a target may speak for.
  c.CurrentRecipient = static_cast<uint16_t>(n);
  c.SenderMailboxForwardTo = address;
  TUserSetting account;
  if (GetAccountSetting(address, account) && AccountReceives(account)) {
    // A recipient who reaches the same account by another address is skipped here, because the key
    // is the account's primary address rather than the address as written. The result is left as
    // it was, so a duplicate is no failure.
    if (settings.Dedupe && c.DedupeObject && c.DedupeObject->AlreadySent(accounts.AccountPrimaryAddress(account)))
      return;
    st.Result = HandleLocalMail(c, account, address, n) && st.Result;
  } else {
    std::string forwarded;
    // An address without a receiving account can still be served by the unknown-user handling.
    // What it forwarded to is gathered for the delivery log.
    if (!HandleLocalUnknown(c, mailbox, domain, &forwarded)) {
      st.Result = false;
    } else {
      st.UnknownText += forwarded;
    }
  }
  // A success notice must not go out for a failed delivery. PosNoCase counts from 1, so the test
  // below is for greater than 0.
  if (st.Result) {
    std::string notify;
    GetRecipientAttribute(c, n, aiNotify, notify);
    const TSMTPDeliveryEntries& entries = SMTPDeliveryEntries();
    // The domain's settings are read only for a recipient that asked for
    // a success notice.
    if (PosNoCase(kNotifySuccess, notify) > 0 && entries.SendDSN) {
      TDomainConfig config;
      LoadDomainConfig(domain, config, nullptr);
      // A backup domain sends no success notice.
      if (config.Get(TDomainConfig::DomainType) != dtBackup)
        entries.SendDSN(c, 0, address, std::string(), std::string());
    }
  }
  QueueTrace(kLocalEnd);
}

void CollectRemoteRecipient(TSMTPConnection& c, TFinishState& st, int32_t n, const std::string& address,
                            TVariant variant, const TSMTPEngineSettings& settings) {
  // In spam mode 2 a remote recipient marked as spam is left out of the queue list, without an
  // error.
  if (IsRecipientSpam(c, n) && settings.SpamMode == 2) return;
  if (settings.Dedupe && c.DedupeObject) {
    std::string target;
    // For a route back to this server the key is the final address, not the route, so both
    // spellings of one recipient count as the same.
    const std::string key = IsRouteToSelf(address, &target) ? target : ExtractAddress(address, true);
    if (c.DedupeObject->AlreadySent(key)) return;
  }
  // The entry ends with ";" so that lists can be joined as they are, as the delivery log does. The
  // recipient's notify parameter travels with its address.
  st.Lists[variant] += address + RecipientNotifyParameter(c, n) + ";";
}

// Serves one recipient and leaves c.FileName on the base file, which the next call relies on. A
// trashed recipient counts as delivered and goes no further.
void DeliverRecipient(TSMTPConnection& c, TFinishState& st, int32_t n, const TSMTPEngineSettings& settings) {
  const std::string address = GetListItem(c.Recipient, n);
  if (IsRecipientTrash(c, n)) {
    ++st.Delivered;
    return;
  }
  // Formatted only for a queue log that is on: this runs once per recipient.
  if (QueueTraceOn()) QueueTrace(FormatAnsi(kRecipientBeginFormat, {n + 1}));
  std::string mailbox, domain;
  SplitMailboxDomain(address, mailbox, domain, false);
  // Routes to self are recognised only while recipient tags are on. Such a recipient gets no tags
  // and is not added to the sender's statistics.
  const bool routeToSelf = settings.RecipientTags && IsRouteToSelf(address);
  if (!routeToSelf) ++st.Delivered;

  const TVariant variant = ChooseVariant(c, st, n, routeToSelf, settings);
  const std::string current = c.FileName;

  bool local = IsLocalDomain(domain);
  // With the bypass on, a local domain's mail leaves the server unless the
  // bypass list names it.
  if (local && settings.ExternalBypass) local = !CheckListFile(c, ConfigPath() + kExternalBypassFile, "", "");
  if (local) {
    DeliverLocalRecipient(c, st, n, address, mailbox, domain, settings);
  } else {
    CollectRemoteRecipient(c, st, n, address, variant, settings);
  }

  // A step that renamed or moved the file: its variant follows it.
  if (c.FileName != current) {
    for (std::string& file : st.Files) {
      if (file == current) {
        file = c.FileName;
        break;
      }
    }
  }
  c.FileName = st.Files[vBase];
}

// Queues the remote recipients, one spool request per variant.
void QueueRemoteRecipients(TSMTPConnection& c, TFinishState& st, const std::string& statisticsAddress) {
  const TSMTPDeliveryEntries& entries = SMTPDeliveryEntries();
  for (const TVariant variant : {vBase, vTagged, vSpam, vSpamTagged}) {
    if (!st.Result) break;
    if (st.Lists[variant].empty()) continue;
    c.FileName = st.Files[variant];
    const bool queued =
        entries.HandleForwards && entries.HandleForwards(c, st.Lists[variant], statisticsAddress, false, false, false);
    st.Result = queued && st.Result;
    // The queueing step may have changed the file name, so the variant takes over the current one.
    st.Files[variant] = c.FileName;
  }
}

void UpdateSenderStatistics(TSMTPConnection& c, const TFinishState& st, const std::string& statisticsAddress) {
  TQueueTraceScope trace(kStatisticsTrace);
  TUserStatisticsDelta delta;
  delta.Sent = Saturated(st.Delivered);
  // A message of 2,000 bytes to three recipients counts as 6,000 bytes sent. A negative size
  // counts as zero.
  delta.BytesSent = Saturated(st.Delivered * static_cast<uint64_t>(c.Size > 0 ? c.Size : 0));
  const std::string address = statisticsAddress.empty() ? c.LocalUserEmail : statisticsAddress;
  SMTPMailFlow().UpdateUserStatistics(ExtractAddress(address, true), c.LocalUser, delta);
  SMTPAccountServices().UpdateAccountAccess(c.LocalUser, ISMTPAccountServices::akLastSent, GetRemoteIP(c));
}

// Archives on the sending side when the mode is 0 or 2. A local user is filed under the account's
// address; another sender qualifies only if local-domain senders are archived too and is filed
// under the envelope address. Groups and mailing lists are left out.
void ArchiveSentMessage(TSMTPConnection& c, const TSMTPEngineSettings& settings) {
  if (c.SkipArchive || !ServerSettings().ArchiveEnabled) return;
  if (settings.ArchiveMode != 0 && settings.ArchiveMode != 2) return;
  if (!c.IsLocalUser && !(settings.ArchiveLocalDomainSenders && c.IsLocal)) return;
  if (settings.ArchiveNoSpam && IsMessageSpam(c)) return;
  const std::string address = c.IsLocalUser ? c.LocalUserEmail : ExtractAddress(c.From, true);
  const TAliasAttribute kind = c.LocalUser.Get(TUserSetting::Attribute);
  if (address.empty() || c.SkipArchiveSent || kind == aaGroup || kind == aaMailingList) return;
  if (AnyRecipientRoutesToSelf(c)) return;
  const TSMTPDeliveryEntries& entries = SMTPDeliveryEntries();
  TQueueTraceScope trace(kArchiveTrace);
  // The address is the envelope's: the archive makes it a path only through
  // its own confined archive path.
  if (entries.ArchiveMessage)
    entries.ArchiveMessage(&c, c.FileName, 1, c.IsLocalUser ? &c.LocalUser : nullptr, address, 0, true);
}

// Steps 8 to 13: the copies, the recipients, statistics and the queueing.
void DeliverAll(TSMTPConnection& c, TFinishState& st, const std::string& statisticsAddress,
                const TSMTPEngineSettings& settings) {
  // Runs before the base name is recorded, so a rename made by the copy step is already included.
  SenderOutgoingCopy(c);

  st.Files[vBase] = c.FileName;
  const TSMTPDeliveryEntries& entries = SMTPDeliveryEntries();
  if (settings.RecipientTags && entries.LoadTags) entries.LoadTags(c, st.Tags);
  // File changes are made in one pass per connection. A second pass finds FileChangesDone set and
  // sends the file as it is, so tags are not added twice.
  if (st.AllowFileChanges && c.FileChangesDone) st.AllowFileChanges = false;
  c.FileChangesDone = true;

  // Stops at the first failure. Remote recipients are only gathered here; their queueing has to
  // wait until the loop has filled the lists.
  for (int32_t n = 0; n < c.Recipients && st.Result; ++n) DeliverRecipient(c, st, n, settings);

  if (st.Result && settings.UserStatistics && c.IsLocalUser && st.Delivered > 0 && !c.Forwarded)
    UpdateSenderStatistics(c, st, statisticsAddress);
  QueueRemoteRecipients(c, st, statisticsAddress);
}

// Holds the message's dedupe object for the call: the record's own (one
// more reference) or one made here and dropped again at the end.
class TDedupeHold {
public:
  explicit TDedupeHold(TSMTPConnection& c) : FConnection(c), FObject(c.DedupeObject) {
    if (FObject) {
      FObject->Retain();
    } else {
      FObject = new TDedupeObject();
      c.DedupeObject = FObject;
      FCreated = true;
    }
  }
  ~TDedupeHold() {
    // The address is saved before Release, because FObject is tested for null afterwards. It is
    // compared but not dereferenced, as the object may be gone by then.
    TDedupeObject* const object = FObject;
    TDedupeObject::Release(FObject);
    // The connection's pointer is cleared if the object was made here or no longer exists, and
    // only while it still names that object. A record's own object that others still hold stays
    // attached.
    if ((FCreated || !FObject) && FConnection.DedupeObject == object) FConnection.DedupeObject = nullptr;
  }
  TDedupeHold(const TDedupeHold&) = delete;
  TDedupeHold& operator=(const TDedupeHold&) = delete;

private:
  TSMTPConnection& FConnection;
  TDedupeObject* FObject;
  bool FCreated = false;
};

}  // namespace

// True only when the address parses as a source route and its hop is this server. Target is
// cleared first, so it is empty on false.
bool IsRouteToSelf(const std::string& Address, std::string* Target) {
  if (Target) Target->clear();
  std::string address = Address, hop;
  if (!ParseSourceRoute(address, hop) || !IsOwnRouteHop(hop)) return false;
  if (Target) *Target = ExtractAddress(address, true);
  return true;
}

namespace {

bool FinishAllSteps(TSMTPConnection& c, bool MoveFile, bool ClearAfter, const std::string& StatisticsAddress,
                    bool NoAgent, bool AllowFileChanges, bool LogDelivery) {
  // One copy of the settings serves the whole call, so a change made meanwhile cannot split a
  // message between two configurations.
  const TSMTPEngineSettings settings = SMTPEngineSettings();
  if (LogDelivery) DeliveryLogLine(c, FormatAnsi(kEmailDeliveryLogFormat, {c.From, c.Recipient}));
  QueueTrace(std::string(kFinishAll) + "  Begin");

  // A connection whose data phase has not completed has nothing to deliver, which counts as
  // success.
  if (c.State != stDataDone) {
    if (ClearAfter) ClearSMTPConnection(c, false, true);
    QueueTrace(kFinishAllEnd);
    return true;
  }
  // NoAgent forces direct delivery; without it a server set to deliver through the queue would
  // hand the message over again.
  if (settings.DeliverThroughQueue && !NoAgent) {
    // A failed hand-over is the caller's to know: the message was not taken.
    const bool handed =
        SMTPMailFlow().QueueMessageForDelivery(c, ClearAfter, nullptr, MoveFile, false, std::string(), false, false);
    QueueTrace(kFinishAllAgentEnd);
    return handed;
  }

  TFinishState st;
  st.AllowFileChanges = AllowFileChanges;
  st.Files[vBase] = c.FileName;
  // With MoveFile the message belongs to this call and is deleted at the end. Otherwise the name
  // is kept so that the caller finds the file under it again.
  const std::string keptName = MoveFile ? std::string() : c.FileName;
  {
    TDedupeHold dedupe(c);
    // A message for many local mailboxes is unstuffed once for all of them.
    TStoreCopyScope storeCopies;
    // Recipients after a failing step were not served: the message must
    // stay for another attempt.
    if (!RunLogged(c, kFinishAll, [&] {
          DeliverAll(c, st, StatisticsAddress, settings);
          return true;
        }))
      st.Result = false;
    c.FileName = st.Files[vBase];
    for (const TVariant variant : {vSpam, vSpamTagged, vTagged}) {
      const std::string& copy = st.Files[variant];
      // Only the copies made for this call are removed, also after a failure. The comparison
      // protects the message itself should a variant carry its name.
      if (!copy.empty() && copy != st.Files[vBase]) DeleteFileUtf8(copy, true);
    }

    // The message is delivered by now: a failing log or archive step is
    // logged and does not undo that.
    if (st.Result && settings.DeliveryLog) {
      RunLogged(c, kFinishAll, [&] {
        return SMTPMailFlow().WriteDeliveryLog(
            c, 0, st.Lists[vBase] + st.Lists[vSpam] + st.Lists[vSpamTagged] + st.Lists[vTagged] + st.UnknownText,
            std::string());
      });
    }
    if (st.Result) {
      RunLogged(c, kFinishAll, [&] {
        ArchiveSentMessage(c, settings);
        return true;
      });
    }
    if (st.Result) {
      // On failure neither branch runs, so the message file is not deleted.
      if (MoveFile) {
        DeleteFileUtf8(c.FileName, true);
      } else if (c.FileName != keptName) {
        MoveFileUtf8(c.FileName, keptName, true);
        c.FileName = keptName;
      }
    }
  }
  // Follows the inner block on purpose: the dedupe hold has let go of the connection's object
  // before the record is cleared.
  if (ClearAfter) ClearSMTPConnection(c, false, true);
  QueueTrace(kFinishAllEnd);
  return st.Result;
}

}  // namespace

bool FinishAll(TSMTPConnection& Connection, bool MoveFile, bool ClearAfter, const std::string& StatisticsAddress,
               bool NoAgent, bool AllowFileChanges, bool LogDelivery) {
  // The outer RunLogged also covers what the inner ones do not, such as reading the settings, the
  // queue hand-over and the cleanup.
  return RunLogged(Connection, kFinishAll, [&] {
    return FinishAllSteps(Connection, MoveFile, ClearAfter, StatisticsAddress, NoAgent, AllowFileChanges,
                          LogDelivery);
  });
}

}  // namespace gs
