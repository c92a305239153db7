// From a folder name as a client or a delivery rule gives it to the mailbox
// it lies in: a folder of the account's own mailbox, another user's folder
// reached through "~" and the owner's address, a folder of a group shared
// mailbox, or the read-only mail archive.
//
// A name never leaves the mailbox it resolves into: one with an empty, "."
// or ".." level, a leading delimiter, a NUL or another control character
// fails, and the resolved folder must lie below the owner's mailbox root.
#pragma once

#include <string>

#include "imap/IMAPStoreRecords.h"
#include "imap/MailboxInfo.h"

namespace gs {

inline constexpr const char* kArchiveFolderName = "Archive";

// Whether a folder name (either delimiter) keeps to its mailbox: no empty,
// "." or ".." level, no leading delimiter, no control character. The empty
// name (the root) passes.
bool IsConfinedFolderName(const std::string& Name);

bool GetMailboxInfo(const TIMAPConnection& Connection, const std::string& FolderName, TMailboxInfo& Info);
// Groupware-linked folders, tried first for a connection that integrates
// the groupware: answered by imap/IMAPGWLinks from its start-up to its
// finalisation; nothing is linked before.
using TGWMailboxResolver = bool (*)(const TIMAPConnection& Connection, const std::string& FolderName,
                                    TMailboxInfo& Info);
void SetGWMailboxResolver(TGWMailboxResolver Resolver);
bool ResolveGeneralMailboxInfo(const TUserSetting& User, const std::string& Email, const std::string& FolderName,
                               MailboxInfo::TGeneralMailboxInfo& General);
bool ResolveSharedFolder(const std::string& FolderName, MailboxInfo::TGeneralMailboxInfo& General);
bool FillSpecificMailboxInfo(const MailboxInfo::TGeneralMailboxInfo& General, TSpecificMailboxInfo& Specific);
// Groupware on and, for a user, the groupware service allowed.
bool MayUseGroupware(const TUserSetting& Account);
// The nearest ancestor of FolderName that resolves (the empty name last);
// Rest is what lies below it. False when none does.
bool ResolveNearestFolder(const TIMAPConnection& Connection, const std::string& FolderName, TMailboxInfo& Info,
                          std::string& Rest);

}  // namespace gs
