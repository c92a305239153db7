#include "plugin/UnitTable.h"

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "crypto/OpenSSLUnit.h"
#include "crypto/SSLOther.h"
#include "crypto/SSLUnit.h"
#include "mime/MimeUnit.h"
#include "mime/TNEFParserReader.h"
#include "net/DNSQueryUnit.h"
#include "net/IPv6Unit.h"
#include "net/HTTPUnit.h"
#include "net/FastServiceClient.h"
#include "net/SocketsUnit.h"
#include "crypto/PatternUnit.h"
#include "net/ServiceCommand.h"
#include "net/Services.h"
#include "Components/Lib/RegEx.h"
#include "Components/Lib/RuntimeHooks.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/iconvunit.h"
#include "Components/Lib/ThreadTools.h"
#include "crypto/Hash.h"
#include "config/MailTemplate.h"
#include "config/ServerLocalization.h"
#include "accounts/AccountUnit.h"
#include "config/APIVariables.h"
#include "config/ConfigServices.h"
#include "accounts/DomainUnit.h"
#include "accounts/SettingsStore.h"
#include "accounts/dircache/DirectoryCache.h"
#include "accounts/WelcomeMessages.h"
#include "db/DBLockUnit.h"
#include "db/DBMainUnit.h"
#include "db/DBMainUnitLogs.h"
#include "db/DBTypes.h"
#include "db/FBLSimple.h"
#include "db/FBLibrary.h"
#include "db/ODBCUnit.h"
#include "db/odbcdb.h"
#include "db/PQUnit.h"
#include "db/mysql41.h"
#include "db/mysqldb.h"
#include "db/postgredb.h"
#include "db/sqlite3.h"
#include "db/StructureUnit.h"
#include "db/sqlitedb.h"
#include "runtime/ControlTools.h"
#include "runtime/CommandUnit.h"
#include "runtime/ExternalNotificationUnit.h"
#include "runtime/FastCGI.h"
#include "Components/Lib/UtilsUnitProcess.h"
#include "runtime/FastLoggingUnit.h"
#include "smtp/SMTPUnit.h"
#include "versit/LDAPUnit.h"

