// Part of unit DBMainUnit: finding accounts in the accounts database by
// address, by login name, by id, by position within a domain, and walking a
// domain's accounts page by page. Every row found becomes a TUserSetting
// through DBReadUserRow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/StructureUnit.h"

namespace gs {

class TDBQuery;

inline constexpr const char* kAccountFilterRefused = "Account filter refused: ";
inline constexpr const char* kAmbiguousAccount = "Ambiguity in account selection -";
// Widths of the columns a login is compared with: a longer login (or part)
// matches no account and is refused before any statement.
inline constexpr size_t kMailboxColumnWidth = 127;  // U_Mailbox
inline constexpr size_t kAliasColumnWidth = 63;     // A_Alias
inline constexpr size_t kDomainColumnWidth = 95;    // U_Domain, A_Domain

// The account of an address (mailbox@domain; the mailbox up to its first
// ";"), through table Aliases and the mailbox's groups in "groups.dat" when
// the table exists, else through U_Alias. A second match is logged as
// ambiguous and the first kept.
bool DBGetAccountSetting(const std::string& address, TUserSetting& setting, int32_t& id);
bool DBGetAccount(const std::string& address, TUserSetting& setting);

// The login protocol: the open query of the candidate rows (nullptr for
// none, a login too long or, with address logins, without "@"); then
// DBNextLoginRow for each candidate; then DBLoadLoginAccount, which reads
// the chosen account (load on) and always gives the query back.
TDBQuery* DBOpenLoginQuery(const std::string& login, bool byAddress);
bool DBNextLoginRow(TDBQuery* query, bool advance, TUserSetting& setting, int32_t& id, std::string& domain);
bool DBLoadLoginAccount(TDBQuery*& query, bool load, int32_t id, const std::string& domain, TUserSetting& setting);

// The number of the domain's accounts (all kinds); with id above 0 that
// account is read into setting too, and read (when given) tells whether it
// was.
int32_t DBDomainUserCount(const std::string& domain, TUserSetting& setting, int32_t id, bool* read = nullptr);
// The index-th account of the domain (in the database's own order): its id,
// or -1 when there is none.
int32_t DBUserByIndex(const std::string& domain, TUserSetting& setting, int32_t index);
// The id of the account holding the alias (up to its first ";") in the
// domain, or -1.
int32_t DBFindUserID(const std::string& domain, const std::string& alias);

// One condition of an account enumeration: a Users column (checked against
// the table's columns), an operator (= <> != < <= > >= LIKE) and a value,
// which is bound. Terms are joined with AND.
struct TAccountFilterTerm {
  std::string Column;
  std::string Operator;
  std::string Value;
};

// The search record of an account enumeration; the caller zero-fills it and
// sets ShortRead, Filter and MaxCount.
struct TAccountSearchRec {
  TUserSetting Setting;
  bool Active = false;
  int32_t RecordIndex = 0;
  int32_t Total = 0;
  TDBQuery* Query = nullptr;
  std::string Domain;
  bool DatabaseMode = false;
  bool ShortRead = false;
  std::vector<TAccountFilterTerm> Filter;
  int32_t MaxCount = 0;  // 0: no limit
  int32_t Count = 0;
};

// Opens the walk over the domain's accounts (all domains for ""; kind -1
// for every kind), skipping skip rows when at least one remains after them.
// False when the statement fails or a filter term is refused.
bool DBOpenAccountEnum(const std::string& domain, TAccountSearchRec& search, int32_t kind, int32_t skip);
// True when there is no further account (also when the query fails); else
// search.Setting holds it. Rows that cannot be read are passed over.
bool DBNextAccountEnum(TAccountSearchRec& search);
void DBCloseAccountEnum(TAccountSearchRec& search);

// Resolves a domain literal ("[192.0.2.1]") to a local domain's name: the
// accounts subsystem fills it at its start-up; unset, the domain stays.
// Gives the one set before.
using TDomainLiteralResolver = int32_t (*)(std::string& domain);
TDomainLiteralResolver SetDomainLiteralResolver(TDomainLiteralResolver resolver);

}  // namespace gs
