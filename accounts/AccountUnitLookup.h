// Part of unit AccountUnit; include AccountUnit.h.
// From an address to the account that receives it: the account caches (the
// account list cache and the simple cache, both behind IAccountListCache),
// the domain's users.cfg or the accounts database, optionally every domain,
// and then the domain's redirections: its postmaster aliases, its alias
// domains, its catch-all forward and, for an alias domain, its target. The
// address detail ("user+detail") never takes part.
//
// A chain of alias domains whose targets lead back to a domain already on
// the chain ends the lookup (not found) instead of going round.
#pragma once

#include <cstdint>
#include <string>

#include "db/AccountRecords.h"

namespace gs {

// The account of the address. followAliases: the redirections of alias
// domains (and of the domain's alias group) apply; catchAll: the domain's
// catch-all forward applies; postmaster: the postmaster aliases lead to the
// domain's administrator. On success account holds the account with
// TrueDomainIndex naming the domain where it was found and its password in
// plain text, and domain (when given) gets that domain's name. After a
// failure account is not to be used and domain is left alone. Never raises.
// The defaults are what nearly every caller asks: the account that receives
// mail for the address.
bool GetAccountSetting(const std::string& address, TUserSetting& account, bool followAliases = true,
                       std::string* domain = nullptr, bool catchAll = false, bool postmaster = true);
// How many failures (an accounts database that cannot be reached, a file
// or query that raised) the calling thread's lookups have met so far. A
// lookup reports them as "not found"; a caller that must tell the two apart
// compares the figure before and after.
uint32_t AccountLookupErrors();
// Whether the address names an account (aliases followed, no catch-all).
bool AccountExists(const std::string& address, bool postmaster = true);
// Whether the address names an account of the kind; account is filled
// whenever an account was found, of whatever kind.
bool GetAccountOfType(const std::string& address, TUserSetting& account, TAliasAttribute wanted);

}  // namespace gs
