// Accounts database rows of table Users (one row per account of any kind)
// and their addresses in table Aliases: the mapping of an account record
// onto its row in both directions, and the saving of an account.
#pragma once

#include <cstdint>
#include <string>

#include "db/AccountRecords.h"
#include "db/DBInterface.h"
#include "db/DBMainUnitRows.h"

namespace gs {

inline constexpr const char* kPasswordUndecipherable = "Stored password of the account cannot be deciphered";
inline constexpr const char* kPasswordNotStorable = "Password too long for its stored form";
inline constexpr const char* kAliasesCheckSQL = "SELECT COUNT(A_UserID) AS SingleValue FROM Aliases";
inline constexpr const char* kMaxUserIDSQL = "SELECT Max(U_ID) AS SingleValue FROM Users";
// A new account's id is taken from Max(U_ID) inside the insert's
// transaction, which holds off other writers where the kind can (a table
// lock on PostgreSQL, a locking read on MySQL). Firebird has no such lock
// for a snapshot transaction: there the id comes from a sequence, which hands
// every caller its own number, raised past Max(U_ID) when it lags behind
// rows written without it. A writer that lost a race anyway tries again.
inline constexpr const char* kLockUsersPostgreSQL = "LOCK TABLE Users IN SHARE ROW EXCLUSIVE MODE";
inline constexpr const char* kForUpdate = " FOR UPDATE";
inline constexpr const char* kUserIDSequence = "GS_USER_ID";
inline constexpr int kUserInsertAttempts = 5;
// Pause before retry n of an insert that lost its new id: n times this.
inline constexpr int kUserInsertRetryPauseMs = 20;

// Fills the whole record from the query's current row (Short: only the
// columns an account list shows). The caller checks for the end of the data.
// False for no query or an unknown kind; a missing or unreadable column
// gives its field's zero value.
bool DBReadUserRow(TDBQuery* query, TUserSetting& setting, std::string& domain, int32_t& id, bool shortRead);

inline constexpr int kAccountSaveThreadLock = 5;

// Whether the database has table Aliases (checked again after the accounts
// connection text changed).
bool AliasesTableAvailable(TDBQuery& query);

// Inserts (id -1: the new id comes back in id) or updates row id, together
// with the account's alias rows, in one transaction: a failed statement
// writes nothing, and an update of a missing row fails.
bool DBSaveUser(const std::string& domain, const TUserSetting& setting, int32_t& id);
// The same on a query the caller holds.
bool DBSaveUserOn(TDBQuery& query, const std::string& domain, const TUserSetting& setting, int32_t& id);
bool DBDeleteAliases(TDBQuery& query, int32_t userID);
// One row per non-empty alias of the ";"-separated list, lower-cased.
bool DBInsertAliases(TDBQuery& query, int32_t userID, const std::string& aliases, const std::string& domain);

}  // namespace gs
