// An account's first alias is its name: in its address, its default mailbox
// folder, the groupware owner, the antispam senders, group memberships and
// the template files of groups and resources. A rename carries them along.
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountUnitSave.h"
#include "accounts/DomainUnitCore.h"
#include "accounts/DomainUnitFiles.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitFiles.h"

namespace gs {

namespace {

constexpr const char* kTemplateSuffix = ".template.dat";

std::string Address(const TUserSetting& account, const std::string& domain) {
  return CutAtSemicolon(account.Get(TUserSetting::Alias)) + "@" + domain;
}

std::string WithoutDelimiter(std::string folder) {
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  return folder;
}

void RenameFailed(const std::string& what, const std::string& oldAddress, const std::string& newAddress) {
  LogMaintenance("Error renaming account " + oldAddress + " to " + newAddress + ": " + what);
}

// Moves a folder to a place that is free, its parent made first. A missing
// source is nothing to move; an existing target is never merged into.
bool MoveFolder(const std::string& from, const std::string& to, bool cached) {
  const std::string source = WithoutDelimiter(from);
  const std::string target = WithoutDelimiter(to);
  if (source == target || !DirectoryExistsUtf8(source, true)) return true;
  if (DirectoryExistsUtf8(target, true) || FileExistsUtf8(target, true)) return false;
  const std::string parent = ParentDirectory(target);
  if (!parent.empty() && !ForceDirectory(parent, true)) return false;
  return cached ? MoveFileCached(source, target, true, true) : MoveFileUtf8(source, target, true);
}

}  // namespace

// The mailbox folder of the old record moved to that of the new one (back:
// the other way, undoing a move whose record could not be stored).
bool MoveRenamedMailbox(const std::string& oldDomain, const std::string& newDomain, const TUserSetting& oldAccount,
                        const TUserSetting& newAccount, bool back) {
  const std::string oldAddress = Address(oldAccount, oldDomain);
  const std::string newAddress = Address(newAccount, newDomain);
  const std::string oldFolder = AccountMailboxPath(oldAccount, oldAddress);
  const std::string newFolder = AccountMailboxPath(newAccount, newAddress);
  if (oldFolder.empty() || newFolder.empty()) {
    RenameFailed("the mailbox folder is not a valid path", oldAddress, newAddress);
    return false;
  }
  const bool moved = back ? MoveFolder(newFolder, oldFolder, true) : MoveFolder(oldFolder, newFolder, true);
  if (!moved)
    RenameFailed(back ? "can not move the mailbox folder " + newFolder + " back to " + oldFolder
                      : "can not move the mailbox folder " + oldFolder + " to " + newFolder,
                 oldAddress, newAddress);
  return moved;
}

// Every step of a rename but the mailbox folder; ok turns False when one
// fails (each is logged and the others still run).
void RenameFollowUps(const std::string& oldDomain, const std::string& newDomain, const TUserSetting& oldAccount,
                     TUserSetting& newAccount, bool& ok) {
  const std::string oldAddress = Address(oldAccount, oldDomain);
  const std::string newAddress = Address(newAccount, newDomain);
  if (oldDomain != newDomain) RebaseAccountPaths(newAccount, oldDomain, newDomain, true);

  const TAliasAttribute kind = newAccount.Get(TUserSetting::Attribute);
  if (kind == aaUser) {
    AccountSaveCalls().RenameSendersOwner(oldAddress, newAddress);
  } else if (kind == aaGroup || kind == aaResource) {
    // Both names are built of parts that may be file names, inside the
    // configuration folder.
    const std::string oldAlias = CutAtSemicolon(oldAccount.Get(TUserSetting::Alias));
    const std::string newAlias = CutAtSemicolon(newAccount.Get(TUserSetting::Alias));
    if (IsDomainFolderName(oldDomain) && IsDomainFolderName(newDomain) && IsDomainFolderName(oldAlias) &&
        IsDomainFolderName(newAlias)) {
      const std::string from = ConfigFilePath(oldDomain + "/" + oldAlias + kTemplateSuffix, "", false);
      const std::string to = ConfigFilePath(newDomain + "/" + newAlias + kTemplateSuffix, "", false);
      if (FileExistsUtf8(from, true) && (FileExistsUtf8(to, true) || !MoveFileUtf8(from, to, true))) {
        RenameFailed("can not move " + from + " to " + to, oldAddress, newAddress);
        ok = false;
      }
    } else {
      RenameFailed("the template file name is not valid", oldAddress, newAddress);
      ok = false;
    }
  }

  if (AccountSaveSettings().GroupwareMode != 1) {
    TGroupwareSession session;
    if (session.Open()) {
      session.Call("RenameOwner", session.Id(), oldAddress, newAddress);
    } else {
      RenameFailed("no groupware session, the groupware owner keeps the old name", oldAddress, newAddress);
      ok = false;
    }
  }

  const TServerSettings& settings = ServerSettings();
  if (settings.ArchiveEnabled && !settings.ArchivePath.empty()) {
    const std::string from = MakeMailboxPath(oldAddress, false);
    const std::string to = MakeMailboxPath(newAddress, false);
    const std::string root = FolderWithDelimiter(settings.ArchivePath);
    if (from.empty() || to.empty() || !MoveFolder(root + from, root + to, false)) {
      RenameFailed("can not move the archive folder", oldAddress, newAddress);
      ok = false;
    }
  }

  RenameGroupMember(oldAddress, newAddress);
}

bool RenameAccount(const std::string& oldDomain, const std::string& newDomain, const TUserSetting& oldAccount,
                   TUserSetting& newAccount) {
  if (!MoveRenamedMailbox(oldDomain, newDomain, oldAccount, newAccount, false)) return false;
  bool ok = true;
  RenameFollowUps(oldDomain, newDomain, oldAccount, newAccount, ok);
  return ok;
}

}  // namespace gs
