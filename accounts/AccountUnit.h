// Unit AccountUnit: the accounts, gathered from the unit's parts: the stored
// form of account passwords and the password rules (AccountUnitCore.h), the
// users.cfg store and account enumeration (AccountUnitStore.h), the filter of
// enumerations (AccountFilter.h), mailbox paths and account addresses
// (AccountUnitPaths.h), account lookup (AccountUnitLookup.h), user
// authentication (AccountUnitAuth.h), the external password checks
// (AccountUnitExternal.h), the login policy files (AccountUnitLogin.h),
// service access (AccountUnitAccess.h), what those read and call elsewhere
// (AccountUnitCalls.h), the account caches (AccountUnitCaches.h,
// AccountUnitListCache.h), saving accounts (AccountUnitSave.h), the accounts
// as configuration's property query reads them (AccountUnitConfig.h) and
// mailbox quotas with the daily sending counters (AccountUnitQuotas.h).
// No part includes this header: each includes the parts it uses.
#pragma once

#include "accounts/AccountFilter.h"
#include "accounts/AccountUnitAccess.h"
#include "accounts/AccountUnitAuth.h"
#include "accounts/AccountUnitCaches.h"
#include "accounts/AccountUnitCalls.h"
#include "accounts/AccountUnitConfig.h"
#include "accounts/AccountUnitCore.h"
#include "accounts/AccountUnitExternal.h"
#include "accounts/AccountUnitListCache.h"
#include "accounts/AccountUnitLogin.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/AccountUnitQuotas.h"
#include "accounts/AccountUnitSave.h"
#include "accounts/AccountUnitStore.h"
