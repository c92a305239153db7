/*
 * Builds the recipient list of a message record and starts delivery of mail the server makes
 * itself. SendInternalMail first has SetMessageRecipients reset the record and split the list,
 * which may already send instant messages and SMS, then hands what is left to FinishAll.
 * DropSameMailboxRecipients and IsPostmasterAlias stand apart from that path: both compare in
 * lower case, the first by account and the second by name.
 */
#include "smtp/SMTPUnitRecipients.h"

#include <limits>
#include <set>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/DomainUnit.h"
#include "db/AccountRecords.h"
#include "mime/MimeUnit.h"
#include "runtime/CommandUnitAccess.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitEntries.h"
#include "smtp/SMTPUnitDelivery.h"
#include "smtp/SMTPUnitReplies.h"
#include "smtp/SMTPUnitServices.h"
#include "smtp/SMTPUnitSettings.h"
#include "smtp/SMTPUnitTrace.h"

namespace gs {

namespace {

// Room for the quota question of a user account: a message of any size.
bool AccountHasRoom(const std::string& Address) {
  ISMTPAccountServices& accounts = SMTPAccountServices();
  TUserSetting account;
  // Addresses without an account and accounts that are not users have no quota to ask about here,
  // so they pass.
  if (!GetAccountSetting(Address, account) || account.Get(TUserSetting::Attribute) != aaUser) return true;
  return accounts.CheckMailboxQuota(account, 0, Address, GetAddressDomain(Address), true, false) &&
         accounts.CheckInboxCountLimit(account);
}

}  // namespace

void SetMessageRecipients(TSMTPConnection& Connection, const std::string& Recipients, bool HandleIMAndSMS,
                          const std::string& SenderOverride, bool SkipArchiveSent, bool CheckQuota) {
  TSMTPConnection& c = Connection;
  c.RET.clear();
  c.TRANSID.clear();
  c.ENVID.clear();
  c.Recipient.clear();
  c.Attributes.clear();
  c.Recipients = 0;
  c.SkipArchiveSent = SkipArchiveSent;
  c.Forwarded = !Recipients.empty();

  const TSMTPDeliveryEntries& entries = SMTPDeliveryEntries();
  size_t start = 0;
  // For "a;b;" the items are a, b and an empty one that is skipped; start then moves past the
  // size, which ends the loop.
  while (start <= Recipients.size()) {
    size_t end = Recipients.find(';', start);
    if (end == std::string::npos) end = Recipients.size();
    const std::string item = Recipients.substr(start, end - start);
    start = end + 1;
    if (Trim(item).empty()) continue;
    const std::string address = ExtractAddress(Trim(item));
    // Such an entry leaves the list even when no handler is set, so it does not reach mail
    // delivery.
    if (HandleIMAndSMS && SMTPMessaging().IsXMPPAddress(address)) {
      if (entries.ForwardMessageToIM) entries.ForwardMessageToIM(c, address, std::string(), false);
      continue;
    }
    if (HandleIMAndSMS && IsSMSAddress(address)) {
      if (entries.ForwardMessageToSMS) entries.ForwardMessageToSMS(c, address);
      continue;
    }
    if (!SenderOverride.empty()) {
      std::string mailbox, domain;
      SplitMailboxDomain(address, mailbox, domain, true);
      // One remote entry is enough: the sender is changed for the whole record, local recipients
      // included.
      if (!domain.empty() && !IsLocalDomain(domain)) c.From = SenderOverride;
    }
    if (CheckQuota && !AccountHasRoom(address)) continue;
    if (address == kNullSender || IsNoReplyAddress(address)) continue;
    // The count is 16 bits wide in the stored record: entries past it would
    // be delivered but not counted.
    if (c.Recipients == std::numeric_limits<uint16_t>::max()) break;
    c.Recipient += address;
    c.Recipient += ';';
    ++c.Recipients;
  }
  c.State = stDataDone;
}

bool SendInternalMail(TSMTPConnection& Connection, const std::string& Recipients, bool DeleteFile, bool Direct,
                      bool Flag) {
  TSMTPConnection& c = Connection;
  // The empty SenderOverride keeps the From that the caller set.
  SetMessageRecipients(c, Recipients, true, std::string(), false, false);
  if (SMTPEngineSettings().DeliverThroughQueue && !Direct) {
    c.IsLocalIP = true;
    if (c.RemoteAddress.empty()) c.RemoteAddress = kLoopbackAddress;
  }
  // Nobody is left when the entries were sent as instant message or SMS, or dropped. FinishAll is
  // not reached then, so the file has to be deleted here.
  if (c.Recipient.empty()) {
    if (DeleteFile) DeleteFileUtf8(c.FileName, true);
    return true;
  }
  DeliveryLogLine(c, FormatAnsi(kInternalMailLogFormat, {c.From, Recipients}));
  return FinishAll(c, DeleteFile, true, std::string(), Direct, Flag, false);
}

void DropSameMailboxRecipients(TSMTPConnection& Connection, std::string& List) {
  if (!SMTPEngineSettings().DeliverThroughQueue) return;
  ISMTPAccountServices& accounts = SMTPAccountServices();
  // Keyed by primary address, so two aliases of one account count as the same mailbox. The set is
  // not extended below: two entries of List for one account both stay if the record does not have
  // that account.
  std::set<std::string> present;
  for (int32_t i = 0; i < Connection.Recipients; ++i) {
    TUserSetting account;
    if (GetAccountSetting(GetListItem(Connection.Recipient, i), account))
      present.insert(LowerCaseAscii(accounts.AccountPrimaryAddress(account)));
  }
  std::string kept;
  TAnsiStringArray items;
  SplitToArray(List, ';', items, false);
  for (const std::string& item : items) {
    TUserSetting account;
    // An entry without an account, such as a remote address, is kept.
    if (GetAccountSetting(item, account) &&
        present.count(LowerCaseAscii(accounts.AccountPrimaryAddress(account))) != 0)
      continue;
    kept += item;
    kept += ';';
  }
  List = kept;
}

bool IsPostmasterAlias(const TDomainConfig& Domain, const std::string& LocalPart, bool RequireAccount) {
  const std::string admin = Trim(Domain.Get(TDomainConfig::AdminEmail));
  if (admin.empty()) return false;
  // The leading separator allows whole-name matches and gives back() a character to read when the
  // stored list is empty. "postmaster;abuse" becomes ";postmaster;abuse;", which holds ";abuse;"
  // but not ";bus;".
  std::string names = Trim(";" + Domain.Get(TDomainConfig::PostMaster));
  if (names.back() != ';') {
    // The stored list is a short string: a full one gives up its last
    // character for the closing separator.
    if (names.size() >= 255) names.pop_back();
    names += ';';
  }
  bool result = LowerCaseAscii(names).find(LowerCaseAscii(";" + LocalPart + ";")) != std::string::npos;
  if (result && RequireAccount) {
    result = false;
    const std::string first = GetToken(admin, 0, ';');
    if (!first.empty()) {
      TUserSetting account;
      // An administrator outside the local domains is accepted without an account lookup.
      result = !IsLocalDomain(GetAddressDomain(first)) || GetAccountSetting(first, account);
    }
  }
  return result;
}

}  // namespace gs
