/*
 * Finds accounts in the accounts database and turns their rows into settings. A lookup takes the
 * locked accounts query, builds a statement with bound values, reads the rows and gives the query
 * back with UnlockAndReleaseQuery. Login and enumeration instead keep the query locked across
 * calls, so their callers must end with DBLoadLoginAccount or DBCloseAccountEnum. An alias is
 * matched through table Aliases when it exists, else by a pattern on U_Alias. Database errors
 * mostly end in the log and a failure result, not in an exception to the caller.
 */
#include "db/DBMainUnitLookup.h"

#include <atomic>
#include <memory>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/SeamRegistry.h"
#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/StringUnitTrim.h"
#include "crypto/PatternUnit.h"
#include "db/AccountRecords.h"
#include "db/DBInterface.h"
#include "db/DBMainUnit.h"
#include "db/DBMainUnitDomains.h"
#include "db/DBMainUnitUsers.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitAccess.h"

namespace gs {

namespace {

// Ends at FROM because DBOpenLoginQuery appends the tables and the condition. DBNextLoginRow reads
// these columns by name, so one dropped here breaks the login there.
constexpr const char* kLoginColumns =
    "SELECT U_ID, U_Alias, U_Password, U_MailboxPath, U_Mailbox, U_AuthMode, U_AuthModeValue, U_Domain FROM ";
constexpr const char* kUserByID = "SELECT * FROM Users WHERE U_ID = %s";
constexpr const char* kCountDomainUsers = "SELECT COUNT(U_ID) AS SingleValue FROM Users WHERE U_Domain = %s";
constexpr const char* kDomainUsers = "SELECT * FROM Users WHERE U_Domain = %s";
constexpr const char* kEnumCount = "COUNT(U_ID) AS SingleValue";
// Used for a ShortRead enumeration. DBReadUserRow gets the same flag, so what it reads in short
// mode has to be listed here.
constexpr const char* kEnumShortColumns = "U_Domain, U_ID, U_Alias, U_Name, U_Type, U_AllowRemote, U_Admin, U_DomainAdmin";

// The columns an enumeration filter may name.
const std::vector<std::string>& UsersColumns() {
  // A column name cannot be bound like a value, so a filter's column goes into the statement only
  // after a check against this list. A name not listed refuses the whole filter.
  static const std::vector<std::string> columns = {
      "U_Type", "U_ID", "U_Alias", "U_Domain", "U_AntiSpamIndex", "U_Name", "U_Mailbox", "U_AccountDisabled",
      "U_AccountValid", "U_AccountValidTill", "U_AllowRemote", "U_ValidityReport", "U_ValidityReportDays",
      "U_AuthMode", "U_AccountType", "U_IMAPMailbox", "U_DontShowMessagesSize", "U_AVScan", "U_AnyPassword",
      "U_ETRN", "U_DeleteExpire", "U_NULL", "U_AuthModeValue", "U_IASCustom", "U_DomainAdmin", "U_MailboxPath",
      "U_Admin", "U_MaxBox", "U_MaxBoxSize", "U_RespondOnlyIfToMe", "U_Respond", "U_ServicesAccess",
      "U_UseRemoteAddress", "U_ForwardTo", "U_RespondWith", "U_MailIn", "U_MailOut", "U_ValidReport",
      "U_DeleteOlder", "U_DeleteOlderDays", "U_ForwardOlder", "U_ForwardOlderDays", "U_ForceFromAddress",
      "U_ForwardOlderTo", "U_RemoteAddress", "U_NoMailList", "U_NumberSendLimit", "U_MegabyteSendLimit",
      "U_InboxCountLimit", "G_ServiceAccess", "G_HABFolderName", "U_ABQStatus"};
  return columns;
}

// Atomic because a lookup may load it while SetDomainLiteralResolver replaces it.
std::atomic<TDomainLiteralResolver> gDomainLiteralResolver{nullptr};

TDBType KindOf(const TDBQuery& query) { return query.Connection ? query.Connection->DBType : dbtDefault; }

// " LIKE %s" with the kind's escape clause, and its value: the alias between
// ";" inside U_Alias, with "%" and "_" of the name matching only themselves.
std::string AliasLike(const TDBQuery& query) {
  const std::string escape = SQLLikeEscape(KindOf(query));
  return " LIKE %s" + (escape.empty() ? std::string() : " " + escape);
}
std::string AliasPattern(const TDBQuery& query, const std::string& lowerMailbox) {
  // Aliases are stored between semicolons, so the pattern matches whole names only: "sales" gives
  // "%;sales;%", which finds ";info;sales;", while "%;sale;%" does not. The escaping fits the
  // clause that AliasLike adds, so the two must be used together and with the same query.
  return "%;" + EscapeLikePattern(lowerMailbox, KindOf(query)) + ";%";
}

void OpenBuilt(const TDBQueryBuilder& builder, TDBQuery& query) {
  // Result and err are not looked at here, so a failure reaches the callers only as an exception;
  // they call this inside their try blocks.
  std::string err;
  builder.ProcessQuery(query, err, true, nullptr, true, true, nullptr, false);
}

// The first column of the first row as an integer (0 without a row).
int32_t OpenCount(const TDBQueryBuilder& builder, TDBQuery& query) {
  OpenBuilt(builder, query);
  const int32_t count = query.Eof() ? 0 : AnsiToInt(query.FieldUTF8ByIndex(0));
  // Closed at once because the callers run their next statement on the same query.
  query.Close();
  return count;
}

// Reads the account with that id into setting; False without its row.
bool ReadUserByID(TDBQuery& query, int32_t id, TUserSetting& setting, TDBQueryBuilder& builder) {
  // The builder belongs to the caller, which can then still log the statement after an exception.
  builder.Append(kUserByID, {id});
  OpenBuilt(builder, query);
  bool found = false;
  if (!query.Eof()) {
    std::string domain;
    int32_t rowID = 0;
    found = DBReadUserRow(&query, setting, domain, rowID, false);
  }
  query.Close();
  return found;
}

std::string StripSemicolons(const std::string& text) {
  // Turns the stored ";info;sales;" into "info;sales"; inner semicolons stay. Empty text or
  // semicolons alone give an empty string.
  const size_t first = text.find_first_not_of(';');
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(';') - first + 1);
}

// The enumeration's statement with the given columns; False when a filter
// term names no column of Users or an unknown operator.
bool EnumStatement(TDBQueryBuilder& builder, const char* columns, const std::string& domain, int32_t kind,
                   const TAccountSearchRec& search, TDBType dbType) {
  // The count and the rows are both built here, so the total is taken under the same conditions as
  // the rows that are walked.
  builder.Append(std::string("SELECT ") + columns + " FROM Users");
  // Holds WHERE until a condition has been written, then AND. With no domain and kind 0 the text
  // becomes " WHERE U_Type = %s", and a filter after it starts with " AND (".
  const char* join = " WHERE ";
  if (!domain.empty()) {
    builder.Append(" WHERE U_Domain = %s", {LowerCaseAscii(domain)});
    join = " AND ";
  }
  if (kind != -1) {
    builder.Append(std::string(join) + "U_Type = %s", {kind});
    join = " AND ";
  }
  if (search.Filter.empty()) return true;
  builder.Append(std::string(join) + "(");
  for (size_t i = 0; i < search.Filter.size(); ++i) {
    const TAccountFilterTerm& term = search.Filter[i];
    // The first term goes without AND. A refused term leaves the builder half filled, which still
    // serves as text for the caller's log line.
    if (!builder.AppendFilter(i ? " AND" : "", UsersColumns(), term.Column, term.Operator, term.Value, dbType))
      return false;
  }
  builder.Append(")");
  return true;
}

}  // namespace