namespace gs {

namespace {

// Keep in dependency order: a unit comes after every unit it uses.
constexpr TUnitEntry kUnits[] = {
    {"ErrorLogUnit", InitializeErrorLogUnit, FinalizeErrorLogUnit},
    {"RegEx", InitializeRegEx, FinalizeRegEx},
    // Defaults behind the calls up into the server runtime (numbered locks, values).
    {"RuntimeHooks", InitializeRuntimeHooks, FinalizeRuntimeHooks},
    {"StringUnit", InitializeStringUnit, FinalizeStringUnit},
    // Threads: the main thread's queue of synchronised calls.
    {"ThreadTools", InitializeThreadTools, FinalizeThreadTools},
    // Files and time.
    {"FileUnit", InitializeFileUnit, FinalizeFileUnit},
    // The hash classes, registered as the foundation's hash factory.
    {"Hash", InitializeHashUnit, FinalizeHashUnit},
    // Process helpers: platform flags and children left running.
    {"UtilsUnit", InitializeUtilsUnit, FinalizeUtilsUnit},
    // Mail-format helpers used by the foundation (URL extraction, zone bias).
    {"MimeUnit", InitializeMimeUnit, FinalizeMimeUnit},
    // Charset conversion: its two log-once holders.
    {"iconvunit", InitializeIconvUnit, FinalizeIconvUnit},
    // The MIME parser's TNEF decoder and the reader of marshalled TNEF parts.
    {"TNEFParserUnit", InitializeTNEFParserUnit, FinalizeTNEFParserUnit},
    // The OpenSSL binding, released after the TLS layer has let go of it.
    {"OpenSSLUnit", InitializeOpenSSLUnit, FinalizeOpenSSLUnit},
    {"SSLUnit", InitializeSSLUnit, FinalizeSSLUnit},
    // Certificate bindings: their server contexts go before the binding does.
    {"SSLOther", InitializeSSLOther, FinalizeSSLOther},
    // Pattern lists: frees the list-file cache at unload.
    {"PatternUnit", InitializePatternUnit, FinalizePatternUnit},
    {"IPv6Unit", InitializeIPv6Unit, FinalizeIPv6Unit},
    {"SocketsUnit", InitializeSocketsUnit, FinalizeSocketsUnit},
    // The command pipe's session lists, freed with whatever they hold.
    {"ServiceCommand", InitializeServiceCommand, FinalizeServiceCommand},
    // The process's inter-service client; its threads stop at unload.
    {"FastServiceComunication", InitializeFastServiceComunication, FinalizeFastServiceComunication},
    // Service hosting: the application object and the daemon flag.
    {"Services", InitializeServices, FinalizeServices},
    // The DNS client: its unit lock, and the AAAA lookup behind ResolveIPv6Host.
    {"DNSQueryUnit", InitializeDNSQueryUnit, FinalizeDNSQueryUnit},
    // The HTTP client's settings and its private download folder.
    {"HTTPUnit", InitializeHTTPUnit, FinalizeHTTPUnit},
    // Shared records: checks the settings layout, sets the defaults and serves
    // the settings to the runtime core.
    {"StructureUnit", InitializeStructureUnit, FinalizeStructureUnit},
    // Database access: the password-wrapping key, the SQLite client library
    // and the SQLite base folder.
    {"DBTypes", InitializeDBTypes, FinalizeDBTypes},
    {"sqlite3", InitializeSQLite3, FinalizeSQLite3},
    {"sqlitedb", InitializeSqliteDB, FinalizeSqliteDB},
    // The PostgreSQL client library and its driver's settings.
    {"PQUnit", InitializePQUnit, FinalizePQUnit},
    {"postgredb", InitializePostgreDB, FinalizePostgreDB},
    // The MySQL client library and its driver's settings.
    {"mysql41", InitializeMySQL41, FinalizeMySQL41},
    {"mysqldb", InitializeMySQLDB, FinalizeMySQLDB},
    // The Firebird client library and its driver.
    {"FBLibrary", InitializeFBLibrary, FinalizeFBLibrary},
    {"FBLSimple", InitializeFBLSimple, FinalizeFBLSimple},
    // The ODBC driver manager and its driver.
    {"ODBCUnit", InitializeODBCUnit, FinalizeODBCUnit},
    {"odbcdb", InitializeODBCDB, FinalizeODBCDB},
    // The accounts database lock's guard.
    {"DBLockUnit", InitializeDBLockUnit, FinalizeDBLockUnit},
    // The accounts database layer's query pool; its finalisation closes the
    // pool and frees the accounts lock.
    {"DBMainUnit", InitializeDBMainUnit, FinalizeDBMainUnit},
    // The database copy of log lines, handed to the log writer's hook.
    {"DBMainUnitLogs", InitializeDBMainUnitLogs, FinalizeDBMainUnitLogs},
    // Configuration: the API variable table (built on first use) and the
    // seams above it, given back to their defaults.
    {"APIVariables", [] {}, FinalizeAPIVariables},
    {"ConfigServices", [] {}, FinalizeConfigServices},
    // Localised server texts (read on first use) and the Content-ID counter
    // of template mail.
    {"ServerLocalization", InitializeServerLocalization, FinalizeServerLocalization},
    {"MailTemplate", InitializeMailTemplate, FinalizeMailTemplate},
    // Accounts: the stored password cipher and the hooks of the accounts rows.
    {"AccountUnit", InitializeAccountUnit, FinalizeAccountUnit},
    // The served domains' list, which the database loader fills.
    {"DomainUnit", InitializeDomainUnit, FinalizeDomainUnit},
    // The settings save's source (record, domain list, change log).
    {"SettingsStore", InitializeSettingsStore, FinalizeSettingsStore},
    // The mailbox directory cache's one object and its settings snapshot.
    {"DirectoryCache", InitializeDirectoryCache, FinalizeDirectoryCache},
    // The directory client's settings; its finalisation frees the driver.
    {"LDAPUnit", InitializeLDAPUnit, FinalizeLDAPUnit},
    // The welcome-message manager, freed here if the server made one.
    {"WelcomeMessages", InitializeWelcomeMessages, FinalizeWelcomeMessages},
    // The SMTP engine: its settings and the process-wide recipient counter.
    {"SMTPUnit", InitializeSMTPUnit, FinalizeSMTPUnit},
    // Resources and group chats answer calendar invitations (their delivery entries).
    {"SMTPUnitInvitations", InitializeSMTPInvitations, FinalizeSMTPInvitations},
    // FastCGI worker records, their environment and the keep-alive register.
    {"FastCGI", InitializeFastCGI, FinalizeFastCGI},
    // The outside notification plug-in's process-wide object (nothing loaded yet).
    {"ExternalNotificationUnit", InitializeExternalNotificationUnit, FinalizeExternalNotificationUnit},
    // The fast logger, which the log writer hands lines to: finalised after
    // it, so that the writer's last lines still reach it.
    {"FastLoggingUnit", InitializeFastLoggingUnit, FinalizeFastLoggingUnit},
    // Last of all: the numbered locks, thread-session pools and the log writer.
    {"CommandUnit", InitializeCommandUnit, FinalizeCommandUnit},
    // The backup scheduler and directory locks: a running backup logs, so it
    // is stopped before the log writer goes.
    {"ControlTools", InitializeControlTools, FinalizeControlTools},
};

size_t gInitialized = 0;

}  // namespace

const TUnitEntry* UnitTable(size_t& count) {
  count = sizeof(kUnits) / sizeof(kUnits[0]);
  return kUnits;
}

void InitializeUnits(TUnitObserver observer) {
  if (gInitialized != 0) return;
  for (const TUnitEntry& unit : kUnits) {
    if (observer) observer(unit.Name, true);
    unit.Initialize();
    ++gInitialized;
  }
}

void FinalizeUnits(TUnitObserver observer) {
  while (gInitialized > 0) {
    const TUnitEntry& unit = kUnits[--gInitialized];
    if (observer) observer(unit.Name, false);
    unit.Finalize();
  }
}

size_t InitializedUnitCount() { return gInitialized; }

}  // namespace gs
