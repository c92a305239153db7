// Accounts database rows of table Domains: one domain's settings record in
// both directions, its change counter, the domain count and the process's
// domain list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/AccountRecords.h"
#include "db/AccountsDBHooks.h"
#include "db/DBInterface.h"

namespace gs {

inline constexpr const char* kDomainCountSQL = "SELECT COUNT(D_ID) AS SingleValue FROM Domains";
inline constexpr const char* kDomainListSQL = "SELECT D_ID, D_IP, D_Domain FROM Domains";
inline constexpr const char* kAliasDomainsSQL = "Select D_Domain,D_DomainTo from Domains where D_DomainType= %s ;";
inline constexpr const char* kDomainNameTooLongText = "Domain name too long for the domain list: ";

// True when the domain's row exists and holds saved settings (D_Set "1");
// then config holds the row. Fields without a column keep their values.
bool DBLoadDomainOn(TDBQuery& query, const std::string& domain, TDomainConfig& config);
// Updates the domain's row (never inserts one; no matching row is success).
// D_EditCounter is left to DBTouchDomainOn.
bool DBSaveDomainOn(TDBQuery& query, const std::string& domain, const TDomainConfig& config);
// D_EditCounter + 1 and D_LastChange the current Unix time.
bool DBTouchDomainOn(TDBQuery& query, const std::string& domain);
int32_t DBDomainCountOn(TDBQuery& query);
// The domains of the table, the row with D_ID 1 first (with its has-IP
// flag); names too long for an entry are left out and logged. False for no
// rows or a failed statement. The list goes to the accounts subsystem's domain list
// (the InstallDomainList hook) and, when given, to destination (at most
// capacity entries).
bool DBLoadDomainListOn(TDBQuery& query, std::vector<TDomainEntry>* destination, int32_t capacity);

// The same on the accounts database's pool (with its lock); no query is failure.
bool DBLoadDomain(const std::string& domain, TDomainConfig& config);
bool DBSaveDomain(const std::string& domain, const TDomainConfig& config);
bool DBTouchDomain(const std::string& domain);
int32_t DBDomainCount();
bool DBLoadDomainList(std::vector<TDomainEntry>* destination, int32_t capacity);
// The list again, room for every row.
bool DBReloadDomainList();
// Set by the first domain list statement that ran; never cleared.
bool DomainListLoaded();

// An alias domain's row: its name and its target (D_DomainTo).
struct TAliasDomainRow {
  std::string Domain;
  std::string DomainTo;
};
// Appends the rows of type alias whose name and target are both set; False
// when the statement failed.
bool DBAliasDomainsOn(TDBQuery& query, std::vector<TAliasDomainRow>& rows);
// The same on a fresh accounts query of its own, with the accounts lock.
bool DBAliasDomains(std::vector<TAliasDomainRow>& rows);

}  // namespace gs
