#include "sync/SyncUnits.h"

#include "sync/CiscoCUCMCaches.h"
#include "sync/CiscoCUCMHelper.h"
#include "sync/GWLDAPUnit.h"
#include "sync/GeneralSyncUnit.h"
#include "sync/LDAPSyncAccounts.h"
#include "sync/LDAPSyncUnit.h"
#include "sync/RovletUnit.h"
#include "sync/SingleInboxSynchronizer.h"
#include "sync/SyncAccountSaveCalls.h"
#include "sync/SyncSMTPCalls.h"
#include "sync/SyncSettings.h"

namespace gs {

namespace {

// A unit comes after every unit of this subsystem that it uses.
constexpr TUnitEntry kUnits[] = {
    // The synchronisation settings of the settings record (one snapshot).
    {"SyncSettings", InitializeSyncSettings, FinalizeSyncSettings},
    // The remote address lookup's once-per-process warning flag.
    {"RovletUnit", InitializeRovletUnit, FinalizeRovletUnit},
    // The remote account check the SMTP engine asks for.
    {"SyncSMTPCalls", InitializeSyncSMTPCalls, FinalizeSyncSMTPCalls},
    // The directory domain table of "syncad.dat", empty until first read.
    {"LDAPSyncUnit", InitializeLDAPSyncUnit, FinalizeLDAPSyncUnit},
    // The values kept from the local directory server's configuration.
    {"LDAPSyncAccounts", InitializeLDAPSyncAccounts, FinalizeLDAPSyncAccounts},
    // The directory-domain check, directory passwords and account publishing
    // the account saves ask for.
    {"SyncAccountSaveCalls", InitializeSyncAccountSaveCalls, FinalizeSyncAccountSaveCalls},
    // The phone-system password cache's key, made at random for the process.
    {"CiscoCUCMCaches", InitializeCiscoCUCMCaches, FinalizeCiscoCUCMCaches},
    // The phone-system integration object; its queue thread is stopped here.
    {"CiscoCUCMHelper", InitializeCiscoCUCMHelper, FinalizeCiscoCUCMHelper},
    // The single-inbox run the synchronisation thread makes per domain.
    {"SingleInboxSynchronizer", InitializeSingleInboxSynchronizer, FinalizeSingleInboxSynchronizer},
    // The table of outside synchronisation libraries and the account code's
    // calls into them.
    {"GeneralSyncUnit", InitializeGeneralSyncUnit, FinalizeGeneralSyncUnit},
    // Shared groupware contacts in an outside directory, and the remote
    // address lists, for the groupware sessions.
    {"GWLDAPUnit", InitializeGWLDAPUnit, FinalizeGWLDAPUnit},
};

}  // namespace

TUnitList SyncUnits() { return kUnits; }

}  // namespace gs
