/*
 * Carries a message from a local recipient or a copy rule to its further targets. EmailCopy splits
 * its target list into folders, which get a file copy, and addresses, which go to AccountForward,
 * directly or by way of a filtered private copy. AccountForward either queues the whole list or
 * walks it at once, and a local address met on that walk passes ApplyRecipientRules before it is
 * delivered. The connection is shared state all along: sender, attributes and dedupe object are
 * changed or consulted on it, so temporary changes are put back even when a step throws.
 */
#include "smtp/SMTPUnitForward.h"

#include <algorithm>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountUnitLookup.h"
#include "crypto/PatternUnit.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/DomainUnit.h"
#include "db/AccountRecords.h"
#include "mime/MimeUnit.h"
#include "runtime/CommandUnitAccess.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitNames.h"
#include "smtp/SMTPUnitAttributes.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitDedupe.h"
#include "smtp/SMTPUnitEntries.h"
#include "smtp/SMTPUnitLocal.h"
#include "smtp/SMTPUnitMailbox.h"
#include "smtp/SMTPUnitReplies.h"
#include "smtp/SMTPUnitServices.h"
#include "smtp/SMTPUnitSettings.h"
#include "smtp/SMTPUnitTrace.h"
#include "smtp/SMTPUnitUnknown.h"