TDomainLiteralResolver SetDomainLiteralResolver(TDomainLiteralResolver resolver) {
  return ServeSeam(gDomainLiteralResolver, resolver, "SetDomainLiteralResolver");
}

bool DBGetAccountSetting(const std::string& address, TUserSetting& setting, int32_t& id) {
  std::string mailbox, domain;
  SplitMailboxDomain(address, mailbox, domain, false);
  mailbox = CutAtSemicolon(mailbox);
  if (mailbox.empty()) return false;
  TDBQuery* query = GetAccountsQueryLocked();
  if (!query) return false;
  bool result = false;
  TDBQueryBuilder builder;
  try {
    // The resolver may rewrite the domain in place, so it has to run before the lower-case copy is
    // made. Its pointer is loaded once, so the one tested is the one called.
    if (MailServer().Get(TMailServer::DomainLiterals) && !domain.empty() && domain[0] == '[')
      if (const TDomainLiteralResolver resolve = gDomainLiteralResolver.load()) resolve(domain);
    const std::string lowerMailbox = LowerCaseAscii(mailbox);
    const std::string lowerDomain = LowerCaseAscii(domain);
    std::string condition;
    if (AliasesTableAvailable(*query)) {
      TDBQueryBuilder match;
      // An address may also reach an account whose alias is one of the mailbox's groups. Mailbox
      // ann in group staff gives "( (A_Alias = ann) Or (A_Alias = staff))" with both names bound.
      // The outer brackets are needed because And binds tighter than Or: without them the domain
      // and user conditions would hold for the last name only.
      const std::unique_ptr<TAnsiStringList> groups(GetPatternMemberGroups(mailbox));
      if (groups && groups->Count() > 0) {
        match.Append("( (A_Alias = %s)", {lowerMailbox});
        for (int32_t i = 0; i < groups->Count(); ++i)
          match.Append(" Or (A_Alias = %s)", {LowerCaseAscii(groups->Item(i))});
        match.Append(")");
      } else {
        match.Append("A_Alias = %s", {lowerMailbox});
      }
      // Kept for the ambiguity message, which names the aliases that were tried.
      condition = match.LogText(*query);
      builder.Append("SELECT Users.* FROM Users,Aliases WHERE ");
      builder.Append(match);
      builder.Append(" And A_Domain = %s And A_UserID = U_ID", {lowerDomain});
    } else {
      builder.Append("SELECT * FROM Users WHERE U_Alias" + AliasLike(*query) + " And U_Domain = %s",
                     {AliasPattern(*query, lowerMailbox), lowerDomain});
    }
    OpenBuilt(builder, *query);
    if (!query->Eof()) {
      std::string rowDomain;
      // The row is read before Next, which leaves it; the step serves only to see whether a second
      // match follows.
      result = DBReadUserRow(query, setting, rowDomain, id, false);
      query->Next();
      if (!query->Eof())
        WriteLogLine(CurrentLogThreadId(), ltError, kLogSystemSource, kAmbiguousAccount + condition, 1, 0);
    }
    query->Close();
  } catch (const std::exception& e) {
    LogDBError(e.what(), builder.LogText(*query));
  }
  UnlockAndReleaseQuery(query);
  return result;
}

