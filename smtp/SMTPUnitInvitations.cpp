/*
 * Answers calendar invitations sent to resources and group chats by running a chain of groupware
 * commands, each of which needs the session text returned by the one before. The two handlers are
 * reached through the delivery table, filled by InitializeSMTPInvitations and cleared by
 * FinalizeSMTPInvitations. Both first parse the calendar part and compare its organizer with
 * VouchedSenderAddress, so a claimed ORGANIZER alone decides nothing. A resource request then goes
 * through a collision check that stores the event before it reads busy time, and the final answer
 * is processed after that. Little state is kept here: sessions and events live in the groupware,
 * and settings are read afresh for each message.
 */
#include "smtp/SMTPUnitInvitations.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/AccountUnitCalls.h"
#include "accounts/UserGroupsUnit.h"
#include "config/ServerLocalization.h"
#include "db/AccountRecords.h"
#include "mime/MimeUnit.h"
#include "net/ServiceCommand.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/ControlTools.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitEntries.h"
#include "smtp/SMTPUnitServices.h"
#include "smtp/SMTPUnitSettings.h"
#include "versit/VersitUnitCalendar.h"

namespace gs {

namespace {

// Pieces of the parameter text that goes with a ProcessvCalendar command. Those that start with
// "&" are appended as they stand, while kFullDecline and kDontUpdateMaster get their "&" where
// they are joined.
constexpr char kReplyAccepted[] = "REPLY=ACCEPTED";
constexpr char kReplyDeclined[] = "REPLY=DECLINED";
constexpr char kDeclineReason[] = "&DeclineReason=";
constexpr char kReasonUnavailable[] = "resource-unavailable";
constexpr char kReasonTransparent[] = "resource-transparent";
constexpr char kReasonCollision[] = "resource-collision";
constexpr char kFullDecline[] = "FullDecline";
constexpr char kDontUpdateMaster[] = "DontUpdateMaster";
constexpr char kReturnUID[] = "&ReturnUID=";
constexpr char kSendITIP[] = "SEND_ITIP";
constexpr char kDeclineCounter[] = "DECLINECOUNTER=%s&DeclineReason=%s";
constexpr char kOwnerEmail[] = "=&ownerEmail=";
constexpr char kMethodRequest[] = "REQUEST";
constexpr char kMethodPublish[] = "PUBLISH";
constexpr char kMethodCounter[] = "COUNTER";
constexpr char kAllGroups[] = "*";
constexpr char kFreeBusyFormat[] = "XML;FBUID";
constexpr char kFreeBusyPath[] = "/VCALENDAR/VFREEBUSY";
constexpr char kFreeBusyNode[] = "FREEBUSY";
constexpr char kServerUIDAttribute[] = "X-SERVER-UID";
constexpr char kFolderIdColumn[] = "fdr_id";
constexpr char kFolderTypeColumn[] = "fdrtype";
constexpr char kFolderDefaultColumn[] = "fdr_default";

// A reply of this length or less means the groupware has nothing to send.
constexpr size_t kNothingToSend = 4;
// GroupwareMode values.
constexpr uint8_t kGroupwareOff = 1;
// Resources accept bookings in this mode alone; in any other mode except off, HandleResource still
// runs but its requests are declined.
constexpr uint8_t kGroupwareSharing = 0;

void LogError(TSMTPConnection& Connection, const std::string& Text) {
  WriteLog(ltError, Connection.RemoteAddress, Text, 1, 0);
}

// The first text/calendar part of the message file; empty when there is none.
std::string CalendarPart(const TSMTPConnection& Connection) {
  std::string body;
  int32_t lines = 0;
  GetMessageBodyText(Connection.FileName, body, 0, lines, kCalendarMimeType, nullptr, false, false, false, nullptr,
                     false, false, nullptr, nullptr, false);
  return body;
}

// A calendar worth answering: with a METHOD and at least one component.
bool ReadInvitation(const std::string& Body, TvCalendar& Calendar) {
  if (Body.empty()) return false;
  Calendar.SetVersit(Body);
  // The null test lets both handlers dereference Object0() without testing it again.
  return !Calendar.Data.Method.empty() && Calendar.Object0() != nullptr;
}

// Addresses to be compared pass through here on both sides, so that display names or letter case
// cannot make equal addresses differ.
std::string BareLower(const std::string& Address) { return LowerCaseAscii(ExtractAddress(Address, true)); }

std::string FormatDate(TDateTime Value) { return DateTimeToVersit(Value, vkDateTime, tfUTC); }

// May the organizer book the resource: one the server vouches for, listed
// in the resource's organizer file or among its managers.
bool OrganizerAllowed(TSMTPConnection& Connection, const TUserSetting& Account, const TvCalendarObject& Item) {
  if (SMTPEngineSettings().GroupwareMode != kGroupwareSharing || Item.Organizer.empty()) return false;
  const std::string organizer = BareLower(Item.Organizer);
  // The empty test has to come first: VouchedSenderAddress returns an empty string when nobody is
  // vouched for, and an empty organizer would equal it.
  if (organizer.empty() || organizer != VouchedSenderAddress(Connection)) return false;
  ISMTPAccountServices& accounts = SMTPAccountServices();
  const std::string file =
      ConfinedConfigFilePath(Account.Get(ResourceFields::ResourceOrganizersFile));
  // Either source is enough. With no organizer file the managers list alone decides.
  return (!file.empty() && accounts.ExpandGroupMembers(file, organizer, true)) ||
         accounts.IsInMemberList(Account.Get(ResourceFields::ResourceManagers), organizer);
}

// The reply parameters for a request or publication.
std::string RequestParameters(const TResourceRequest& Request, const TUserSetting& Account, bool Allowed) {
  // Works as a chain in which the first obstacle sets the reason and clears Allowed, which skips
  // the later checks. A request refused for its organizer therefore carries no reason and never
  // reaches the collision check. An unavailable resource gives
  // "REPLY=DECLINED&DeclineReason=resource-unavailable&FullDecline=1".
  std::string reason;
  if (Allowed && Account.Get(ResourceFields::ResourceUnavailable)) {
    Allowed = false;
    reason = kDeclineReason + std::string(kReasonUnavailable);
  }
  if (Allowed && Request.Item->Transp == vtTRANSPARENT) {
    Allowed = false;
    reason = kDeclineReason + std::string(kReasonTransparent);
  }
  bool accept = false;
  if (Allowed) {
    std::string conflict;
    // The collision check stands first in the expression because it also stores the event.
    // Swapping the operands would skip that step for resources that allow conflicts.
    accept = !FindResourceCollision(Request, conflict) || Account.Get(ResourceFields::ResourceAllowConflicts);
    // The conflict period travels inside the reason, after an encoded ";", so its own separators
    // cannot break up the parameter text.
    if (!accept) reason = kDeclineReason + std::string(kReasonCollision) + URLEncode(";" + conflict);
  }
  if (accept) return kReplyAccepted;
  return kReplyDeclined + reason + "&" + kFullDecline + "=" + std::to_string(1);
}

// The periods of the request's stored event against all other busy time:
// the first pair in list order (outer i, inner j) that overlaps with the
// event on either side gives the other period. Only the event's own periods
// can be part of such a pair, so the inner loop looks at them alone unless
// the outer period is one of them.
bool FirstCollision(const std::vector<TBusyPeriod>& Periods, const std::string& NewUID, std::string& Conflict) {
  // Indexes of the event's own periods, in list order. With 3 own periods among 1000, the outer
  // loop compares each of the 997 others with 3 candidates instead of 1000.
  std::vector<size_t> own;
  for (size_t k = 0; k < Periods.size(); ++k)
    if (Periods[k].UID == NewUID) own.push_back(k);
  // If the groupware lists no busy time for the event itself, there is nothing to compare and the
  // request counts as free.
  if (own.empty()) return false;
  auto overlap = [](const TBusyPeriod& a, const TBusyPeriod& b) {
    // Periods are half-open: 10:00-11:00 and 11:00-12:00 do not overlap, because 11:00 < 11:00
    // fails. 10:00-11:00 and 10:30-12:00 do, because 10:30 lies within the first.
    return (b.Start >= a.Start && b.Start < a.End) || (a.Start >= b.Start && a.Start < b.End);
  };
  for (size_t i = 0; i < Periods.size(); ++i) {
    const bool outerOwn = Periods[i].UID == NewUID;
    const size_t count = outerOwn ? Periods.size() : own.size();
    for (size_t k = 0; k < count; ++k) {
      const size_t j = outerOwn ? k : own[k];
      if (j == i || !overlap(Periods[i], Periods[j])) continue;
      // Whichever side belongs to the request, the period reported is the one on the other side.
      const TBusyPeriod& other = Periods[j].UID == NewUID ? Periods[i] : Periods[j];
      Conflict = FormatDate(other.Start) + "/" + FormatDate(other.End);
      return true;
    }
  }
  return false;
}

// The server's text in its language; the English one when no language file
// of the server has it.
std::string GroupchatDeclineReason() {
  // The empty default makes a missing text recognisable, so that the next line can put the English
  // one in its place.
  const std::string text = TServerLocalization::GetString(kGroupchatDeclineReasonKey, std::string());
  return text.empty() ? std::string(kGroupchatDeclineReasonDefault) : text;
}

// This function and GroupchatEntry are what the delivery table points to. FinalizeSMTPInvitations
// compares against their addresses to recognise its own entries.
bool ResourceEntry(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Address) {
  return HandleResource(Connection, Account, Address);
}

bool GroupchatEntry(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Address,
                    bool& Handled) {
  return HandleGroupchatMessage(Connection, Account, Address, Handled);
}

}  // namespace

// An empty result can mean either an empty answer or no answer; only Reached tells them apart.
// HandleResource needs the difference to log an unreachable groupware but not a refused login.
std::string SMTPGroupwareCommand(const char* Name, const std::string& A1, const std::string& A2,
                                 const std::string& A3, const std::string& A4, bool* Reached) {
  std::string reply;
  bool pipeError = true;
  const bool answered = CallGroupWareCommand(reply, Name, A1, A2, A3, A4, std::string(),
                                             SMTPEngineSettings().GroupwareTimeout, &pipeError);
  if (Reached) *Reached = answered;
  return answered ? reply : std::string();
}

std::string SMTPGroupwareAdministratorLogin(bool* Reached) {
  const TSMTPEngineSettings settings = SMTPEngineSettings();
  TGroupwareLogin login;
  login.User = MailServer().Get(TMailServer::GroupwareAdminUser);
  login.ServiceToken = settings.GroupwareServiceToken;
  login.SecretsFile = settings.GroupwareSecretsFile;
  login.Timeout = settings.GroupwareTimeout;
  return GroupwareAdministratorLogin(login, Reached);
}


// ---- the neighbours' built-in answers -----------------------------------------------------

bool ISMTPAccountServices::IsInMemberList(const std::string& List, const std::string& Address) {
  // The argument order changes here: this interface takes the list first, the account call takes
  // the address first.
  return AccountCalls().IsAddressInList(Address, List);
}

bool ISMTPAccountServices::ExpandGroupMembers(const std::string& Source, const std::string& Address,
                                              bool SourceIsFile) {
  TGroupExpansion x;
  x.Group = Source;
  x.IsFile = SourceIsFile;
  x.SearchFor = BareLower(Address);
  // Without a group or an address to look for, the answer is "not a member" and no expansion is
  // started.
  if (x.Group.empty() || x.SearchFor.empty()) return false;
  x.UseVisited = true;
  x.UsersOnly = true;
  // The gs:: qualifier is needed because the member function of the same name hides the free one.
  return gs::ExpandGroupMembers(x);
}

// By default no envelope sender counts as verified, so VouchedSenderAddress then accepts
// authenticated senders only.
bool ISMTPContentSecurity::IsSenderVerified(TSMTPConnection&) { return false; }

// The header line's columns by name; rows follow, one a line.
std::string ISMTPGroupware::FindDefaultFolderID(const std::string& FolderList, const std::string& FolderType) {
  std::string rows = FolderList;
  THeaderIndexList index;
  if (!ParseResultHeader(rows, index, false)) return std::string();
  TAnsiStringArray lines;
  SplitToArray(rows, '\n', lines, true);
  for (const std::string& row : lines) {
    if (row.empty()) continue;
    // Both columns must match: for type "E", a row with fdr_default "0" is passed over and the
    // first one with "1" gives its fdr_id.
    if (GetResultField(row, kFolderTypeColumn, index) == FolderType &&
        GetResultField(row, kFolderDefaultColumn, index) == "1")
      return GetResultField(row, kFolderIdColumn, index);
  }
  return std::string();
}

// ---- invitations ----------------------------------------------------------------------------

std::string VouchedSenderAddress(TSMTPConnection& Connection) {
  // Authentication takes precedence over the envelope: a logged-in user who writes another address
  // in From is still vouched for only as the account. Without a local address, the content
  // security check decides.
  if (Connection.Auth && !Connection.LocalUserEmail.empty()) return BareLower(Connection.LocalUserEmail);
  if (SMTPContentSecurity().IsSenderVerified(Connection)) return BareLower(Connection.From);
  return std::string();
}

bool HandleResource(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Address) {
  if (SMTPEngineSettings().GroupwareMode == kGroupwareOff) return false;
  const std::string body = CalendarPart(Connection);
  TvCalendar calendar;
  if (!ReadInvitation(body, calendar)) return false;
  TvCalendarObject& item = *calendar.Object0();
  // A refused organizer does not end the work here: a request still goes on to the groupware,
  // which then sends a decline.
  const bool allowed = OrganizerAllowed(Connection, Account, item);

  bool reached = false;
  const std::string session = SMTPGroupwareAdministratorLogin(&reached);
  if (session.empty()) {
    // The request stays unanswered; a retry would deliver the message to
    // every other recipient again, so the delivery counts as done and only
    // this line tells.
    if (!reached) LogError(Connection, kResourceGroupwareUnreachable + ExtractAddress(Address, true));
    return false;
  }
  bool result = false;
  // The resource's groupware user is built from the account's alias and the domain of the
  // recipient address, not from the address's local part, which may differ.
  const std::string resource = CutAtSemicolon(Account.Get(TUserSetting::Alias)) + "@" + GetAddressDomain(Address);
  // Refused, the session would book in the administrator's name.
  if (!GroupwareSubstituteAccepted(SMTPGroupwareCommand(kGroupwareSubstituteCommand, session, resource))) {
    SMTPGroupwareCommand(kGroupwareLogoutCommand, session);
    return false;
  }
  const std::string groupSession = SMTPGroupwareCommand(kGroupwareOpenGroupCommand, session, kAllGroups);
  const std::string folders = SMTPGroupwareCommand(kGroupwareFolderListCommand, groupSession);
  const std::string folderId = SMTPGroupware().FindDefaultFolderID(folders, kEventsFolderType);
  // A failed step above leaves an empty text that leads to no folder id. Booking is then skipped,
  // but the logout below still runs.
  if (!folderId.empty()) {
    TResourceRequest request;
    request.FolderSession = SMTPGroupwareCommand(kGroupwareOpenFolderCommand, groupSession, folderId);
    request.Calendar = body;
    request.Item = &item;
    const std::string& method = calendar.Data.Method;
    const bool request_ = method == kMethodRequest || method == kMethodPublish;
    // Has to run before the alarms are cleared and the calendar is processed below, since for an
    // allowed request it may already store the event as accepted. A later decline then goes out
    // for that stored event.
    const std::string parameters = request_ ? RequestParameters(request, Account, allowed) : std::string();
    // The organizer's reminders are not meant for the resource. Item refers into calendar, so
    // GetVersit below writes the text without them.
    item.Alarms.clear();
    // Anything but a request changes a booking that exists (a CANCEL frees
    // it): only from an organizer the server vouches for.
    const std::string organizer = BareLower(item.Organizer);
    const bool vouched = request_ || (!organizer.empty() && organizer == VouchedSenderAddress(Connection));
    // An accepted request is sent with "REPLY=ACCEPTED&DontUpdateMaster=1", a CANCEL with just
    // "&DontUpdateMaster=1". When the sender is not vouched for, reply stays empty and nothing is
    // changed or mailed.
    const std::string reply =
        vouched ? SMTPGroupwareCommand(kGroupwareProcessCommand, request.FolderSession, std::string(), calendar.GetVersit(true),
                            parameters + "&" + kDontUpdateMaster + "=1")
                : std::string();
    if (reply.size() > kNothingToSend) {
      const std::string toManagers = Account.Get(ResourceFields::ResourceNotificationToManager)
                                         ? "=" + Account.Get(ResourceFields::ResourceManagers)
                                         : std::string();
      // The first command only returns the reply calendar; this second one hands it back to be
      // mailed. With manager notification on, the parameter becomes "SEND_ITIP=" and the managers
      // list.
      SMTPGroupwareCommand(kGroupwareProcessCommand, request.FolderSession, std::string(), reply, kSendITIP + toManagers);
      result = true;
    }
  }
  SMTPGroupwareCommand(kGroupwareLogoutCommand, session);
  return result;
}

bool FindResourceCollision(const TResourceRequest& Request, std::string& Conflict) {
  Conflict.clear();
  // Drops the time of day: a start of 45000.75 gives day 45000, and the range asked for runs from
  // that day to 45365, both as Julian day numbers.
  const TDateTime day = std::floor(std::fabs(Request.Item->DTStart));
  // Must come before the free/busy query: the event's periods appear there only once it is stored,
  // and the returned UID is what tells them from other bookings.
  const std::string newUID =
      SMTPGroupwareCommand(kGroupwareProcessCommand, Request.FolderSession, std::string(), Request.Calendar,
                kReplyAccepted + std::string(kReturnUID) + std::to_string(1) + "&" + kDontUpdateMaster + "=1");
  const std::string days = std::to_string(DateToJulianDay(day)) + "-" + std::to_string(DateToJulianDay(day + 365));
  const std::string freeBusy =
      SMTPGroupwareCommand(kGroupwareFreeBusyCommand, Request.FolderSession, days, std::string(), kFreeBusyFormat);
  // No free/busy answer counts as no collision, so the request is then accepted.
  if (freeBusy.empty()) return false;
  std::vector<TBusyPeriod> periods;
  ParseFreeBusyPeriods(freeBusy, periods);
  return FirstCollision(periods, newUID, Conflict);
}

void ParseFreeBusyPeriods(const std::string& FreeBusy, std::vector<TBusyPeriod>& Periods) {
  Periods.clear();
  TXMLObject xml;
  if (!xml.ParseXML(FreeBusy)) return;
  TXMLObject* node = nullptr;
  xml.XPath(kFreeBusyPath, xetXML, &node);
  if (!node) return;
  for (const TXMLObject* child : node->ChildArray(kFreeBusyNode)) {
    // Periods beyond the limit are ignored, which bounds the memory and the pairwise comparison
    // for a very long answer.
    if (Periods.size() >= kMaxBusyPeriods) break;
    const std::string value = child->Value();
    const size_t slash = value.find('/');
    TBusyPeriod& period = Periods.emplace_back();
    period.Start = VersitToDateTime(value.substr(0, slash), vkDateTime);
    // Without a "/" the whole value is the start and End stays 0. Such a period collides only when
    // its start falls within another one.
    if (slash != std::string::npos) period.End = VersitToDateTime(value.substr(slash + 1), vkDateTime);
    period.UID = child->Attribute(kServerUIDAttribute);
  }
}

// The result and Handled are separate answers: True with Handled False means normal delivery, True
// with Handled True means the message was dealt with here, and False comes with Handled True when
// the session could not be opened.
bool HandleGroupchatMessage(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Address,
                            bool& Handled) {
  Handled = false;
  if (SMTPEngineSettings().GroupwareMode == kGroupwareOff) return true;
  const std::string body = CalendarPart(Connection);
  TvCalendar calendar;
  if (!ReadInvitation(body, calendar)) return true;
  // Only what concerns the group's own invitations: organized by the group.
  // An invitation counts when the server vouches for its sender as the
  // group; a proposal of another time when it vouches for the proposer, to
  // whom the decline goes.
  const std::string organizer = BareLower(calendar.Object0()->Organizer);
  if (organizer.empty() || organizer != BareLower(Address)) return true;
  const bool counter = calendar.Data.Method == kMethodCounter;
  const std::string vouched = VouchedSenderAddress(Connection);
  // For an invitation the vouched sender must be the group itself. For a COUNTER the group is the
  // organizer but someone else writes, so the envelope sender is compared instead.
  if (vouched.empty() || vouched != (counter ? BareLower(Connection.From) : organizer)) return true;

  Handled = true;
  const std::string group = SMTPAccountServices().AccountPrimaryAddress(Account);
  std::string session, groupSession;
  if (!SMTPGroupware().OpenGroupwareSession(group, session, groupSession)) {
    LogError(Connection, kGroupchatError + group);
    return false;
  }
  if (counter) {
    const std::string from = URLEncode(ExtractAddress(Connection.From, true));
    const std::string why = URLEncode(GroupchatDeclineReason());
    std::string parameters = kDeclineCounter;
    const size_t first = parameters.find("%s");
    parameters.replace(first, 2, from);
    // The search resumes behind the inserted address so that a "%s" within it is not taken for the
    // placeholder. The first one is at 15, so a 10-character address moves the start to 25.
    parameters.replace(parameters.find("%s", first + from.size()), 2, why);
    const std::string reply = SMTPGroupwareCommand(kGroupwareProcessCommand, groupSession, std::string(), body, parameters);
    if (reply.size() > kNothingToSend)
      SMTPGroupwareCommand(kGroupwareProcessCommand, groupSession, std::string(), reply, kSendITIP + std::string("=") + from);
  } else {
    // The calendar is passed on as received, with the group's address as ownerEmail; no reply is
    // read, unlike for a counter-proposal.
    SMTPGroupwareCommand(kGroupwareProcessCommand, groupSession, std::string(), body,
              kOwnerEmail + URLEncode(ExtractAddress(Address, true)));
  }
  return true;
}

void InitializeSMTPInvitations() {
  // Takes the current table, changes two entries and writes it back, so that entries set by other
  // units survive.
  TSMTPDeliveryEntries entries = SMTPDeliveryEntries();
  entries.HandleResource = ResourceEntry;
  entries.HandleGroupchatMessage = GroupchatEntry;
  SetSMTPDeliveryEntries(entries);
}

void FinalizeSMTPInvitations() {
  TSMTPDeliveryEntries entries = SMTPDeliveryEntries();
  // Cleared only if it still points here; a handler installed later by someone else stays in
  // place.
  if (entries.HandleResource == ResourceEntry) entries.HandleResource = nullptr;
  if (entries.HandleGroupchatMessage == GroupchatEntry) entries.HandleGroupchatMessage = nullptr;
  SetSMTPDeliveryEntries(entries);
}

}  // namespace gs