namespace gs {

namespace {

inline constexpr const char* kVariableMark = "%%";
inline constexpr const char* kTempExtension = ".tmp";
inline constexpr const char* kIMAPExtension = ".imap";

// "%%" variables, then (when asked) group references.
std::string ExpandTargets(TSMTPConnection& c, std::string list, bool expandGroups) {
  // Variables go first, so a group reference that a variable yields is still resolved by the group
  // step.
  if (list.find(kVariableMark) != std::string::npos) list = SMTPContentSecurity().ExpandVariables(c, list, true, false);
  if (expandGroups) list = ExpandPatternGroups(list, ';');
  return list;
}

void CopyToFolder(TSMTPConnection& c, const std::string& source, const std::string& item, TAccountType accountType) {
  // A copy target named by settings users may edit: only a folder inside
  // the mail folder (or another folder mail may be written to) is accepted.
  const std::string folder = FullMailboxPath(item);
  if (folder.empty() || !IsMailFolderAllowed(folder)) {
    DeliveryLogLine(c, FormatAnsi(kEmailCopyRefusedFormat, {item}), kDeliveryProblemLevel);
    return;
  }
  // IMAP accounts get a different file extension as well as the flag, so both must follow the same
  // test.
  const bool imap = accountType == atIMAPPOP3 || accountType == atIMAP;
  const TSMTPDeliveryEntries& e = SMTPDeliveryEntries();
  if (e.CopyToMailbox)
    e.CopyToMailbox(source, folder, std::string(), imap ? kIMAPExtension : kTempExtension, imap, c.DateTime);
}

// Forwards a private copy of the message that the content filters have
// passed; the message itself is untouched.
void ForwardFilteredCopy(TSMTPConnection& c, const std::string& source, const std::string& addresses) {
  TSMTPConnection copy;
  copy.FileName = ServiceTempFileName(kTempExtension, false);
  copy.Recipient = addresses;
  // Each address is followed by ";".
  copy.Recipients = static_cast<uint16_t>(
      std::min<std::ptrdiff_t>(std::count(addresses.begin(), addresses.end(), ';'), 0xFFFF));
  // Recipient now lists the copy targets, so the recipients the message came with are kept here.
  copy.OriginalRecipient = c.Recipient;
  copy.OriginalRecipients = c.Recipients;
  CopyMessageBasics(copy, c);
  CopyMessageVerdict(copy, c);
  copy.DedupeObject = c.DedupeObject;
  // The copy holds a reference of its own, matched by the Release in TCleanup. Sharing the object
  // lets the forward see which accounts the message has already reached.
  if (copy.DedupeObject) copy.DedupeObject->Retain();

  // Declared after copy, so it runs while copy is still alive, on every way out including a failed
  // file copy or an exception. The dedupe pointer is released and cleared before the connection is
  // cleared, and the file is deleted while its name is still held.
  struct TCleanup {
    TSMTPConnection& Copy;
    ~TCleanup() {
      if (Copy.DedupeObject) TDedupeObject::Release(Copy.DedupeObject);
      Copy.DedupeObject = nullptr;
      DeleteFileUtf8(Copy.FileName, true);
      ClearSMTPConnection(Copy, false, true);
    }
  } cleanup{copy};

  if (!CopyFileUtf8(source, copy.FileName, false, true, false)) return;
  QueueTrace(kContentFiltersBegin);
  const int32_t verdict = SMTPContentSecurity().RunContentFilters(copy);
  QueueTrace(kContentFiltersEnd);
  // Only verdict 0 lets the copy go out. The forward is asked for individually, which bypasses the
  // queue branch and finishes the walk before the temporary file is deleted. Groups were already
  // expanded by EmailCopy.
  if (verdict == 0) AccountForward(copy, addresses, std::string(), true, false, false, nullptr, false);
}

// The individual walk of AccountForward.
void ForwardEach(TSMTPConnection& c, std::string list, const std::string& senderOverride,
                 const TUserSetting* forwarder) {
  ISMTPAccountServices& accounts = SMTPAccountServices();
  const TSMTPDeliveryEntries& e = SMTPDeliveryEntries();
  // With a closing ";" every find in the loop succeeds, so end is never npos. The list must not be
  // empty here, since back() needs a character; AccountForward returns early for that case.
  if (list.back() != ';') list += ';';
  bool anyDeliverable = false;
  size_t start = 0;
  while (start < list.size()) {
    const size_t end = list.find(';', start);
    const std::string item = list.substr(start, end - start);
    start = end + 1;
    // For "a@x;b@y;" (8 characters) start is 4 after the first item, so more follow, and 8 after
    // the second, so none do.
    const bool moreItems = start < list.size();
    if (Trim(item).empty()) continue;
    const std::string address = ExtractAddress(Trim(item));
    // If neither a@x nor b@y can receive, a@x is skipped because b@y follows, and b@y goes on as
    // the last resort. If a@x could receive, b@y is skipped.
    if (accounts.AccountCanReceive(address)) {
      anyDeliverable = true;
    } else if (anyDeliverable || moreItems) {
      continue;
    }
    if (forwarder) c.SenderMailboxForwardTo = address;
    std::string mailbox, domain;
    SplitMailboxDomain(address, mailbox, domain, true);
    if (SMTPMessaging().IsXMPPAddress(address)) {
      if (e.ForwardMessageToIM) e.ForwardMessageToIM(c, address, std::string(), false);
      continue;
    }
    if (IsSMSAddress(address)) {
      if (e.ForwardMessageToSMS) e.ForwardMessageToSMS(c, address);
      continue;
    }
    // The second half is false only for the last-resort address. That one takes the relay branch
    // below even when its domain is local.
    if (IsLocalDomain(domain) && (anyDeliverable || moreItems)) {
      TUserSetting account;
      if (GetAccountSetting(address, account) && AccountReceives(account)) {
        // Looked up by the account's primary address, not the one in the list, so two addresses of
        // one account count as one delivery.
        const bool alreadySent =
            c.DedupeObject && c.DedupeObject->AlreadySent(accounts.AccountPrimaryAddress(account));
        // The outer two levels deliver even to an account already served:
        // its own forward to itself keeps a copy.
        if ((c.RecurseCount < 2 || !alreadySent) && ApplyRecipientRules(c, account, address))
          HandleLocalMail(c, account, address, -1);
      } else {
        HandleLocalUnknown(c, mailbox, domain);
      }
    } else if (!domain.empty()) {
      // The override applies to this one relay. Later items and the caller use the same
      // connection, so From is restored on both the normal and the throwing path.
      const std::string from = c.From;
      if (!senderOverride.empty()) c.From = senderOverride;
      try {
        if (e.HandleForwards) e.HandleForwards(c, address, std::string(), false, true, false);
      } catch (...) {
        c.From = from;
        throw;
      }
      c.From = from;
    }
  }
}

}  // namespace

// False means the message must not be delivered to this account: quota or inbox limit refused it,
// or the rules returned 2. The limits are checked for user accounts only, and before the rules, so
// a refused message runs none of them.
bool ApplyRecipientRules(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Address) {
  TSMTPConnection& c = Connection;
  const std::string domain = GetAddressDomain(Address);
  if (Account.Get(TUserSetting::Attribute) == aaUser) {
    ISMTPAccountServices& accounts = SMTPAccountServices();
    if (!accounts.CheckMailboxQuota(Account, 0, Address, domain, true, false) || !accounts.CheckInboxCountLimit(Account))
      return false;
  }
  // An earlier account's rule results must not carry over to this one.
  ClearRecipientAttribute(c, c.CurrentRecipient, aiFolder);
  ClearRecipientAttribute(c, c.CurrentRecipient, aiHeader);
  ClearRecipientAttribute(c, c.CurrentRecipient, aiFlags);
  // The rules work on the current recipient's slot, the same one cleared above. Any result but 2
  // lets delivery go on.
  return SMTPMailFlow().RunAccountRules(c, Account, domain, std::string(), true, c.CurrentRecipient) != 2;
}

void EmailCopy(TSMTPConnection& Connection, const std::string& SourceFile, const std::string& Targets,
               TAccountType AccountType, bool FilterCopies, const std::string& Sender, bool ExpandGroups) {
  TSMTPConnection& c = Connection;
  if (Targets.empty()) return;
  const std::string targets = ExpandTargets(c, Targets, ExpandGroups);
  DeliveryLogLine(c, FormatAnsi(kEmailCopyLogFormat, {c.From, targets}));

  std::string addresses;
  TAnsiStringArray items;
  SplitToArray(targets, ';', items, true);
  for (const std::string& item : items) {
    // A backslash marks a folder. "archive\in;bob@x" gives one folder copy and leaves addresses as
    // "bob@x;", with the closing ";" that ForwardFilteredCopy counts.
    if (item.find('\\') == std::string::npos) {
      addresses += item;
      addresses += ';';
    } else {
      CopyToFolder(c, SourceFile, item, AccountType);
    }
  }
  if (addresses.empty()) return;

  // Both the caller and the server setting must ask for filtering. That path works on a separate
  // connection, so the attributes need no saving there.
  if (FilterCopies && SMTPEngineSettings().FilterCopies) {
    ForwardFilteredCopy(c, SourceFile, addresses);
    return;
  }
  // Local deliveries made by the forward must not change what the
  // message's own recipients carry.
  const TSMTPAttributes saved = c.Attributes;
  try {
    AccountForward(c, addresses, Sender, true, false, false, nullptr, false);
  } catch (...) {
    c.Attributes = saved;
    throw;
  }
  c.Attributes = saved;
}

void AccountForward(TSMTPConnection& Connection, const std::string& List, const std::string& SenderOverride,
                    bool Individually, bool SkipOverQuota, bool ExpandGroups, const TUserSetting* Account,
                    bool LogForward) {
  TSMTPConnection& c = Connection;
  if (List.empty()) return;
  // A record marked NULL_ counts as no account: no sender mailbox is set and the spam check is
  // skipped.
  const TUserSetting* forwarder = Account && !Account->Get(UserFields::NULL_) ? Account : nullptr;
  if (forwarder) {
    c.SenderMailbox = SMTPAccountServices().AccountPrimaryAddress(*forwarder);
    // Decided before the list is expanded, so the log line shows the list as it was configured.
    if (forwarder->Get(TUserSetting::Attribute) == aaUser &&
        (forwarder->Get(UserFields::CopiesFlags) & kCopyNoSpamForward) != 0 && c.IsSpam) {
      DeliveryLogLine(c, FormatAnsi(kAccountForwardSpamFormat, {c.From, List}));
      return;
    }
  }
  const std::string list = ExpandTargets(c, List, ExpandGroups);
  if (LogForward) DeliveryLogLine(c, FormatAnsi(kAccountForwardLogFormat, {c.From, list}));
  // Expansion can leave nothing, and ForwardEach relies on a non-empty list.
  if (list.empty()) return;

  // Individually overrides the queue setting. SkipOverQuota has an effect only in this branch.
  if (SMTPEngineSettings().DeliverThroughQueue && !Individually) {
    SMTPMailFlow().QueueMessageForDelivery(c, false, &list, false, true, SenderOverride, false, SkipOverQuota);
    return;
  }
  ForwardEach(c, list, SenderOverride, forwarder);
}

}  // namespace gs