bool DBGetAccount(const std::string& address, TUserSetting& setting) {
  int32_t id = 0;
  return DBGetAccountSetting(address, setting, id);
}

TDBQuery* DBOpenLoginQuery(const std::string& login, bool byAddress) {
  const bool addressLogin = MailServer().Get(TMailServer::LoginByAddress) || byAddress;
  std::string mailbox, domain;
  if (addressLogin) {
    // An address login without "@" has no domain to search in. This and the length checks refuse a
    // login before the query is locked.
    if (login.find('@') == std::string::npos) return nullptr;
    SplitMailboxDomain(login, mailbox, domain, true);
    if (mailbox.size() > kMailboxColumnWidth || domain.size() > kDomainColumnWidth) return nullptr;
  } else if (login.size() > kMailboxColumnWidth) {
    return nullptr;
  }
  // The process's domain list is read from the table on the first login.
  if (!DomainListLoaded()) DBReloadDomainList();
  TDBQuery* query = GetAccountsQueryLocked();
  if (!query) return nullptr;
  TDBQueryBuilder builder;
  try {
    builder.Append(kLoginColumns);
    if (!addressLogin) {
      // No domain is given here, so the same mailbox name can match in several domains; that is
      // why the login walks candidates instead of taking one row.
      builder.Append("Users WHERE U_Type = 0 And U_Mailbox = %s", {LowerCaseAscii(login)});
    } else if (AliasesTableAvailable(*query)) {
      builder.Append("Users,Aliases WHERE U_Type = 0 And A_Domain = %s And A_Alias = %s And A_UserID = U_ID",
                     {LowerCaseAscii(domain), LowerCaseAscii(mailbox)});
    } else {
      builder.Append("Users WHERE U_Type = 0 And U_Domain = %s And U_Alias" + AliasLike(*query),
                     {LowerCaseAscii(domain), AliasPattern(*query, LowerCaseAscii(mailbox))});
    }
    OpenBuilt(builder, *query);
    // Handed over open and still locked, even when no row matched. The caller has to pass it to
    // DBLoadLoginAccount in either case.
    return query;
  } catch (const std::exception& e) {
    LogDBError(e.what(), builder.LogText(*query));
  }
  // Reached only after an exception.
  UnlockAndReleaseQuery(query);
  return nullptr;
}

