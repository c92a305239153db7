// Every seam whose filler is built is filled once the library has started
// (SEAMS.md lists who fills each).
#include <gtest/gtest.h>

#include "Components/Lib/HashInterface.h"
#include "Components/Lib/RuntimeHooks.h"
#include "accounts/AccountUnitCalls.h"
#include "accounts/DomainUnit.h"
#include "accounts/WelcomeMessages.h"
#include "config/AccountNotification.h"
#include "config/ConfigServices.h"
#include "crypto/Hash.h"
#include "db/AccountsDBHooks.h"
#include "db/DBMainUnit.h"
#include "db/DBMainUnitLookup.h"
#include "net/FastServiceCommunication.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitSettings.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {
namespace {

TEST(SeamsTest, TheLibraryFillsEverySeamItsSubsystemsServe) {
  // The shared test main has run the library's unit table.
  const TRuntimeHooks filled = RuntimeHooks();
  ResetRuntimeHooks();
  const TRuntimeHooks defaults = RuntimeHooks();
  RuntimeHooks() = filled;
  EXPECT_NE(filled.WriteLogLine, defaults.WriteLogLine);
  EXPECT_NE(filled.SaveStringToFileCached, defaults.SaveStringToFileCached);
  EXPECT_NE(filled.ServiceTypeName, defaults.ServiceTypeName);
  EXPECT_NE(filled.CallServiceCommand, defaults.CallServiceCommand);

  EXPECT_NE(CreateHash(THash_MD4::Class()), nullptr);
  EXPECT_NE(SettingsStore(), nullptr);
  EXPECT_NE(AccountsDBHooks().CryptAccountPassword, DefaultAccountsDBHooks().CryptAccountPassword);
  EXPECT_NE(AccountsDBHooks().InstallDomainList, DefaultAccountsDBHooks().InstallDomainList);
  EXPECT_NE(DBMainHooks().ClearDirectoryCacheConnections, nullptr);
  EXPECT_NE(DBMainHooks().UpdateDirectoryCacheDB, nullptr);
  const TDBLogWriter writer = SetDBLogWriter(nullptr);
  SetDBLogWriter(writer);
  EXPECT_NE(writer, nullptr);
  EXPECT_NE(DomainServices(), nullptr);
  const TDomainLiteralResolver resolver = SetDomainLiteralResolver(nullptr);
  SetDomainLiteralResolver(resolver);
  EXPECT_NE(resolver, nullptr);
  IConfigAccounts* configAccounts = SetConfigAccounts(nullptr);
  SetConfigAccounts(configAccounts);
  EXPECT_NE(configAccounts, nullptr);
  IConfigMailFlow* configMailFlow = SetConfigMailFlow(nullptr);
  SetConfigMailFlow(configMailFlow);
  EXPECT_NE(configMailFlow, nullptr);
  IDirCacheWriteCache* writeCache = SetDirCacheWriteCache(nullptr);
  SetDirCacheWriteCache(writeCache);
  EXPECT_NE(writeCache, nullptr);
  IDirectoryCalls* directoryCalls = SetDirectoryCalls(nullptr);
  SetDirectoryCalls(directoryCalls);
  EXPECT_NE(directoryCalls, nullptr);
  const TMessageIDMaker idMaker = SetMessageIDMaker(nullptr);
  SetMessageIDMaker(idMaker);
  EXPECT_NE(idMaker, nullptr);
  IServerMailCalls* serverMail = SetServerMailCalls(nullptr);
  SetServerMailCalls(serverMail);
  EXPECT_NE(serverMail, nullptr);
  // The directory cache takes the runtime's file changes and answers the
  // domain unit's folder sizes.
  EXPECT_NE(DirectoryCache(), nullptr);
  IDomainCalls* const calls = SetDomainCalls(nullptr);
  SetDomainCalls(calls);
  EXPECT_NE(calls, nullptr);
  // The directory cache keeps the account cache journal.
  EXPECT_NE(AccountCacheJournal(), nullptr);
  // Mail flow takes the SMTP engine's queue, logs and statistics.
  ISMTPMailFlow* const mailFlow = SetSMTPMailFlow(nullptr);
  SetSMTPMailFlow(mailFlow);
  EXPECT_NE(mailFlow, nullptr);
}

}  // namespace
}  // namespace gs
