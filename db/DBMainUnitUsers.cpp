/*
 * Turns one account record into a row of the Users table and back. Each account kind has a column
 * table that pairs a column name with a read and a write function; DBReadUserRow walks that table
 * to fill a TUserSetting, and UserStatement walks the same table to build the INSERT or UPDATE.
 * DBSaveUser takes the shared query and a save lock, then DBSaveUserOn picks an id, writes the row
 * and its aliases in one transaction, and retries an insert that lost a race. Aliases live either
 * in their own table or inside the row, as AliasesTableAvailable decides.
 */
#include "db/DBMainUnitUsers.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "db/AccountsDBHooks.h"
#include "db/DBMainUnit.h"
#include "db/DBMainUnitRows.h"
#include "runtime/CommandUnit.h"

namespace gs {

namespace {

using namespace dbrows;

// Last answer of the probe in AliasesTableAvailable. False means aliases are kept in U_Alias of
// the Users row, wrapped in semicolons; true means they also get rows in the Aliases table.
std::atomic<bool> gAliasesTableFound{false};
// Held for the whole probe, including the test of the recheck flag, so the flag and the stored
// answer change together as seen by other callers.
std::mutex gAliasesCheckLock;

// ---- column forms ------------------------------------------------------------------

template <typename F>
TColumnValue WriteLowerText(const TUserSetting& s, bool) {
  // Only the row gets the lower-case form; the record itself is const here and keeps its spelling.
  return TColumnValue::Text(LowerCaseAscii(s.Get(F{})));
}
// Bit 0 a flag, the value shifted right by one a mode (U_ETRN).
template <typename Flag, typename Mode>
void ReadFlagMode(TRowReader& row, const char* column, TUserSetting& s) {
  // Example: the text 5 is binary 101, so the flag becomes 1 and the mode 2. The mode is kept in
  // one byte, so just the eight bits above the flag survive.
  const uint32_t v = static_cast<uint32_t>(row.TextInt(column));
  s.Data()[Flag::kOffset] = v & 1;
  s.Data()[Mode::kOffset] = static_cast<uint8_t>(v >> 1);
}
// Inverse of ReadFlagMode: flag 1 and mode 2 give 1 + 2 * 2 = 5, stored as text. A flag byte other
// than exactly 1 counts as 0, so it cannot spill into the mode bits.
template <typename Flag, typename Mode>
TColumnValue WriteFlagMode(const TUserSetting& s, bool) {
  return TColumnValue::Text(std::to_string((s.Data()[Flag::kOffset] == 1 ? 1u : 0u) + 2u * s.Data()[Mode::kOffset]));
}

using TUserColumn = TRecordColumn<TUserSetting>;
// For a column whose form reads and writes one field symmetrically. The last argument marks the
// columns that DBReadUserRow reads even for a short read.
#define GS_COL(Name, Form, Field, InShort) GS_RECORD_COLUMN(TUserSetting, Name, Form, Field, InShort)
// For a column that needs its own pair of functions. A template with two arguments must be passed
// in parentheses, since the preprocessor would otherwise split it at the comma.
#define GS_COL_RW(Name, Read, Write, InShort) \
  TUserColumn { Name, Read, Write, InShort }

// ---- aaUser: the composed columns ----------------------------------------------------

void ReadUserNull(TRowReader& row, const char* column, TUserSetting& s) {
  // Three flags share the number. Example: 6 is binary 110, so NULL_ is off while XEnvelopeTo and
  // SpamAdmin are on; higher bits are dropped.
  const uint32_t v = static_cast<uint32_t>(row.TextInt(column));
  s.Set(UserFields::NULL_, (v & 1) != 0);
  s.Set(UserFields::XEnvelopeTo, (v & 2) != 0);
  s.Set(UserFields::SpamAdmin, (v & 4) != 0);
}
// Packs the flags with the same weights ReadUserNull tests: 0 + 2 + 4 = 6 for the last two set.
// The second and third bytes are multiplied as they stand, so each must hold 0 or 1 for the bits
// to stay apart.
TColumnValue WriteUserNull(const TUserSetting& s, bool) {
  const uint8_t* d = s.Data();
  const uint32_t v = (d[decltype(UserFields::NULL_)::kOffset] == 1 ? 1u : 0u) +
                     2u * d[decltype(UserFields::XEnvelopeTo)::kOffset] +
                     4u * d[decltype(UserFields::SpamAdmin)::kOffset];
  return TColumnValue::Text(std::to_string(v));
}

// A row whose stored password cannot be deciphered is not read: its cipher
// text must never stand in for the password.
void ReadUserPassword(TRowReader& row, const char* column, TUserSetting& s) {
  std::string password = row.Text(column);
  // The hook works on the string in place; false deciphers, true enciphers. The exception ends up
  // in DBReadUserRow, which logs it and reports the whole row as unread. Short reads do not come
  // here, since this column is not marked for them.
  if (!AccountsDBHooks().CryptAccountPassword(password, false)) throw Exception(kPasswordUndecipherable);
  s.Set(UserFields::Password, password);
}
// A password the stored form cannot hold whole is refused, never cut.
TColumnValue WriteUserPassword(const TUserSetting& s, bool) {
  // The record keeps the plain password; the row gets the stored form.
  std::string password = s.Get(UserFields::Password);
  // Raised while UserStatement is being built, before any statement writes the row. DBSaveUserOn
  // catches it, rolls back and returns false.
  if (!AccountsDBHooks().CryptAccountPassword(password, true)) throw Exception(kPasswordNotStorable);
  TColumnValue value = TColumnValue::Text(password);
  value.Secret = true;
  return value;
}

// Shared by ReadForceFrom and WriteForceFrom; both must agree on it, because the position between
// separators is all that tells the four fields apart.
constexpr char kFromFieldSeparator = '|';

// U_ForceFromAddress carries four fields in fixed order. Example: "a@x|b@x|3|1" gives ReplyFrom
// "a@x", AlternateEmail "b@x", UserFlags 3 and CopiesFlags 1.
void ReadForceFrom(TRowReader& row, const char* column, TUserSetting& s) {
  const std::string text = row.Text(column);
  std::vector<std::string> parts;
  size_t from = 0;
  // The part is stored before the end test, so even an empty text yields one part and parts[0]
  // exists. A trailing separator yields a last empty part, since a substring starting exactly at
  // the end is valid.
  for (;;) {
    const size_t bar = text.find(kFromFieldSeparator, from);
    parts.push_back(Trim(std::string_view(text).substr(from, bar == std::string::npos ? bar : bar - from)));
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  // Fewer than four parts are accepted; the fields left over keep the values that Clear() gave
  // them at the start of DBReadUserRow. Parts beyond the fourth are ignored.
  s.Set(UserFields::ReplyFrom, parts[0]);
  if (parts.size() > 1) s.Set(UserFields::AlternateEmail, parts[1]);
  if (parts.size() > 2) s.Set(UserFields::UserFlags, static_cast<uint16_t>(TextToInt(parts[2])));
  if (parts.size() > 3) s.Set(UserFields::CopiesFlags, static_cast<uint8_t>(TextToInt(parts[3])));
}
// Writes all four parts even when they are empty or zero, so a later part never moves into the
// place of an earlier one: with nothing set but UserFlags 3 the text is "||3|0".
TColumnValue WriteForceFrom(const TUserSetting& s, bool) {
  const std::string sep(1, kFromFieldSeparator);
  return TColumnValue::Text(s.Get(UserFields::ReplyFrom) + sep + s.Get(UserFields::AlternateEmail) + sep +
                            std::to_string(s.Get(UserFields::UserFlags)) + sep +
                            std::to_string(s.Get(UserFields::CopiesFlags)));
}

// The last argument of UserNumberLimit chooses the direction: true stores the given number in the
// record, false returns the one held there.
void ReadNumberLimit(TRowReader& row, const char* column, TUserSetting& s) {
  UserNumberLimit(s, row.Int(column), true);
}
TColumnValue WriteNumberLimit(const TUserSetting& s, bool) {
  // UserNumberLimit takes a record it may change, in both directions, so the const record is
  // copied to ask for the value.
  TUserSetting copy = s;
  return TColumnValue::Number(UserNumberLimit(copy, 0, false));
}

// One character stands for the status. An empty column becomes the NUL character, and text after
// the first character is ignored.
void ReadABQStatus(TRowReader& row, const char* column, TUserSetting& s) {
  const std::string text = row.Text(column);
  s.Set(TUserSetting::ABQstatus, text.empty() ? '\0' : text[0]);
}
TColumnValue WriteABQStatus(const TUserSetting& s, bool) {
  const char c = s.Get(TUserSetting::ABQstatus);
  // NUL goes back to an empty text rather than to a string holding a NUL byte, which mirrors the
  // empty case in ReadABQStatus.
  return TColumnValue::Text(c == '\0' ? std::string() : std::string(1, c));
}

// In statement order; read order is the same but for the few the reader takes
// first (U_DomainAdmin and U_Admin, which short reads need too).
const TUserColumn kUserColumns[] = {
    GS_COL_RW("U_Mailbox", (ReadText<TUserSetting, decltype(UserFields::MailBox)>), WriteLowerText<decltype(UserFields::MailBox)>, false),
    GS_COL("U_AccountDisabled", Int, UserFields::AccountDisabled, false),
    GS_COL("U_AccountValid", Bool, UserFields::AccountValid, false),
    GS_COL("U_AccountValidTill", Date, UserFields::AccountValidTill, false),
    GS_COL("U_ValidityReport", Bool, UserFields::ValidityReport, false),
    GS_COL("U_ValidityReportDays", Int, UserFields::ValidityReportDays_InactiveFor, false),
    GS_COL("U_AuthMode", Int, UserFields::AuthMode, false),
    GS_COL("U_AccountType", Int, UserFields::AccountType, false),
    GS_COL("U_IMAPMailbox", Text, UserFields::IMAPMailbox, false),
    GS_COL("U_DontShowMessagesSize", Int, UserFields::MaxMessageSize, false),
    GS_COL("U_DeleteExpire", Bool, UserFields::DeleteExpire, false),
    GS_COL_RW("U_NULL", ReadUserNull, WriteUserNull, false),
    GS_COL_RW("U_ETRN", (ReadFlagMode<decltype(UserFields::ETRN), decltype(UserFields::SpamFolder)>),
              (WriteFlagMode<decltype(UserFields::ETRN), decltype(UserFields::SpamFolder)>), false),
    GS_COL_RW("U_Password", ReadUserPassword, WriteUserPassword, false),
    GS_COL("U_AuthModeValue", Text, UserFields::AuthModeValue, false),
    GS_COL("U_IASCustom", Int, UserFields::ReportMode, false),
    GS_COL("U_DomainAdmin", TextInt, UserFields::DomainAdminType, true),
    GS_COL("U_MailboxPath", Text, UserFields::MailBoxPath, false),
    GS_COL("U_Admin", Bool, UserFields::Admin, true),
    GS_COL("U_MaxBox", Bool, UserFields::MaxBox, false),
    GS_COL("U_MaxBoxSize", Int, UserFields::MaxBoxSize, false),
    GS_COL("U_RespondOnlyIfToMe", Bool, UserFields::RespondOnlyIfToMe, false),
    GS_COL("U_Respond", Int, UserFields::Respond, false),
    GS_COL("U_ServicesAccess", Int, UserFields::ServicesAccess, false),
    GS_COL("U_UseRemoteAddress", Bool, UserFields::UseRemoteAddress, false),
    GS_COL("U_ForwardTo", Text, UserFields::ForwardTo, false),
    GS_COL("U_RespondWith", Text, UserFields::RespondWithValidity, false),
    GS_COL("U_MailIn", Text, UserFields::MailIn, false),
    GS_COL("U_MailOut", Text, UserFields::MailOut, false),
    GS_COL("U_ValidReport", Text, UserFields::ValidReport, false),
    GS_COL("U_DeleteOlder", Bool, UserFields::DeleteOlder, false),
    GS_COL("U_DeleteOlderDays", Int, UserFields::DeleteOlderDays, false),
    GS_COL("U_ForwardOlder", Bool, UserFields::ForwardOlder, false),
    GS_COL("U_ForwardOlderDays", Int, UserFields::ForwardOlderDays, false),
    GS_COL_RW("U_ForceFromAddress", ReadForceFrom, WriteForceFrom, false),
    GS_COL("U_ForwardOlderTo", Text, UserFields::ForwardOlderTo, false),
    GS_COL("U_RemoteAddress", Text, UserFields::RemoteAddress, false),
    GS_COL("U_NoMailList", Int, UserFields::ExcludeFlags, false),
    GS_COL_RW("U_NumberSendLimit", ReadNumberLimit, WriteNumberLimit, false),
    GS_COL("U_MegabyteSendLimit", Int, UserFields::MBLimit, false),
    GS_COL("U_InboxCountLimit", Int, UserFields::InboxCountLimit, false),
    GS_COL_RW("U_ABQStatus", ReadABQStatus, WriteABQStatus, false),
    GS_COL_RW("U_AnyPassword", (ReadBool<TUserSetting, decltype(UserFields::DummyA)>), NotWritten<TUserSetting>, false),
};

// ---- mailing lists, list servers and groups ------------------------------------------

void ReadServerModerated(TRowReader& row, const char* column, TUserSetting& s) {
  // Any nonzero number, negative ones included, turns the flag on.
  s.Set(ListFields::ServerModerated, row.Int(column) != 0);
}
TColumnValue WriteServerModerated(const TUserSetting& s, bool) {
  return TColumnValue::Number(s.Data()[decltype(ListFields::ServerModerated)::kOffset]);
}

// Four flags in one number, lowest bit first. Example: 10 is binary 1010, so RemoveDeadAddresses
// and CheckMailbox are on and the other two are off.
void ReadListBits(TRowReader& row, const char* column, TUserSetting& s) {
  const uint32_t v = static_cast<uint32_t>(row.Int(column));
  s.Set(ListFields::SeparateTo, (v & 1) != 0);
  s.Set(ListFields::RemoveDeadAddresses, (v & 2) != 0);
  s.Set(ListFields::EditSentDate, (v & 4) != 0);
  s.Set(ListFields::CheckMailbox, (v & 8) != 0);
}
// The weights 1, 2, 4 and 8 must match the masks in ReadListBits; RemoveDeadAddresses and
// CheckMailbox together give 2 + 8 = 10.
TColumnValue WriteListBits(const TUserSetting& s, bool) {
  return TColumnValue::Number(s.Get(ListFields::SeparateTo) + 2u * s.Get(ListFields::RemoveDeadAddresses) +
                              4u * s.Get(ListFields::EditSentDate) + 8u * s.Get(ListFields::CheckMailbox));
}

void ReadPersonalized(TRowReader& row, const char* column, TUserSetting& s) {
  // Low byte is Personalized, the upper 24 bits are MaxMembers. Example: 2561 = 10 * 256 + 1 gives
  // Personalized 1 and MaxMembers 10. The shift is done unsigned, so a number stored as negative
  // still yields a MaxMembers from 0 to 16777215.
  const uint32_t v = static_cast<uint32_t>(row.Int(column));
  s.Set(ListFields::Personalized, static_cast<uint8_t>(v & 0xFF));
  s.Set(ListFields::MaxMembers, static_cast<int32_t>(v >> 8));
}
TColumnValue WritePersonalized(const TUserSetting& s, bool) {
  // Computed unsigned, so a large MaxMembers wraps into the sign bit instead of overflowing a
  // signed integer. Values from 0 to 16777215 survive the round trip; bits above that range do not
  // fit beside the low byte.
  return TColumnValue::Number(static_cast<int32_t>(s.Get(ListFields::Personalized) +
                                                    256u * static_cast<uint32_t>(s.Get(ListFields::MaxMembers))));
}

void ReadGroupwareFlags(TRowReader& row, const char* column, TUserSetting& s) {
  // Low byte is the flag set, the next byte the default rights as a character. Example: 16643 = 65
  // * 256 + 3 gives flags 3 and rights 'A'. The two upper bytes are ignored.
  const uint32_t v = static_cast<uint32_t>(row.Int(column));
  s.Set(ListFields::GroupwareFlags, static_cast<uint8_t>(v & 0xFF));
  s.Set(ListFields::GroupwareRightsDefault, static_cast<char>((v >> 8) & 0xFF));
}
TColumnValue WriteGroupwareFlags(const TUserSetting& s, bool) {
  return TColumnValue::Number(s.Get(ListFields::GroupwareFlags) +
                              256u * static_cast<uint8_t>(s.Get(ListFields::GroupwareRightsDefault)));
}

// Used for three kinds: mailing lists, list servers and groups. The column names are those of the
// Users table and say little about the content, which depends on the kind: U_Mailbox holds
// MailingListFile here but MailBox for a user. U_AllowRemote is the one column that short reads
// need too.
const TUserColumn kListColumns[] = {
    GS_COL("U_Mailbox", Text, ListFields::MailingListFile, false),
    GS_COL("U_AccountDisabled", Bool, ListFields::CopyToOwner, false),
    GS_COL("U_AccountValid", Int, ListFields::DigestConfirmed, false),
    GS_COL("U_AllowRemote", Bool, ListFields::ListServer, true),
    GS_COL("U_ValidityReport", Bool, ListFields::SendToSender, false),
    GS_COL("U_ValidityReportDays", Int, ListFields::MaxListSize, false),
    GS_COL("U_AuthMode", Int, ListFields::SendAllLists, false),
    GS_COL("U_AccountType", Bool, ListFields::Moderated, false),
    GS_COL_RW("U_DontShowMessagesSize", ReadServerModerated, WriteServerModerated, false),
    GS_COL("U_AnyPassword", Bool, ListFields::DenyEXPNList, false),
    GS_COL_RW("U_ETRN", (ReadFlagMode<decltype(ListFields::MaxList), decltype(ListFields::GSpamFolder)>),
              (WriteFlagMode<decltype(ListFields::MaxList), decltype(ListFields::GSpamFolder)>), false),
    GS_COL("U_DeleteExpire", Int, ListFields::SetValue, false),
    GS_COL("U_NULL", Bool, ListFields::MembersOnly, false),
    GS_COL("U_Password", Text, ListFields::ModeratedPassword, false),
    GS_COL("U_IASCustom", Int, ListFields::ListNotify, false),
    GS_COL("U_DomainAdmin", Int, ListFields::SetSender, false),
    GS_COL("U_Admin", Int, ListFields::ValueMode, false),
    GS_COL("U_MaxBox", Bool, ListFields::JoinR, false),
    GS_COL("U_MaxBoxSize", Int, ListFields::ListBatch, false),
    GS_COL("U_RespondOnlyIfToMe", Bool, ListFields::LeaveR, false),
    GS_COL("U_Respond", Bool, ListFields::ListsR, false),
    GS_COL("U_ServicesAccess", Bool, ListFields::WhichR, false),
    GS_COL("U_UseRemoteAddress", Bool, ListFields::ReviewR, false),
    GS_COL("U_ForwardTo", Text, ListFields::HeaderValue, false),
    GS_COL("U_RespondWith", Text, ListFields::HelpFile, false),
    GS_COL("U_MailIn", Text, ListFields::AddToSubject, false),
    GS_COL("U_ValidReport", Text, ListFields::FooterFile, false),
    GS_COL("U_DeleteOlder", Bool, ListFields::ListSubject, false),
    GS_COL("U_ForwardOlder", Int, ListFields::ListSender, false),
    GS_COL("U_ForceFromAddress", Text, ListFields::HeaderFile, false),
    GS_COL("U_ForwardOlderTo", Text, ListFields::SubListFile, false),
    GS_COL("U_RemoteAddress", Text, ListFields::OwnerAddress, false),
    GS_COL_RW("U_NoMailList", ReadListBits, WriteListBits, false),
    GS_COL_RW("U_NumberSendLimit", ReadPersonalized, WritePersonalized, false),
    GS_COL("U_MegabyteSendLimit", Int, ListFields::DefaultRights, false),
    GS_COL_RW("U_ForwardOlderDays", ReadGroupwareFlags, WriteGroupwareFlags, false),
    GS_COL("G_ServiceAccess", Int, ListFields::ServicesAccess, false),
    GS_COL("G_HABFolderName", Text, ListFields::HABFoldername, false),
};

// ---- the other kinds -------------------------------------------------------------------

void ReadNotifyBits(TRowReader& row, const char* column, TUserSetting& s) {
  // Bit 0 is IMNotify and bit 1 SkipAttach, so 2 means SkipAttach alone. WriteNotifyBits uses the
  // same weights.
  const uint32_t v = static_cast<uint32_t>(row.Int(column));
  s.Set(NotifyFields::IMNotify, (v & 1) != 0);
  s.Set(NotifyFields::SkipAttach, (v & 2) != 0);
}
TColumnValue WriteNotifyBits(const TUserSetting& s, bool) {
  return TColumnValue::Number(s.Get(NotifyFields::IMNotify) + 2u * s.Get(NotifyFields::SkipAttach));
}

// As with the route, executable, catalog and resource tables below, no column is marked for short
// reads. A short read of these kinds therefore brings just the fields common to all kinds.
const TUserColumn kNotificationColumns[] = {
    GS_COL("U_Mailbox", Text, NotifyFields::MailAddress, false),
    GS_COL("U_AccountDisabled", Bool, NotifyFields::SMSIntoSubject, false),
    GS_COL("U_AccountValid", Bool, NotifyFields::SendTo, false),
    GS_COL("U_AllowRemote", Bool, NotifyFields::SendFrom, false),
    GS_COL("U_ValidityReport", Bool, NotifyFields::SendSubject, false),
    GS_COL("U_ValidityReportDays", Int, NotifyFields::Size, false),
    GS_COL("U_AuthMode", Bool, NotifyFields::SendBody, false),
    GS_COL("U_AccountType", Bool, NotifyFields::SendDateTime, false),
    GS_COL("U_DontShowMessagesSize", Int, NotifyFields::SMSCount, false),
    GS_COL("U_AnyPassword", Int, NotifyFields::SMSSender, false),
    GS_COL("U_ETRN", Bool, NotifyFields::FilterSend, false),
    GS_COL("U_Password", Text, NotifyFields::SMSForwardCopy, false),
    GS_COL("U_AuthModeValue", Text, NotifyFields::FilterContain, false),
    GS_COL("U_IASCustom", Int, NotifyFields::FilterType, false),
    GS_COL("U_RespondWith", Text, NotifyFields::SMSSubject, false),
    GS_COL("U_ValidReport", Text, NotifyFields::SMSBody, false),
    GS_COL("U_ForceFromAddress", Text, NotifyFields::SMSFile, false),
    GS_COL("U_ForwardOlderTo", Text, NotifyFields::SMSFrom, false),
    GS_COL("U_RemoteAddress", Text, NotifyFields::SMSFilterFile, false),
    GS_COL_RW("U_NoMailList", ReadNotifyBits, WriteNotifyBits, false),
    GS_COL("U_NumberSendLimit", Int, NotifyFields::FilterHeaderType, false),
    GS_COL("U_MegabyteSendLimit", Int, NotifyFields::FilterContainType, false),
};

// Columns not listed here do not appear in the statement for this kind: an INSERT leaves them to
// the database's defaults and an UPDATE keeps what they held. The same goes for the other kinds'
// tables.
const TUserColumn kStaticRouteColumns[] = {
    GS_COL("U_Mailbox", Text, RouteFields::ExternalFilterFile, false),
    GS_COL("U_RespondWith", Text, RouteFields::FilterFile, false),
    GS_COL("U_ValidReport", Text, RouteFields::SaveTo, false),
    GS_COL("U_ForwardOlder", Bool, RouteFields::ExternalDomain, false),
    GS_COL("U_RemoteAddress", Text, RouteFields::ActivityValue, false),
    GS_COL("U_NoMailList", Int, RouteFields::ExternalFilter, false),
    GS_COL("U_NumberSendLimit", Int, RouteFields::ExternalFilterType, false),
    GS_COL("U_MegabyteSendLimit", Int, RouteFields::Activity, false),
};

const TUserColumn kExecutableColumns[] = {
    GS_COL("U_Mailbox", Text, ExecFields::Application, false),
    GS_COL("U_MailboxPath", Text, ExecFields::Parameters, false),
    GS_COL("U_RespondWith", Text, ExecFields::ExecForwardCopy, false),
    GS_COL("U_ForwardOlderTo", Text, ExecFields::ExecPass, false),
    GS_COL("U_MegabyteSendLimit", Int, ExecFields::ExecType, false),
};

const TUserColumn kCatalogColumns[] = {
    GS_COL("U_Mailbox", Text, CatalogFields::CatalogFile, false),
    GS_COL("U_AccountValid", Bool, CatalogFields::CatalogGet, false),
    GS_COL("U_AllowRemote", Bool, CatalogFields::CatalogDir, false),
    GS_COL("U_ValidityReport", Bool, CatalogFields::CatalogSubject, false),
    GS_COL("U_DontShowMessagesSize", Int, CatalogFields::CatalogSender, false),
    GS_COL("U_NoMailList", Bool, CatalogFields::CatalogSendTo, false),
    GS_COL("U_MailboxPath", Text, CatalogFields::CatalogPassword, false),
};

const TUserColumn kResourceColumns[] = {
    GS_COL("U_Mailbox", Text, ResourceFields::ResourceManagers, false),
    GS_COL("U_MegabyteSendLimit", Int, ResourceFields::ResourceType, false),
    GS_COL("U_AccountDisabled", Bool, ResourceFields::ResourceUnavailable, false),
    GS_COL("U_AccountValid", Bool, ResourceFields::ResourceAllowConflicts, false),
    GS_COL("U_ForwardOlderTo", Text, ResourceFields::ResourceOrganizersFile, false),
    GS_COL("U_ValidityReport", Bool, ResourceFields::ResourceNotificationToManager, false),
};

// A view over one of the static column arrays, so that arrays of different length can be returned
// as one type. It owns nothing, and the arrays live as long as the program.
struct TColumnTable {
  const TUserColumn* Begin;
  size_t Count;
};
// The element count is deduced from the array type, so a row added to a column table is picked up
// without a count to maintain.
template <size_t N>
constexpr TColumnTable Table(const TUserColumn (&columns)[N]) {
  return {columns, N};
}

// The kind's own columns; empty for a kind outside the enumeration.
TColumnTable KindColumns(uint8_t kind) {
  // With the default case the count is 0, so the loops in UserStatement and DBReadUserRow do
  // nothing and the null pointer is never followed.
  switch (kind) {
    case aaUser: return Table(kUserColumns);
    case aaMailingList:
    case aaListServer:
    case aaGroup: return Table(kListColumns);
    case aaExecutable: return Table(kExecutableColumns);
    case aaNotification: return Table(kNotificationColumns);
    case aaStaticRoute: return Table(kStaticRouteColumns);
    case aaCatalog: return Table(kCatalogColumns);
    case aaResource: return Table(kResourceColumns);
    default: return {nullptr, 0};
  }
}

// Statements hold markers, never values.
void ReportError(const std::string& message, const std::string& sql) { LogDBError(message, sql); }

// Callers pass open as true for a statement whose result they read and false for one that only
// changes data. On failure the error text is left in err, which LostLockRace can then search.
bool RunBuilder(TDBQuery& query, const TDBQueryBuilder& builder, bool open, std::string& err,
                int64_t* affected = nullptr) {
  return builder.ProcessQuery(query, err, open, nullptr, false, true, affected);
}

// The statement of one account row, every value bound.
TDBQueryBuilder UserStatement(const std::string& domain, const TUserSetting& setting, int32_t id, bool insert,
                              bool aliasesTable) {
  const uint8_t kind = setting.Get(TUserSetting::Attribute);
  std::string alias = LowerCaseAscii(setting.Get(TUserSetting::Alias));
  // The form without an Aliases table encloses the list in semicolons: "Info;Sales" becomes
  // ";info;sales;". Each alias then stands between two semicolons, whatever its place in the list.
  // An empty list becomes ";;", which DBReadUserRow strips back to nothing.
  if (!aliasesTable) alias = ";" + alias + ";";
  // Columns common to all kinds come first, the kind's own follow. Names and values are kept as
  // pairs, so both parts of the INSERT list come out in the same order and length.
  std::vector<std::pair<const char*, TColumnValue>> values = {
      {"U_Type", TColumnValue::Number(kind)},
      {"U_ID", TColumnValue::Number(id)},
      {"U_Alias", TColumnValue::Text(alias)},
      {"U_Domain", TColumnValue::Text(LowerCaseAscii(domain))},
      {"U_AntiSpamIndex", TColumnValue::Number(setting.Get(TUserSetting::BW))},
      {"U_Name", TColumnValue::Text(setting.Get(TUserSetting::Name))},
      {"U_AVScan", TColumnValue::Number(setting.Get(TUserSetting::OtherAccess))},
  };
  const TColumnTable own = KindColumns(kind);
  for (size_t i = 0; i < own.Count; ++i) {
    // The writer is told whether this is an insert and may return a Skipped value; such a column
    // is left out of name and value alike. A writer may also throw, as WriteUserPassword does, and
    // the caller must be ready for that.
    TColumnValue value = own.Begin[i].Write(setting, insert);
    if (!value.Skipped) values.emplace_back(own.Begin[i].Name, std::move(value));
  }
  TDBQueryBuilder builder;
  if (insert) {
    std::string names;
    for (const auto& [name, value] : values) names += std::string(names.empty() ? "" : ",") + name;
    builder.Append("INSERT INTO Users (" + names + ") VALUES (");
    for (size_t i = 0; i < values.size(); ++i) AppendValue(builder, i ? "," : "", values[i].second);
    builder.Append(")");
  } else {
    builder.Append("UPDATE Users SET ");
    for (size_t i = 0; i < values.size(); ++i)
      AppendValue(builder, std::string(i ? "," : "") + values[i].first + "=", values[i].second);
    // U_ID is also among the values being set, but to this same id, so the row keeps its key.
    builder.Append(" WHERE U_ID = %s", {id});
  }
  return builder;
}

}  // namespace

// ---- reading ---------------------------------------------------------------------------

bool DBReadUserRow(TDBQuery* query, TUserSetting& setting, std::string& domain, int32_t& id, bool shortRead) {
  // A null query returns before anything is touched. After this point the record is cleared, so on
  // a later failure setting, domain and id may be partly filled and only the return value tells
  // whether to use them.
  if (!query) return false;
  setting.Clear();
  try {
    TRowReader row(*query);
    domain = row.Text("U_Domain");
    std::string alias = row.Text("U_Alias");
    // Removes semicolons at both ends, not those between aliases: ";info;sales;" becomes
    // "info;sales". A text of semicolons alone has no other character, so the search finds nothing
    // and the alias is empty.
    const size_t first = alias.find_first_not_of(';');
    const size_t last = alias.find_last_not_of(';');
    alias = first == std::string::npos ? std::string() : alias.substr(first, last - first + 1);
    setting.Set(TUserSetting::Alias, alias);
    setting.Set(TUserSetting::Name, row.Text("U_Name"));
    const uint8_t kind = static_cast<uint8_t>(row.Int("U_Type"));
    // Must be set before SetUserSettingID, which gets the kind from the record.
    setting.Set(TUserSetting::Attribute, static_cast<TAliasAttribute>(kind));
    if (!shortRead) {
      setting.Set(TUserSetting::BW, static_cast<uint16_t>(row.Int("U_AntiSpamIndex")));
      setting.Set(TUserSetting::OtherAccess, static_cast<uint8_t>(row.Int("U_AVScan")));
    }
    id = row.Int("U_ID");
    SetUserSettingID(setting, id);  // raises for an unknown kind
    const TColumnTable own = KindColumns(kind);
    // The columns short reads need come first, and the full read below takes the rest, so a full
    // read still reads each column exactly once.
    for (size_t i = 0; i < own.Count; ++i) {
      const TUserColumn& column = own.Begin[i];
      if (column.InShort) column.Read(row, column.Name, setting);
    }
    if (!shortRead)
      for (size_t i = 0; i < own.Count; ++i) {
        const TUserColumn& column = own.Begin[i];
        if (!column.InShort) column.Read(row, column.Name, setting);
      }
    if (kind == aaUser) {
      // The path ends at its first NUL.
      const std::string path = setting.Get(UserFields::MailBoxPath);
      const size_t nul = path.find('\0');
      if (nul != std::string::npos) setting.Set(UserFields::MailBoxPath, path.substr(0, nul));
    }
    return true;
  } catch (const std::exception& e) {
    ReportError(e.what(), "");
    return false;
  }
}

// ---- aliases ---------------------------------------------------------------------------

bool AliasesTableAvailable(TDBQuery& query) {
  // One thread checks; the others wait for its answer rather than read a
  // half-made one and save in the wrong alias form.
  std::lock_guard<std::mutex> guard(gAliasesCheckLock);
  // The probe runs only while a recheck is asked for; otherwise the stored answer is returned and
  // the query is left alone.
  if (!AliasesRecheck()) return gAliasesTableFound;
  // Cleared before the probe, so a failed probe also counts as an answer and is not repeated on
  // the next save.
  SetAliasesRecheck(false);
  bool found = false;
  // The statement is run just to see whether it raises; its rows are not looked at. Whatever
  // result the query held before is closed, so callers must not have one open that they still
  // need.
  try {
    query.Close();
    query.SQL().Clear();
    query.SQL().Add(kAliasesCheckSQL);
    query.Open();
    found = true;
  } catch (const std::exception&) {
    // No table: the older storage form.
  }
  // Closed in a block of its own, so that trouble with closing cannot change the answer already
  // found.
  try {
    query.Close();
  } catch (const std::exception&) {
  }
  gAliasesTableFound = found;
  return found;
}

// Selects by account id alone, so the account's aliases in every domain go. On an update
// DBSaveUserOn calls this before DBInsertAliases, so an alias taken off the list disappears and a
// kept one is not entered twice.
bool DBDeleteAliases(TDBQuery& query, int32_t userID) {
  TDBQueryBuilder builder;
  builder.Append("DELETE FROM Aliases WHERE A_UserID = %s", {userID});
  std::string err;
  return RunBuilder(query, builder, false, err);
}

// Adds one row per alias and removes nothing. Parts are trimmed and empty ones skipped, so "a; ;b"
// makes two rows. An empty list makes none and counts as success.
bool DBInsertAliases(TDBQuery& query, int32_t userID, const std::string& aliases, const std::string& domain) {
  // The whole list, so that one of exactly 255 characters keeps its last alias.
  bool ok = true, any = false;
  size_t from = 0;
  // The bound includes the size itself: an empty last part is still visited, and after the last
  // part from is size + 1, which ends the loop. Example: "a;b" runs with from at 0 and 2, then
  // stops at 4.
  while (from <= aliases.size()) {
    size_t semi = aliases.find(';', from);
    if (semi == std::string::npos) semi = aliases.size();
    const std::string alias = Trim(std::string_view(aliases).substr(from, semi - from));
    // Advanced before the empty test; otherwise the continue would look at the same part forever.
    from = semi + 1;
    if (alias.empty()) continue;
    TDBQueryBuilder builder;
    builder.Append("INSERT INTO Aliases (A_Alias, A_Domain, A_UserID) VALUES (%s,%s,%s)",
                   {LowerCaseAscii(DBCleanText(alias)), LowerCaseAscii(DBCleanText(domain)), userID});
    std::string err;
    any = true;
    // The statement stands left of the && so that it runs even after an earlier one failed, while
    // a single failure still makes the result false.
    ok = RunBuilder(query, builder, false, err) && ok;
  }
  return ok || !any;
}

// ---- saving ----------------------------------------------------------------------------

namespace {

// False also when the question cannot be asked.
bool UserRowExists(TDBQuery& query, int32_t id) {
  TDBQueryBuilder exists;
  exists.Append("SELECT COUNT(U_ID) AS SingleValue FROM Users WHERE U_ID = %s", {id});
  std::string err;
  if (!RunBuilder(query, exists, true, err)) return false;
  const bool found = !query.Eof() && DBColumnInt(query, "SingleValue") > 0;
  // The result is closed so that the same query can carry the next statement of the save.
  query.Close();
  return found;
}

// The server rolled the statement back because another writer held what it
// needed (a deadlock, a serialisation failure): a new attempt can pass. Two
// MariaDB writers both take the gap lock of SELECT ... FOR UPDATE and then
// block each other's insert; the server ends one of them.
bool LostLockRace(const std::string& err) {
  // Texts and codes of several servers: the MySQL and MariaDB message, PostgreSQL's wording, the
  // SQLSTATE codes for serialisation failure and deadlock, and Firebird's update conflict. The
  // search is case-sensitive, and an empty error matches nothing.
  for (const char* mark : {"Deadlock found", "deadlock detected", "40001", "40P01",
                           "update conflicts with concurrent update"})
    if (err.find(mark) != std::string::npos) return true;
  return false;
}

// The next value of the id sequence, at least above (Firebird). Values of a
// sequence are never handed out twice, whatever the transactions do, so two
// writers cannot meet on one id; a lagging sequence is moved past above by
// one more step of the same kind. -1 when the sequence cannot be read.
int32_t NextSequenceUserID(TDBQuery& query, int32_t above, std::string& err) {
  // GEN_ID moves the sequence by the given step and returns the new value, so asking and taking
  // are one action. RDB$DATABASE serves as the source because it holds a single row.
  auto step = [&](int64_t by) -> int64_t {
    TDBQueryBuilder next;
    next.Append("SELECT GEN_ID(" + std::string(kUserIDSequence) + ", " + std::to_string(by) +
                ") AS SingleValue FROM RDB$DATABASE");
    if (!RunBuilder(query, next, true, err)) return -1;
    const int64_t value = query.Eof() ? -1 : DBColumnInt(query, "SingleValue");
    query.Close();
    return value;
  };
  int64_t id = step(1);
  // Example: the highest id in use is 120 and the sequence returns 5, so a step of 120 + 1 - 5 =
  // 116 brings it to 121. If another writer moves it in between, the result is just higher. A
  // failed first step is -1 and skips this.
  if (id >= 0 && id <= above) id = step(int64_t(above) + 1 - id);
  // Zero and values beyond a 32-bit id are refused like a failed read.
  return id > 0 && id <= INT32_MAX ? static_cast<int32_t>(id) : -1;
}

// Makes the id sequence in a transaction of its own; another writer may have
// made it first, which is as good.
void CreateUserIDSequence(TDBQuery& query) {
  // Needs the query to have no transaction open, so the caller rolls back first. Nothing is
  // returned: whether the sequence now exists shows when NextSequenceUserID is tried again.
  if (!query.BeginTransaction()) return;
  TDBQueryBuilder create;
  create.Append("CREATE SEQUENCE " + std::string(kUserIDSequence));
  std::string err;
  if (RunBuilder(query, create, false, err))
    query.Commit();
  else
    query.Rollback();
}

}  // namespace

// An id of -1 asks for a new account, any other value updates the row with that id. The id is
// changed only after a successful commit, so after a failure the caller still holds what was
// passed in.
bool DBSaveUserOn(TDBQuery& query, const std::string& domain, const TUserSetting& setting, int32_t& id) {
  const bool insert = id == -1;
  // Asked before the transaction starts: the probe may fail when there is no table, and on
  // PostgreSQL a failed statement makes the rest of its transaction unusable.
  const bool aliasesTable = AliasesTableAvailable(query);
  const std::string aliases = setting.Get(TUserSetting::Alias);
  bool madeSequence = false;
  // An update gets a single attempt, because its id is fixed and there is no other to move on to.
  for (int attempt = 1; attempt <= (insert ? kUserInsertAttempts : 1); ++attempt) {
    std::string err, failedSQL;
    if (!query.BeginTransaction()) {
      ReportError("Cannot start a transaction", "");
      return false;
    }
    int32_t rowID = id;
    bool ok = true;
    if (insert) {
      // Writers of other processes wait here until this transaction ends,
      // so that no two take the same maximum; the retry below covers kinds
      // without such a lock.
      const TDBType kind = query.Connection ? query.Connection->DBType : dbtDefault;
      if (kind == dbtPostgre) {
        TDBQueryBuilder lock;
        lock.Append(kLockUsersPostgreSQL);
        ok = RunBuilder(query, lock, false, err);
      }
      TDBQueryBuilder max;
      // On MySQL the query for the maximum takes the lock itself; PostgreSQL has taken it with the
      // statement above. The other kinds read without a lock.
      max.Append(kind == dbtMySQL ? std::string(kMaxUserIDSQL) + kForUpdate : std::string(kMaxUserIDSQL));
      ok = ok && RunBuilder(query, max, true, err);
      if (ok) {
        // The candidate id is one above the maximum, so 120 gives 121. On Firebird and InterBase
        // it only sets the floor for the sequence below.
        rowID = DBColumnInt(query, "SingleValue") + 1;
        query.Close();
      } else {
        // Also set when the lock failed. It tells the retry test at the end that no id was chosen,
        // so there is no row to look for.
        failedSQL = kMaxUserIDSQL;
      }
      if (ok && (kind == dbtFireBird || kind == dbtInterBase)) {
        rowID = NextSequenceUserID(query, rowID - 1, err);
        if (rowID < 0 && !madeSequence) {
          // An accounts database made before the sequence: make it and go on
          // with the same attempt.
          query.Rollback();
          CreateUserIDSequence(query);
          madeSequence = true;
          // The loop adds one again on continue, so making the sequence costs no attempt.
          // madeSequence lets this happen once per save; a second failure is reported instead of
          // looping.
          --attempt;
          continue;
        }
        ok = rowID > 0;
        if (!ok) failedSQL = kUserIDSequence;
      }
    } else {
      // Without this check an UPDATE that matches no row could pass for a success, and aliases
      // would be stored for an account that is not there.
      if (!UserRowExists(query, id)) {
        query.Rollback();
        ReportError(FormatUserMissing(id), "");
        return false;
      }
    }
    if (ok) {
      try {
        // rowID is bound as U_ID, which is why the id has to be settled first. An exception leads
        // to a return and not to a new attempt, since the same record would raise it again.
        const TDBQueryBuilder row = UserStatement(domain, setting, rowID, insert, aliasesTable);
        ok = RunBuilder(query, row, false, err);
        if (!ok) failedSQL = row.GetQueryPattern();
      } catch (const std::exception& e) {
        // A value the row cannot take: nothing of the account is written.
        query.Rollback();
        ReportError(e.what(), "");
        return false;
      }
    }
    if (ok && aliasesTable) {
      // A new account has no aliases to clear, so an insert skips the delete. Row and aliases
      // share the transaction, so neither is kept without the other.
      ok = (insert || DBDeleteAliases(query, rowID)) && DBInsertAliases(query, rowID, aliases, domain);
      if (!ok) failedSQL = "INSERT INTO Aliases";
    }
    if (ok && query.Commit()) {
      id = rowID;
      return true;
    }
    // Comes before the check for a taken id, so that the check looks at what other writers
    // committed and not at this attempt's own row.
    query.Rollback();
    // Another writer took the same new id meanwhile, or won a lock race
    // against this one: after a pause that lets it get ahead (retrying at
    // once, two writers without a lock between them can keep taking the same
    // maximum), take the next one.
    if (insert && attempt < kUserInsertAttempts &&
        (LostLockRace(err) || (failedSQL != kMaxUserIDSQL && UserRowExists(query, rowID)))) {
      // The pause grows with the attempt: the second failure waits twice as long as the first. No
      // transaction is open meanwhile, so the other writer is not held up.
      std::this_thread::sleep_for(std::chrono::milliseconds(kUserInsertRetryPauseMs * attempt));
      continue;
    }
    ReportError(err.empty() ? "Commit failed" : err, failedSQL);
    return false;
  }
  // Every pass returns or continues with an attempt left, so this is reached only if the number of
  // attempts is below one.
  return false;
}

bool DBSaveUser(const std::string& domain, const TUserSetting& setting, int32_t& id) {
  // Without a query nothing was taken, so there is nothing to give back. Otherwise
  // UnlockAndReleaseQuery below must follow, whether the save succeeds or not.
  TDBQuery* query = GetAccountsQueryLocked();
  if (!query) return false;
  bool result = false;
  {
    // Saves of this process one at a time.
    TThreadLockGuard saves(kAccountSaveThreadLock, "DBMainUnit_1487");
    // The guard's block ends right after this call, so the next save may start before the query
    // has been handed back.
    result = DBSaveUserOn(*query, domain, setting, id);
  }
  UnlockAndReleaseQuery(query);
  return result;
}

}  // namespace gs