bool DBNextLoginRow(TDBQuery* query, bool advance, TUserSetting& setting, int32_t& id, std::string& domain) {
  if (!query) return false;
  try {
    // The first call passes advance off to get the row the query already stands on; with it on,
    // that candidate would be skipped.
    if (advance && !query->Eof()) query->Next();
    if (query->Eof()) return false;
    // Only the fields a login check needs are set, so others keep what the caller had in them
    // until DBLoadLoginAccount reads the full row. The attribute is fixed because the login query
    // selects U_Type 0 only.
    setting.Set(TUserSetting::Attribute, aaUser);
    id = AnsiToInt(query->FieldUTF8ByName("U_ID"));
    domain = query->FieldUTF8ByName("U_Domain");
    setting.Set(UserFields::Password, query->FieldUTF8ByName("U_Password"));
    setting.Set(TUserSetting::Alias, StripSemicolons(query->FieldUTF8ByName("U_Alias")));
    setting.Set(UserFields::AuthMode, static_cast<TAuthMode>(AnsiToInt(query->FieldUTF8ByName("U_AuthMode"))));
    setting.Set(UserFields::AuthModeValue, query->FieldUTF8ByName("U_AuthModeValue"));
    setting.Set(UserFields::MailBoxPath, query->FieldUTF8ByName("U_MailboxPath"));
    setting.Set(UserFields::MailBox, query->FieldUTF8ByName("U_Mailbox"));
    return true;
  } catch (const std::exception& e) {
    LogDBError(e.what(), "");
  }
  return false;
}

bool DBLoadLoginAccount(TDBQuery*& query, bool load, int32_t id, const std::string& domain, TUserSetting& setting) {
  (void)domain;  // the row carries its own domain
  bool result = false;
  if (load && query) {
    try {
      // The candidate rows are closed first, as the same query now reads the chosen account.
      query->Close();
      TDBQueryBuilder builder;
      result = ReadUserByID(*query, id, setting, builder);
    } catch (const std::exception&) {
      result = false;
    }
  }
  // Runs with load off and after a failed read too, since the login steps give the query back
  // nowhere else.
  UnlockAndReleaseQuery(query);
  return result;
}

int32_t DBDomainUserCount(const std::string& domain, TUserSetting& setting, int32_t id, bool* read) {
  // Cleared first, so that it is also valid when no query can be had.
  if (read) *read = false;
  TDBQuery* query = GetAccountsQueryLocked();
  if (!query) return 0;
  int32_t count = 0;
  TDBQueryBuilder builder, byID;
  // Points to the statement in progress, so that the catch logs the one that failed. If reading
  // the account fails, the count already taken is still returned.
  const TDBQueryBuilder* current = &builder;
  try {
    builder.Append(kCountDomainUsers, {LowerCaseAscii(domain)});
    count = OpenCount(builder, *query);
    if (id > 0) {
      current = &byID;
      const bool found = ReadUserByID(*query, id, setting, byID);
      if (read) *read = found;
    }
  } catch (const std::exception& e) {
    LogDBError(e.what(), current->LogText(*query));
  }
  UnlockAndReleaseQuery(query);
  return count;
}

int32_t DBUserByIndex(const std::string& domain, TUserSetting& setting, int32_t index) {
  TDBQuery* query = GetAccountsQueryLocked();
  if (!query) return -1;
  int32_t result = -1;
  const std::string lowerDomain = LowerCaseAscii(domain);
  TDBQueryBuilder count, rows;
  const TDBQueryBuilder* current = &count;
  try {
    count.Append(kCountDomainUsers, {lowerDomain});
    // An index outside 0 to count - 1 ends in -1 without the second statement: with three
    // accounts, index 3 is refused.
    if (index >= 0 && index < OpenCount(count, *query)) {
      current = &rows;
      rows.Append(kDomainUsers, {lowerDomain});
      OpenBuilt(rows, *query);
      query->MoveBy(index);
      // Checked again because accounts may have gone between the count and this statement.
      if (!query->Eof()) {
        std::string rowDomain;
        int32_t id = -1;
        if (DBReadUserRow(query, setting, rowDomain, id, false)) result = id;
      }
      query->Close();
    }
  } catch (const std::exception& e) {
    LogDBError(e.what(), current->LogText(*query));
  }
  UnlockAndReleaseQuery(query);
  return result;
}

