// The resolved form of a folder name: whose mailbox it lies in, how it is
// shared and which directories and access-list file belong to it. Plain
// records; the resolution (MailboxResolution) fills them, the access lists
// (IMAPACL) and the group shares (SharedMailboxes) read them.
#pragma once

#include <string>

#include "db/StructureUnit.h"
#include "imap/IMAPStoreRecords.h"

namespace gs {

// The SMTP engine's seam has a record and an enumeration of these names too
// (its own small forms).
namespace MailboxInfo {

using IMAPStoreRecords::TSharingType;

struct TGeneralMailboxInfo {
  // Folder below the resolved mailbox's root in store form ("\" between
  // levels); "~spam" for the spam folder; empty for the root.
  std::string Folder;
  // The name the caller passed ("inbox" prefix in lower case), or the
  // shared name, a backslash and Folder.
  std::string RawMailbox;
  // RawMailbox before the spam-name mapping.
  std::string Mailbox;
  std::string OwnerEmail;
  // The shared root as the client sees it: "~" and the owner, a group
  // share's name, "Archive", or empty for the account's own folders.
  std::string FImaginaryMailbox;
  bool RootInselectable = false;
  TSharingType SharingType = TSharingType::NoSharing;
  // Group share: the folder of the owner's mailbox that is shared ("." the
  // whole mailbox) and who may enter (";" list of domains and group
  // references, "*" or empty for everybody).
  std::string FFolder;
  std::string FDomain;
  // Own folder and archive: the account.
  TUserSetting FUser;
};

struct TSpecificMailboxInfo {
  TSharingType SharingType = TSharingType::NoSharing;
  // The owner as the rights know him: first alias "@" domain.
  std::string AClOwnerEmail;
  std::string ACLFile;
  // Absolute paths, written with "/" and ending in one.
  std::string BaseMailboxPath;
  std::string FullMailboxPath;
  std::string FullFolderPath;
  // Group share: the owner's folder where the share starts (store form).
  std::string IMAPRoot;
  bool IsGW = false;
  char FolderType = 0;
  bool HasSpamFolder = false;
  TAliasAttribute UserAttribute = aaUser;
};

}  // namespace MailboxInfo

using MailboxInfo::TSpecificMailboxInfo;

struct TMailboxInfo {
  MailboxInfo::TGeneralMailboxInfo General;
  TSpecificMailboxInfo Specific;
};

}  // namespace gs
