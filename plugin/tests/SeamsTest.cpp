// Every seam whose filler is built is filled once the library has started
// (SEAMS.md lists who fills each).
#include <gtest/gtest.h>

#include "Components/Lib/HashInterface.h"
#include "Components/Lib/RuntimeHooks.h"
#include "accounts/AccountUnitCalls.h"
#include "accounts/DomainUnit.h"
#include "accounts/WelcomeMessages.h"
#include "accounts/dircache/DirectoryCacheTree.h"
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
#include "testsupport/TestSupport.h"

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
  // The IMAP store answers the directory cache's wrapper test and the SMTP
  // engine's folder names.
  const TWrapperFolderTest wrapperTest = SetWrapperFolderTest(nullptr);
  SetWrapperFolderTest(wrapperTest);
  EXPECT_NE(wrapperTest, nullptr);
  ISMTPIMAPStore* const imapStore = SetSMTPIMAPStore(nullptr);
  SetSMTPIMAPStore(imapStore);
  EXPECT_NE(imapStore, nullptr);
  // Content security signs, rewrites senders, reads catalogs and checks
  // NTLM responses (the version 1 example of password "Password").
  std::string plain;
  EXPECT_TRUE(SMTPContentSecurity().BATVOriginalAddress("prvs=0123456789=a@b.example", plain));
  EXPECT_EQ(plain, "<a@b.example>");
  TCatalogItem item;
  EXPECT_TRUE(SMTPContentSecurity().ReadCatalogItem("<NAME>n</NAME>", item));
  EXPECT_EQ(item.Name, "n");
  const std::string ntlm =
      test::Bytes({0x98, 0xde, 0xf7, 0xb8, 0x7f, 0x88, 0xaa, 0x5d, 0xaf, 0xe2, 0xdf, 0x77, 0x96, 0x88, 0xa1, 0x72,
                   0xde, 0xf1, 0x1c, 0x7d, 0x5c, 0xcd, 0xef, 0x13, 0x67, 0xc4, 0x30, 0x11, 0xf3, 0x02, 0x98, 0xa2,
                   0xad, 0x35, 0xec, 0xe6, 0x4f, 0x16, 0x33, 0x1c, 0x44, 0xbd, 0xbe, 0xd9, 0x27, 0x84, 0x1f, 0x94});
  EXPECT_TRUE(AccountCalls().NTLMResponseValid(ntlm, test::Bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}),
                                               "Password"));
}

}  // namespace
}  // namespace gs