int32_t DBFindUserID(const std::string& domain, const std::string& alias) {
  const std::string mailbox = LowerCaseAscii(CutAtSemicolon(alias));
  TDBQuery* query = GetAccountsQueryLocked();
  if (!query) return -1;
  int32_t result = -1;
  TDBQueryBuilder builder;
  try {
    if (AliasesTableAvailable(*query))
      builder.Append("SELECT U_ID FROM Users,Aliases WHERE A_Alias = %s And A_Domain = %s And A_UserID = U_ID",
                     {mailbox, LowerCaseAscii(domain)});
    else
      builder.Append("SELECT U_ID FROM Users WHERE U_Alias" + AliasLike(*query) + " And U_Domain = %s",
                     {AliasPattern(*query, mailbox), LowerCaseAscii(domain)});
    OpenBuilt(builder, *query);
    // Takes the first row; unlike DBGetAccountSetting it does not look for a second match.
    if (!query->Eof()) result = AnsiToInt(query->FieldUTF8ByIndex(0));
    query->Close();
  } catch (const std::exception& e) {
    LogDBError(e.what(), builder.LogText(*query));
  }
  UnlockAndReleaseQuery(query);
  return result;
}

bool DBOpenAccountEnum(const std::string& domain, TAccountSearchRec& search, int32_t kind, int32_t skip) {
  TDBQuery* query = GetAccountsQueryLocked();
  if (!query) return false;
  TDBQueryBuilder count, rows;
  const TDBQueryBuilder* current = &count;
  try {
    // Thrown into the catch below, so that a refused filter is logged and cleaned up like a failed
    // statement.
    if (!EnumStatement(count, kEnumCount, domain, kind, search, KindOf(*query)))
      throw Exception(kAccountFilterRefused + count.LogText(*query));
    search.Total = OpenCount(count, *query);
    search.Active = search.Total > 0;
    if (search.Active) {
      current = &rows;
      // The result needs no check, since the same filter has just passed in the count.
      EnumStatement(rows, search.ShortRead ? kEnumShortColumns : "*", domain, kind, search, KindOf(*query));
      OpenBuilt(rows, *query);
    } else {
      // Nothing to walk: the query goes back at once, yet the open succeeds, and DBNextAccountEnum
      // reports the end on its first call.
      UnlockAndReleaseQuery(query);
      query = nullptr;
    }
    search.RecordIndex = 0;
    search.Query = query;
    search.DatabaseMode = true;
    // With Total 10, a skip of 9 moves to the last row, while a skip of 10 is ignored and the walk
    // starts at the first.
    if (search.Active && skip > 0 && search.Total >= skip + 1) {
      query->MoveBy(skip);
      search.RecordIndex += skip;
    }
    return true;
  } catch (const std::exception& e) {
    LogDBError(e.what(), current->LogText(*query));
  }
  search.Active = false;
  // The record may already hold the query when moving fails, so the reference is cleared before
  // the release below.
  search.Query = nullptr;
  UnlockAndReleaseQuery(query);
  return false;
}

bool DBNextAccountEnum(TAccountSearchRec& search) {
  TDBQuery* query = search.Query;
  // Count is not reset by DBOpenAccountEnum, so a record used again must be cleared by the caller
  // or MaxCount is reached too early.
  if (!search.Active || !query || (search.MaxCount > 0 && search.Count >= search.MaxCount)) return true;
  try {
    for (; !query->Eof(); query->Next()) {
      std::string domain;
      int32_t id = 0;
      if (!DBReadUserRow(query, search.Setting, domain, id, search.ShortRead)) continue;
      search.Domain = domain.substr(0, kDomainColumnWidth);
      // From here on this holds the account's id, no longer the number of skipped rows.
      search.RecordIndex = id;
      ++search.Count;
      try {
        // Steps ahead now, so that the next call starts on the following row instead of returning
        // this one again.
        query->Next();
      } catch (const std::exception& e) {
        // This row stands; the walk ends after it.
        LogDBError(e.what(), "");
        search.Active = false;
      }
      return false;
    }
  } catch (const std::exception& e) {
    // A failed step ends the walk; going on could repeat it forever.
    LogDBError(e.what(), "");
  }
  return true;
}

void DBCloseAccountEnum(TAccountSearchRec& search) {
  // After an empty or failed open the record arrives here with a null Query, as the open has
  // already given it back.
  UnlockAndReleaseQuery(search.Query);
  // No stale reference to a query that went back to the pool.
  search.Query = nullptr;
  search.Active = false;
}

}  // namespace gs
