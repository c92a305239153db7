#include "imap/IMAPUnits.h"

#include "imap/FeedHTMLFilter.h"
#include "imap/IMAPAccountCalls.h"
#include "imap/IMAPFolderSettings.h"
#include "imap/IMAPGWLinks.h"
#include "imap/IMAPIndexCacheUnit.h"
#include "imap/IMAPSMTPCalls.h"
#include "imap/IMAPShared.h"
#include "imap/IMAPStoreSettings.h"
#include "imap/IMAPSyncFilesQueue.h"
#include "imap/IMAPUpdateQueue.h"
#include "imap/MailboxLock.h"
#include "imap/SharedMailboxes.h"

namespace gs {

namespace {

// A unit comes after every unit of this subsystem that it uses.
constexpr TUnitEntry kUnits[] = {
    // The folder services' settings snapshot and the "GWMode" start switch.
    {"IMAPFolderSettings", InitializeIMAPFolderSettings, FinalizeIMAPFolderSettings},
    // The message store's settings snapshot (flags in file names, log mode).
    {"IMAPStoreSettings", InitializeIMAPStoreSettings, FinalizeIMAPStoreSettings},
    // Folder names and wrapper folders; serves the directory cache's
    // wrapper test.
    {"IMAPShared", InitializeIMAPShared, FinalizeIMAPShared},
    // The group shared mailboxes and their lock.
    {"SharedMailboxes", InitializeSharedMailboxes, FinalizeSharedMailboxes},
    // The SMTP engine's folder-name normalisation, folder resolution and
    // rights.
    {"IMAPSMTPCalls", InitializeIMAPSMTPCalls, FinalizeIMAPSMTPCalls},
    // The account saves' group shared folders.
    {"IMAPAccountCalls", InitializeIMAPAccountCalls, FinalizeIMAPAccountCalls},
    // The folders' journal writer; serves the directory cache's IMAP slots.
    {"IMAPUpdateQueue", InitializeIMAPUpdateQueue, FinalizeIMAPUpdateQueue},
    // The background comparison of folders with their directories; stopped
    // before the journal writer it reports to.
    {"IMAPSyncFilesQueue", InitializeIMAPSyncFilesQueue, FinalizeIMAPSyncFilesQueue},
    // The lock and index cache's clock and kill hook.
    {"IMAPIndexCacheUnit", InitializeIMAPIndexCacheUnit, FinalizeIMAPIndexCacheUnit},
    // The registry of the folders' locks, freed after every store object.
    {"MailboxLock", InitializeMailboxLock, FinalizeMailboxLock},
    // The filter of feed HTML in RSS messages: its library, loaded on first use.
    {"FeedHTMLFilter", InitializeFeedHTMLFilter, FinalizeFeedHTMLFilter},
    // Groupware-linked folders for the mailbox resolution.
    {"IMAPGWLinks", InitializeIMAPGWLinks, FinalizeIMAPGWLinks},
};

}  // namespace

TUnitList IMAPUnits() { return kUnits; }

}  // namespace gs
