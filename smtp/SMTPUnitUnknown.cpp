/*
 * Decides what becomes of a message whose recipient has no account of its own in a served domain.
 * HandleLocalUnknown guards the depth and turns exceptions into False; the steps behind it load
 * the domain's settings, follow an alias to its target and branch on the domain type. The branches
 * share one TUnknownState, whose Result becomes the answer. Address lists can lead back into
 * HandleLocalUnknown for another domain, which is why the depth is limited.
 */
#include "smtp/SMTPUnitUnknown.h"

#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountUnitLookup.h"
#include "crypto/PatternUnit.h"
#include "accounts/DomainUnit.h"
#include "accounts/DomainUnitConfig.h"
#include "db/AccountRecords.h"
#include "mime/MimeUnit.h"
#include "runtime/CommandUnitAccess.h"
#include "smtp/SMTPUnitAttributes.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitDedupe.h"
#include "smtp/SMTPUnitEntries.h"
#include "smtp/SMTPUnitDelivery.h"
#include "smtp/SMTPUnitLocal.h"
#include "smtp/SMTPUnitRecipients.h"
#include "smtp/SMTPUnitServices.h"
#include "smtp/SMTPUnitSettings.h"
#include "smtp/SMTPUnitTrace.h"

namespace gs {

namespace {

inline constexpr const char* kHandleLocalUnknown = "HandleLocalUnknown";

// What the branches of one call share. OriginalDomain is the name the caller passed, before an
// alias is followed, and CatchAll the first entry of the configured list. Result starts true, so a
// branch that finds nothing to do counts as success.
struct TUnknownState {
  TSMTPConnection& Connection;
  TSMTPEngineSettings Settings;
  std::string CatchAll;
  std::string OriginalDomain;
  bool Result = true;
};

// Queues through the entry table; without a HandleForwards entry the answer is False, so mail that
// was not queued is not taken for sent.
bool Forward(TSMTPConnection& c, const std::string& list, bool noSRS) {
  const TSMTPDeliveryEntries& e = SMTPDeliveryEntries();
  return e.HandleForwards && e.HandleForwards(c, list, std::string(), noSRS, false, true);
}

// Delivers to each address of a forward or administrator list.
void DeliverToAddressList(TUnknownState& st, std::string list) {
  TSMTPConnection& c = st.Connection;
  ISMTPAccountServices& accounts = SMTPAccountServices();
  if (list.empty()) return;
  // The closing ";" means the search below finds an end for each item: "a;b" becomes "a;b;", which
  // yields "a" (start moves to 2), then "b" (start moves to 4, the size, and the loop ends).
  if (list.back() != ';') list += ';';
  size_t start = 0;
  while (start < list.size()) {
    const size_t end = list.find(';', start);
    const std::string item = list.substr(start, end - start);
    start = end + 1;
    // An empty item names nobody (it would fall to the primary domain).
    if (Trim(item).empty()) continue;
    const std::string address = ExtractAddress(Trim(item));
    std::string mailbox, domain;
    SplitMailboxDomain(address, mailbox, domain, false);
    if (!IsLocalDomain(domain)) {
      // The call stands left of "&&" so that it runs even after an earlier failure: one bad
      // address makes the result False but does not keep the mail from the later ones.
      st.Result = Forward(c, address, false) && st.Result;
      continue;
    }
    TUserSetting account;
    if (GetAccountSetting(address, account) && AccountReceives(account)) {
      // Asked by the primary address, so two aliases of one account in the list count as the same
      // recipient.
      if (st.Settings.Dedupe && c.DedupeObject &&
          c.DedupeObject->AlreadySent(accounts.AccountPrimaryAddress(account)))
        continue;
      if (ApplyRecipientRules(c, account, address))
        st.Result = HandleLocalMail(c, account, address, -1) && st.Result;
      // An account that was found is finished here, even when its rules turned the message down;
      // it must not fall through to the handling of unknown users.
      continue;
    }
    // Another domain decides for itself; this one's unknown users go to the
    // catch-all, never back here.
    if (LowerCaseAscii(domain) != LowerCaseAscii(st.OriginalDomain)) {
      // Goes through the guarded entry, so two domains whose lists name unknown users of each
      // other stop at the depth limit.
      st.Result = HandleLocalUnknown(c, mailbox, domain) && st.Result;
    } else if (!st.CatchAll.empty() && GetAccountSetting(st.CatchAll, account)) {
      st.Result = HandleLocalMail(c, account, st.CatchAll, -1) && st.Result;
    }
  }
}

// The order decides: a postmaster alias goes to the administrator even when unknown users are
// forwarded, and a forward ends the handling before the catch-all and the removal list are looked
// at.
void HandleStandardDomain(TUnknownState& st, const TDomainConfig& config, const std::string& mailbox,
                          const std::string& domain) {
  TSMTPConnection& c = st.Connection;
  if (IsPostmasterAlias(config, mailbox, false)) {
    DeliverToAddressList(st, Trim(config.Get(TDomainConfig::AdminEmail)));
    return;
  }
  const TUnknownUsersType action = config.Get(TDomainConfig::UnknownUsersForward);
  if (action == uutForward) {
    DeliverToAddressList(st, Trim(config.Get(TDomainConfig::UnknownUsersForwardTo)));
    return;
  }
  TUserSetting account;
  if (action == uutReject && !st.CatchAll.empty() && GetAccountSetting(st.CatchAll, account))
    HandleLocalMail(c, account, st.CatchAll, -1);
  if (c.IsRemoveList) SMTPMailFlow().AddToListRemoveFile(c, mailbox + "@" + domain);
}

void HandleQueueDomain(TUnknownState& st, const std::string& domain) {
  TUserSetting account;
  if (SMTPAccountServices().GetDomainAccountByIndex(domain, account, 0) == 0) return;
  st.Result = HandleLocalMail(st.Connection, account, CutAtSemicolon(account.Get(TUserSetting::Alias)) + "@" + domain,
                              -1);
}

// Hands the message on to the real mail host of a backup or distributed
// domain.
void PassOnToDomainHost(TUnknownState& st, const TDomainConfig& config, TDomainType type, const std::string& mailbox,
                        const std::string& domain, std::string* forwardList) {
  TSMTPConnection& c = st.Connection;
  // A record of its own carries the single recipient, the forced host and the priority, so the
  // caller's record keeps its values for its remaining recipients.
  TSMTPConnection copy;
  CopyMessageBasics(copy, c);
  copy.FileName = c.FileName;
  copy.RemoveAddressFile = c.RemoveAddressFile.substr(0, 127);
  copy.IsRemoveList = c.IsRemoveList;
  copy.IsLocalUser = c.IsLocalUser;
  copy.LocalUserEmail = c.LocalUserEmail;
  copy.PriorityModifiers = type == dtBackup ? pmBackupDomain : pmDistributedDomain;
  const std::string address = mailbox + "@" + domain;
  SetMessageRecipients(copy, address, false, std::string(), false, false);
  if (type == dtBackup) {
    std::string notify;
    GetRecipientAttribute(c, c.CurrentRecipient, aiNotify, notify);
    // The copy has one recipient, at index 0, whatever its index in the original: the NOTIFY value
    // of recipient 3 there belongs to recipient 0 here.
    SetRecipientAttribute(copy, 0, aiNotify, notify);
  }
  const std::string list = copy.Recipient;
  copy.ForwardToHost = true;
  copy.DynamicHost = Trim(ExpandPatternGroups(DomainConfigDomainTo(config), ';'));
  bool queued = false;
  try {
    queued = Forward(copy, list, true);
  } catch (...) {
    // The file name goes back before the copy is cleared, here and on the normal path, so the
    // caller's record follows any change made while queuing. The exception then travels on to
    // RunLogged, which logs it and gives False.
    c.FileName = copy.FileName;
    ClearSMTPConnection(copy, true, false);
    throw;
  }
  st.Result = queued;
  if (queued && forwardList) *forwardList = list;
  c.FileName = copy.FileName;
  ClearSMTPConnection(copy, true, false);

  const TSMTPEngineSettings& s = st.Settings;
  // Archiving works on the caller's record, so it has to come after the file name was taken back.
  if (c.SkipArchive || !s.ArchiveLocalDomainSenders || !ServerSettings().ArchiveEnabled) return;
  if ((s.ArchiveMode != 0 && s.ArchiveMode != 2) || c.SkipArchiveSent) return;
  if (s.ArchiveNoSpam && IsMessageSpam(c)) return;
  // The address is the envelope's: the archive makes it a path only through
  // its own confined archive path.
  const TSMTPDeliveryEntries& e = SMTPDeliveryEntries();
  if (e.ArchiveMessage) e.ArchiveMessage(&c, c.FileName, 1, nullptr, GetToken(address, 0, ';'), 0, false);
}

bool HandleLocalUnknownSteps(TSMTPConnection& c, const std::string& Mailbox, const std::string& Domain,
                             std::string* ForwardList) {
  TRecurseLevel level(c);
  TQueueTraceScope trace(kHandleLocalUnknown);
  TUnknownState st{c, SMTPEngineSettings(), std::string(), Domain, true};
  st.CatchAll = GetToken(st.Settings.CatchAll, 0, ';');

  std::string domain = Domain;
  std::string realDomain = Domain;
  TDomainConfig config;
  LoadDomainConfig(domain, config, &realDomain);
  TDomainType type = config.Get(TDomainConfig::DomainType);
  if (type == dtAlias) {
    LoadDomainConfig(realDomain, config, nullptr);
    type = config.Get(TDomainConfig::DomainType);
    if (type != dtBackup && type != dtDistributed) domain = realDomain;
  }
  const bool passOn = type == dtBackup || type == dtDistributed;
  if (passOn && !st.Settings.KeepOriginalDomain) domain = realDomain;

  switch (type) {
    case dtStandard:
    // Only one alias step is followed; a target that is itself an alias still has this type and is
    // handled as a standard domain.
    case dtAlias:
      HandleStandardDomain(st, config, Mailbox, domain);
      break;
    case dtETRNQue:
      HandleQueueDomain(st, domain);
      break;
    case dtBackup:
    case dtDistributed:
      if (IsPostmasterAlias(config, Mailbox, false)) {
        DeliverToAddressList(st, Trim(config.Get(TDomainConfig::AdminEmail)));
      } else {
        PassOnToDomainHost(st, config, type, Mailbox, domain, ForwardList);
      }
      break;
  }
  return st.Result;
}

}  // namespace

// At the depth limit the recipient is dropped with a log line and the answer is True, so the
// caller does not see a failed delivery.
bool HandleLocalUnknown(TSMTPConnection& Connection, const std::string& Mailbox, const std::string& Domain,
                        std::string* ForwardList) {
  if (Connection.RecurseCount >= kMaxRecurseCount) {
    DeliveryLogLine(Connection, FormatAnsi(kDepthLimitLogFormat, {int32_t{kMaxRecurseCount}, Mailbox + "@" + Domain}),
                    kDeliveryProblemLevel);
    return true;
  }
  return RunLogged(Connection, kHandleLocalUnknown,
                   [&] { return HandleLocalUnknownSteps(Connection, Mailbox, Domain, ForwardList); });
}

}  // namespace gs
