/*
 * Delivers one message to one local account by passing it to the handler for the account's kind,
 * and carries out static routes itself. A route tests its filter, stores any extra copies, works
 * out a target and delivers through a second connection record made from the first. That delivery
 * may come back into local delivery, so a nesting count held in the record and carried into each
 * copy bounds the depth. The boolean results travel back up unchanged in most cases and tell the
 * caller whether the message counts as delivered.
 */
#include "smtp/SMTPUnitLocal.h"

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnit.h"
#include "accounts/AccountUnitLookup.h"
#include "db/AccountRecords.h"
#include "mime/MimeUnit.h"
#include "runtime/CommandUnitAccess.h"
#include "runtime/CommandUnitFiles.h"
#include "smtp/SMTPUnitAttributes.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitDedupe.h"
#include "smtp/SMTPUnitEntries.h"
#include "smtp/SMTPUnitDelivery.h"
#include "smtp/SMTPUnitRecipients.h"
#include "smtp/SMTPUnitServices.h"
#include "smtp/SMTPUnitSettings.h"
#include "smtp/SMTPUnitTrace.h"

namespace gs {

namespace {

inline constexpr const char* kHandleLocalMail = "HandleLocalMail";
inline constexpr const char* kHandleStaticRoute = "HandleStaticRoute";
inline constexpr const char* kToHeader = "To: ";

using THandler = bool (*)(TSMTPConnection&, const TUserSetting&, const std::string&);

// A handler that is not set counts as a failed delivery, not as a delivered message.
bool Call(THandler handler, TSMTPConnection& c, const TUserSetting& account, const std::string& address) {
  return handler && handler(c, account, address);
}

// The kind's handler; its answer is the delivery's.
bool Dispatch(TSMTPConnection& c, const TUserSetting& account, const std::string& address, uint16_t spamAction) {
  const TSMTPDeliveryEntries& e = SMTPDeliveryEntries();
  switch (account.Get(TUserSetting::Attribute)) {
    case aaUser:
      // A queued-pickup append that failed is a failed delivery, not a
      // delivered message.
      if (account.Get(UserFields::ETRN)) return Call(e.HandleETRNMail, c, account, address);
      // This handler also takes the spam action, so it cannot go through Call; the test for an
      // unset entry is repeated here.
      return e.HandleUserMail && e.HandleUserMail(c, account, address, spamAction);
    case aaMailingList:
    case aaListServer:
    case aaGroup:
      // The flag decides, not the kind: any of these three kinds with it set goes to the list
      // server handler.
      if (account.Get(ListFields::ListServer)) {
        // The list server answers by mail of its own; its outcome does not
        // decide the delivery.
        Call(e.HandleListServer, c, account, address);
        return true;
      }
      return Call(e.HandleMailingListMail, c, account, address);
    case aaExecutable:
      return Call(e.HandleExecutableMail, c, account, address);
    case aaNotification:
      return Call(e.HandleNotificationMail, c, account, address);
    case aaStaticRoute:
      return HandleStaticRoute(c, account, address);
    case aaCatalog:
      return Call(e.HandleCatalog, c, account, address);
    case aaResource:
      // The handler's answer is dropped, so a resource counts as delivered whatever it reports.
      Call(e.HandleResource, c, account, address);
      return true;
  }
  // A kind without a case above does nothing and counts as delivered.
  return true;
}

bool HandleLocalMailSteps(TSMTPConnection& c, const TUserSetting& Account, const std::string& Address,
                          int32_t RecipientIndex) {
  // The level is raised before anything else, so the outermost delivery sees a count of 1 when it
  // starts from 0. The destructor lowers it again on every way out, exceptions included.
  TRecurseLevel level(c);
  TQueueTraceScope trace(kHandleLocalMail);
  // A nested delivery passes -1 and has no envelope recipient to ask about, so its spam action is
  // 0.
  const uint16_t spamAction = RecipientIndex >= 0 ? GetRecipientSpamAction(c, RecipientIndex) : 0;
  const TSMTPEngineSettings settings = SMTPEngineSettings();
  if (settings.ActiveUpdateByMail && ExtractAddress(Address) == ExtractAddress(settings.ActiveUpdateAddress))
    SMTPContentSecurity().TriggerActiveUpdate(c);
  if (settings.UserStatistics) {
    TUserStatisticsDelta delta;
    delta.Received = 1;
    // A negative size is counted as zero bytes; cast directly, it would become a huge unsigned
    // number.
    delta.BytesReceived = static_cast<uint32_t>(c.Size > 0 ? c.Size : 0);
    SMTPMailFlow().UpdateUserStatistics(ExtractAddress(Address, true), Account, delta);
  }
  // Only the outermost delivery marks its account as served; nested ones
  // (forwards, routes) ask for themselves.
  if (c.RecurseCount <= 1 && c.DedupeObject)
    c.DedupeObject->AlreadySent(SMTPAccountServices().AccountPrimaryAddress(Account));

  // The group chat handler sets this when it has dealt with the message. If it stays false, that
  // handler's result is replaced by the one from Dispatch.
  bool handled = false;
  bool result = true;
  const TSMTPDeliveryEntries& e = SMTPDeliveryEntries();
  if (Account.Get(TUserSetting::Attribute) == aaGroup &&
      (Account.Get(ListFields::GroupwareFlags) & kGroupChatFlag) != 0 && e.HandleGroupchatMessage)
    result = e.HandleGroupchatMessage(c, Account, Address, handled);
  if (!handled) result = Dispatch(c, Account, Address, spamAction);
  return result;
}

// Whether the route's filter lets the message through.
bool StaticRouteMatches(TSMTPConnection& c, const TUserSetting& route) {
  switch (route.Get(RouteFields::ExternalFilter)) {
    case rfFilter: {
      const std::string file = ConfigFilePath(route.Get(RouteFields::FilterFile), std::string(), false);
      bool loaded = false;
      // A match counts only when the filter file was really loaded; otherwise the file itself is
      // looked at below.
      if (SMTPContentSecurity().MatchContentFilterFile(c, file, loaded) && loaded) return true;
      // No filter, or an empty filter file, routes every message.
      int64_t size = 0;
      bool missing = true;
      FileSizeOrMissing(file, size, missing);
      // A file that exists and has content but gave no match keeps the message off this route.
      return file.empty() || missing || size == 0;
    }
    case rfExternal:
      return SMTPContentSecurity().RunExternalFilter(c, route.Get(RouteFields::ExternalFilterType),
                                                     route.Get(RouteFields::ExternalFilterFile));
    case rfAll:
      return true;
  }
  // A filter setting without a case above matches nothing.
  return false;
}

// A record of its own for the copy of the message a route delivers.
void PrepareRouteCopy(TSMTPConnection& copy, TSMTPConnection& c, const std::string& target) {
  // The nesting depth comes along with the basics, so handing on a copy does not restart the
  // count.
  CopyMessageBasics(copy, c);
  CopyMessageVerdict(copy, c);
  // The copy starts on the same message file, not on a duplicate; the caller takes the name back
  // when the delivery is over.
  copy.FileName = c.FileName;
  copy.FileChangesDone = c.FileChangesDone;
  copy.SkipBypassLocalUntrusted = c.SkipBypassLocalUntrusted;
  // The copy is addressed to the route's target alone, not to the recipients of the original
  // message.
  SetMessageRecipients(copy, target, true, std::string(), false, false);
}

bool Forward(TSMTPConnection& copy, const std::string& list) {
  const TSMTPDeliveryEntries& e = SMTPDeliveryEntries();
  return e.HandleForwards && e.HandleForwards(copy, list, std::string(), false, false, true);
}

bool DeliverRouteCopy(TSMTPConnection& copy, const TUserSetting& route, const std::string& address,
                      const std::string& forwardList) {
  switch (route.Get(RouteFields::Activity)) {
    case sraForwardHost:
      // The host goes into the copy's record, which is all Forward passes on besides the list, so
      // both fields must be set before the call.
      copy.ForwardToHost = true;
      copy.DynamicHost = route.Get(RouteFields::ActivityValue);
      return Forward(copy, forwardList);
    case sraDeliverToThisDomain: {
      std::string mailbox, domain;
      SplitMailboxDomain(address, mailbox, domain, false);
      TUserSetting account;
      // The lookup fills account, so it must come before the test on it. An address without an
      // account, or a user disabled for receiving, is treated as an unknown local recipient.
      const bool delivered = GetAccountSetting(address, account) && AccountReceives(account)
                                 ? HandleLocalMail(copy, account, address, -1)
                                 : HandleLocalUnknown(copy, mailbox, domain);
      // Forwarding is tried even when the local delivery failed, and success needs both. An empty
      // list means there is nothing to forward and counts as success.
      const bool forwarded = forwardList.empty() || Forward(copy, forwardList);
      return delivered && forwarded;
    }
    case sraForwardAddress:
    case sraForwardDomain:
      // No address is passed here: the copy already holds the target as its recipient from
      // PrepareRouteCopy.
      return FinishAll(copy, false, false, std::string(), false, true, true);
    // A deleting route has an empty target, so HandleStaticRouteSteps returns before reaching this
    // case.
    case sraDelete:
      break;
  }
  return true;
}

bool HandleStaticRouteSteps(TSMTPConnection& c, const TUserSetting& Account, const std::string& Address) {
  // Header edits set for the current recipient are applied before the filter is tested, and so
  // also when the route then declines the message.
  std::string edits;
  if (GetRecipientAttribute(c, c.CurrentRecipient, aiHeader, edits) && !edits.empty())
    SMTPContentSecurity().ApplyEditHeaders(c, edits, true);
  if (!StaticRouteMatches(c, Account)) return false;

  // Copies are stored before the target is worked out, so a route that deletes the message still
  // leaves them.
  const std::string saveTo = Account.Get(RouteFields::SaveTo);
  if (!saveTo.empty()) {
    // A route record has no account type of its own: folder copies are
    // stored as the message store's own files.
    EmailCopy(c, c.FileName, SMTPContentSecurity().ExpandAccountVariables(c, Account, saveTo), atIMAP, false,
              std::string(), false);
  }
  const std::string target = ResolveStaticRouteTarget(c, Account, Address);
  // With no target there is nothing to hand on, and the message counts as delivered.
  if (target.empty()) return true;

  TSMTPConnection copy;
  PrepareRouteCopy(copy, c, target);
  const TStaticRouteActivity activity = Account.Get(RouteFields::Activity);
  // Only a route with ExternalDomain set or one that forwards to a host needs the original
  // recipient entry; for the others the list stays empty, which makes the local delivery skip its
  // forward.
  const std::string forwardList = Account.Get(RouteFields::ExternalDomain) || activity == sraForwardHost
                                      ? GetListItem(c.Recipient, c.CurrentRecipient)
                                      : std::string();
  bool delivered = false;
  try {
    delivered = DeliverRouteCopy(copy, Account, Address, forwardList);
  } catch (...) {
    // Whatever file name the copy ended with goes back to the original record before the copy is
    // cleared. The normal path below does the same, so keep the two in step.
    c.FileName = copy.FileName;
    ClearSMTPConnection(copy, true, false);
    throw;
  }
  c.FileName = copy.FileName;
  ClearSMTPConnection(copy, true, false);
  // The copy's delivery decides: a route whose hand-on failed has not
  // delivered the message.
  return delivered;
}

}  // namespace

TRecurseLevel::TRecurseLevel(TSMTPConnection& Connection) : FConnection(Connection) { ++FConnection.RecurseCount; }

TRecurseLevel::~TRecurseLevel() { --FConnection.RecurseCount; }

void CopyMessageBasics(TSMTPConnection& Copy, const TSMTPConnection& Connection) {
  // Without the depth, each copy would start at 0 and a loop through routes would never reach the
  // limit.
  Copy.RecurseCount = Connection.RecurseCount;
  Copy.From = Connection.From;
  Copy.DontBounce = Connection.DontBounce;
  Copy.Size = Connection.Size;
  // At most the first 31 characters of the id are kept; a shorter id is copied whole.
  Copy.MsgID = Connection.MsgID.substr(0, 31);
}

void CopyMessageVerdict(TSMTPConnection& Copy, TSMTPConnection& Connection) {
  // The verdict is asked of the original through its functions, not copied field by field, which
  // is why Connection is not const.
  Copy.IsSpam = IsMessageSpam(Connection);
  Copy.WhiteListed = IsMessageWhitelisted(Connection);
  // Only the low byte of the action is kept: 0x0102 would become 0x02.
  Copy.SpamAction = GetSpamAction(Connection) & 0xFF;
  Copy.SpamBypass = GetSpamBypass(Connection);
}

// Only the receive-disabled state of a user account gives false; other AccountDisabled values and
// all other kinds give true.
bool AccountReceives(const TUserSetting& Account) {
  return !(Account.Get(TUserSetting::Attribute) == aaUser &&
           Account.Get(UserFields::AccountDisabled) == usDisabledReceive);
}

bool HandleLocalMail(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Address,
                     int32_t RecipientIndex) {
  // The test comes before the level is raised: counts 0 to 31 go ahead, and a delivery that finds
  // 32 is refused.
  if (Connection.RecurseCount >= kMaxRecurseCount) {
    // A forwarding loop: nothing is delivered, and saying so keeps the loop
    // from going unnoticed. Failing instead would send the message round
    // the same loop on every retry.
    DeliveryLogLine(Connection, FormatAnsi(kDepthLimitLogFormat, {int32_t{kMaxRecurseCount}, Address}),
                    kDeliveryProblemLevel);
    return true;
  }
  return RunLogged(Connection, kHandleLocalMail,
                   [&] { return HandleLocalMailSteps(Connection, Account, Address, RecipientIndex); });
}

// This adds no level of its own. A route run at count 1 gives its copy a count of 1, and a
// HandleLocalMail on that copy raises it to 2, so chained routes still approach the limit.
bool HandleStaticRoute(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Address) {
  return RunLogged(Connection, kHandleStaticRoute,
                   [&] { return HandleStaticRouteSteps(Connection, Account, Address); });
}

std::string ResolveStaticRouteTarget(TSMTPConnection& Connection, const TUserSetting& Account,
                                     const std::string& Address) {
  // The result also steers the caller: an empty string ends the route as delivered, and any other
  // becomes the copy's only recipient.
  switch (Account.Get(RouteFields::Activity)) {
    case sraForwardAddress:
      return Account.Get(RouteFields::ActivityValue);
    case sraForwardDomain: {
      // The name the message was first sent to: the forwarding account's,
      // else the message's own "To: " header (not the envelope).
      const std::string source =
          !Connection.ForwardingSource.empty()
              ? Connection.ForwardingSource
              : DecodeHeaderText(GetHeaderValue(Connection.FileName, kToHeader, rhFirst, std::string(), std::string()),
                                 dhUTF8);
      return GetAddressLocalPart(source) + "@" + Account.Get(RouteFields::ActivityValue);
    }
    case sraDelete:
      return std::string();
    case sraForwardHost:
    case sraDeliverToThisDomain:
      // These two routes keep the address as it came in; the host or the local lookup is settled
      // later, in DeliverRouteCopy.
      break;
  }
  return Address;
}

}  // namespace gs
