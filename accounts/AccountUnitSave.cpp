/*
 * Saves an account record and carries the effects of the change to whatever depends on it.
 * SaveAccount loads the stored record into a TSaveState, PrepareExisting compares the two and
 * adjusts the new one, a renamed mailbox is moved, and StoreRecord writes to the database or
 * users.cfg. Notifications, rename steps, member files, groupware and directory sync follow only
 * after a successful store, and none of them undoes it. Outside work goes through the
 * IAccountSaveCalls in gCalls, where layers can be stacked over built-in defaults.
 */
#include "accounts/AccountUnitSave.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/SeamRegistry.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/SmallFilesCache.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountUnitCalls.h"
#include "accounts/AccountUnitCore.h"
#include "accounts/AccountUnitLogin.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/AccountUnitStore.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/DomainUnitCore.h"
#include "accounts/UserGroupsIndex.h"
#include "accounts/UserGroupsUnit.h"
#include "accounts/WelcomeMessages.h"
#include "config/AccountNotification.h"
#include "db/DBMainUnitUsers.h"
#include "mime/MimeUnitAddress.h"
#include "net/ServiceCommand.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitSettings.h"

namespace gs {

namespace {

std::mutex gSettingsLock;
// Null until settings are set and again after FinalizeAccountSave; readers then get default
// values. It is replaced and deleted under gSettingsLock, so AccountSaveSettings hands out a copy
// and never a pointer into it.
TAccountSaveSettings* gSettings = nullptr;

// Empty because the base class bodies further down are the defaults; this object ends every chain
// of layers.
class TDefaultSaveCalls final : public IAccountSaveCalls {};
constinit TDefaultSaveCalls gDefaultCalls;
// Null stands for gDefaultCalls. Both are constant-initialised, so code running during static
// initialisation can already use them.
constinit std::atomic<IAccountSaveCalls*> gCalls{nullptr};

constexpr const char* kRespondFile = "respond.dat";
constexpr const char* kLdapRenameCommand = "ldaprenameuserincache";
constexpr uint8_t kPOP3Service = 1;

// Replaces the first "%s" only and does no printf formatting, so a percent sign in an alias stays
// plain text. A format without "%s" comes back unchanged.
std::string WithAlias(const char* format, const std::string& alias) {
  std::string text = format;
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, alias);
  return text;
}

std::string FirstAlias(const TUserSetting& account) { return CutAtSemicolon(account.Get(TUserSetting::Alias)); }

// Where a save stores: the accounts database or users.cfg.
bool StoreRecord(const std::string& domain, const TUserSetting& account, int32_t& number, bool& isNew) {
  // On the database road isNew stays as the caller set it; only the file road below can turn it
  // True.
  if (DomainsInDatabase()) {
    bool saved = false;
    const bool entered = DBThreadSession(true);
    try {
      saved = DBSaveUser(domain, account, number);
    } catch (const std::exception& e) {
      // An exception leaves saved False, so it takes the same failure path as a refused save,
      // after the session has been closed.
      WriteLogException(ltMaintenance, kLogSystemSource, e, 1, 0);
    }
    // Only a session that this call entered is left again; one the caller already holds stays
    // open.
    if (entered) DBThreadSession(false);
    if (!saved) {
      LogMaintenance(WithAlias(kSaveDatabaseFailed, account.Get(TUserSetting::Alias)));
      return false;
    }
    // The file road tells the caches itself; a row written here must do the
    // same, or the caches keep the record as it was.
    if (IAccountListCache* cache = AccountListCache()) cache->AccountsWritten(LowerCaseAscii(domain));
    GroupAccountsWritten();
    return true;
  }
  // Stays -1 when the write throws, which the check below treats like a reported failure.
  int32_t written = -1;
  try {
    // The write serialises on thread lock 0 itself.
    written = WriteAccountRecord(domain, account, number);
  } catch (const std::exception& e) {
    WriteLogException(ltMaintenance, kLogSystemSource, e, 1, 0);
  }
  if (written < 0) {
    LogMaintenance(WithAlias(kSaveFileFailed, account.Get(TUserSetting::Alias)));
    return false;
  }
  // A record that landed elsewhere than asked was appended: asked for 5 and written at 9, the
  // account counts as new and number becomes 9.
  if (number < 0 || written != number) isNew = true;
  number = written;
  return true;
}

// The record count of the domain's users.cfg (0 when there is none).
int32_t UsersFileCount(const std::string& domain) {
  struct stat st {};
  const std::string file = UsersFileName(domain);
  if (file.empty() || ::stat(file.c_str(), &st) != 0) return 0;
  // Integer division drops an incomplete record at the end: a file of two and a half records
  // counts as 2.
  return static_cast<int32_t>(st.st_size / static_cast<off_t>(TUserSetting::kSize));
}

// The configuration-relative name of a member or organizer file named after
// the account: domain, "/", first alias and the suffix; "" when either part
// may not be a file name.
std::string AccountNamedFile(const std::string& domain, const std::string& alias, const std::string& suffix) {
  // The domain is lower-cased but the alias keeps its case: "Example.com", "Team" and ".txt" give
  // "example.com/Team.txt".
  if (!IsDomainFolderName(domain) || !IsDomainFolderName(alias)) return {};
  return LowerCaseAscii(domain) + "/" + alias + suffix;
}

// Moves a configuration file to a new name (both relative to the
// configuration folder, text after ";" ignored). A missing file is no error;
// a name that leaves the folder moves nothing.
bool MoveConfigFile(const std::string& from, const std::string& to) {
  const std::string source = ConfinedConfigFilePath(CutAtSemicolon(from));
  const std::string target = ConfinedConfigFilePath(CutAtSemicolon(to));
  if (source.empty() || target.empty() || source == target) return true;
  if (!FileExistsUtf8(source, true)) return true;
  // An existing target is never overwritten; the source then stays under its old name and the
  // caller gets False.
  if (FileExistsUtf8(target, true)) {
    LogMaintenance("Error saving account: Can not move " + source + " to " + target + ", the file exists");
    return false;
  }
  if (MoveFileUtf8(source, target, true)) return true;
  LogMaintenance("Error saving account: Can not move " + source + " to " + target);
  return false;
}

// What one save knows of the record before it stores it.
struct TSaveState {
  std::string Domain;
  // Stays default-constructed for a new account, so it is a basis for comparison only when IsNew
  // is False.
  TUserSetting Old;
  bool IsNew = false;
  bool Renamed = false;
  bool TypeChanged = false;
  bool PasswordChanged = false;
  // Set together with OldFile before the store; the move itself waits until the record naming the
  // new file is stored.
  bool FileMoveDue = false;
  // Tells the failure path of the store that the mailbox has to be moved back.
  bool FolderMoved = false;
  std::string OldFile;  // member or organizer file before the save
  TAccountChangeType Change = accPropertyChanged;
  std::string NotifiedAlias;
};

// The outside password push of a user whose password changed. False when
// the save must stop; a refusal otherwise keeps the stored password.
bool PushPassword(TSaveState& s, TUserSetting& account, bool noOutsidePassword, bool abortOnFailure) {
  const TAuthMode mode = account.Get(UserFields::AuthMode);
  const std::string password = account.Get(UserFields::Password);
  bool refused = false;
  std::string where;
  // SkipADPasswordChange spares directory accounts the push; library accounts have no such switch
  // and depend on noOutsidePassword alone.
  if (mode == amAD && !noOutsidePassword && !AccountSaveSettings().SkipADPasswordChange) {
    refused = !AccountSaveCalls().ChangeDirectoryPassword(s.Domain, FirstAlias(account) + "@" + s.Domain, password);
    where = "directory";
  } else if (mode == amDLL && !noOutsidePassword) {
    refused = !AccountSaveCalls().ChangeLibraryPassword(AccountAddress(account),
                                                        account.Get(UserFields::AuthModeValue), password);
    where = "library";
  }
  if (refused) {
    // The outside password stays what it was, so the stored one does too.
    LogMaintenance(kSavePasswordRefused);
    LogMaintenance("Password of " + FirstAlias(account) + "@" + s.Domain + " refused by the " + where +
                   (abortOnFailure ? ", account not saved" : ", the old password kept"));
    if (abortOnFailure) return false;
    // Changes the caller's record, so the rest of the save stores the old password. Clearing
    // PasswordChanged also keeps AfterUserSaved from recording a change that did not happen.
    account.Set(UserFields::Password, s.Old.Get(UserFields::Password));
    s.PasswordChanged = false;
    return true;
  }
  // The library has accepted the new password here, but with DontCacheExternalPasswords the record
  // must not hold it. The previously stored value goes back in and the save continues as if the
  // password were unchanged.
  if (mode == amDLL && !noOutsidePassword && LoginSettings()->DontCacheExternalPasswords) {
    account.Set(UserFields::Password, s.Old.Get(UserFields::Password));
    s.PasswordChanged = false;
  }
  return true;
}

// The kind-specific work before the store of an existing account.
bool PrepareExisting(TSaveState& s, TUserSetting& account, bool noOutsidePassword, bool abortOnFailure) {
  // Edits account in place, and has to run before MoveRenamedMailbox, which takes the target
  // folder from the record as changed here. False comes only from a refused password push with
  // abortOnFailure.
  const TAliasAttribute kind = account.Get(TUserSetting::Attribute);
  const std::string newFirst = FirstAlias(account);
  if (kind == aaUser) {
    // Only crossing the atPOP3 boundary counts. A change between two other types leaves this
    // False, and the mailbox layout is not converted.
    s.TypeChanged = (s.Old.Get(UserFields::AccountType) == atPOP3) != (account.Get(UserFields::AccountType) == atPOP3);
    // Only the old name's default folder follows the new name: a folder
    // the caller chose (now or before) stays where it is.
    const std::string folderPath = GetDomainFolderPath(s.Domain);
    // NewMailboxPath is run with the old alias to find out whether the stored path was the default
    // one. The path must also be the same in both records, or the caller has just chosen a folder.
    if (s.Renamed && account.Get(UserFields::MailBoxPath) == s.Old.Get(UserFields::MailBoxPath) &&
        s.Old.Get(UserFields::MailBoxPath) == NewMailboxPath(s.Domain, s.Old.Get(TUserSetting::Alias), folderPath)) {
      const std::string path = NewMailboxPath(s.Domain, account.Get(TUserSetting::Alias), folderPath);
      // When no valid default can be built for the new name, the record keeps the old path, and
      // the folder stays where it is.
      if (!path.empty()) account.Set(UserFields::MailBoxPath, path);
    }
    s.PasswordChanged = account.Get(UserFields::Password) != s.Old.Get(UserFields::Password);
    if (s.PasswordChanged && !PushPassword(s, account, noOutsidePassword, abortOnFailure)) return false;
  } else if (kind == aaMailingList || kind == aaGroup) {
    // Member files are handled only when neither the old nor the new record is alODBC.
    if (s.Old.Get(ListFields::SendAllLists) != alODBC && account.Get(ListFields::SendAllLists) != alODBC) {
      const std::string oldFile = s.Old.Get(ListFields::MailingListFile);
      const std::string newFile = account.Get(ListFields::MailingListFile);
      // Only the part before ";" decides whether the caller left the file name alone; text after
      // it may have changed in the same save.
      if (s.Renamed && CutAtSemicolon(oldFile) == CutAtSemicolon(newFile)) {
        const std::string base = MakeMailboxPath(newFirst + "@" + s.Domain, false);
        if (!base.empty()) {
          const size_t semi = newFile.find(';');
          const std::string rest = semi == std::string::npos ? std::string() : Trim(newFile.substr(semi + 1));
          // The text after ";" is kept, trimmed, and the semicolon is written even when nothing
          // follows: "old.txt; note" becomes the new base plus ".txt;note", and "old.txt" the new
          // base plus ".txt;".
          account.Set(ListFields::MailingListFile, base + ".txt;" + rest);
          s.OldFile = oldFile;
          s.FileMoveDue = true;
        }
      }
      if (ServerSettings().CrossProcessInvalidation > 0) {
        // The lookup works on a copy, so nothing it might change in the record gets stored. It
        // runs after the rename above, so the copy already carries the new file name.
        TUserSetting copy = account;
        const std::string file = GetGroupMemberFile(newFirst + "@" + s.Domain, copy, true);
        if (!file.empty()) TSmallFilesCache::RemoteInvalidate(kPOP3Service, file);
      }
    }
  } else if (kind == aaResource) {
    const std::string oldFile = s.Old.Get(ResourceFields::ResourceOrganizersFile);
    // Unlike the member file, the whole value is compared here, so any edit by the caller keeps
    // the file from following the new name.
    if (s.Renamed && oldFile == account.Get(ResourceFields::ResourceOrganizersFile)) {
      const std::string name = AccountNamedFile(s.Domain, newFirst, ".txt");
      if (!name.empty()) {
        account.Set(ResourceFields::ResourceOrganizersFile, name);
        s.OldFile = oldFile;
        s.FileMoveDue = true;
      }
    }
  }
  // Listeners are told the name from before the save, even after a rename; SaveAccount puts the
  // new name here for added accounts.
  s.NotifiedAlias = FirstAlias(s.Old);
  // The strongest change wins. From "bob;rob", saving "rob;bob" reports accPrimaryAliasChanged,
  // "bob;bobby" reports accAliasChanged, and an equal list reports accPropertyChanged.
  s.Change = s.Renamed ? accPrimaryAliasChanged
             : account.Get(TUserSetting::Alias) != s.Old.Get(TUserSetting::Alias) ? accAliasChanged
                                                                                    : accPropertyChanged;
  return true;
}

// Asks first with check True and converts with check False only if the answer was True. The
// direction comes from the old type, since the new record already holds the new one. The default
// call answers False, so without a layer nothing is converted.
void ConvertMailboxLayout(const TSaveState& s, const TUserSetting& account) {
  const std::string path = account.Get(UserFields::MailBoxPath);
  const bool wasIMAP = s.Old.Get(UserFields::AccountType) != atPOP3;
  if (AccountSaveCalls().ConvertMailboxFolders(path, wasIMAP, true))
    AccountSaveCalls().ConvertMailboxFolders(path, wasIMAP, false);
}

// The follow-ups of a stored user account.
void AfterUserSaved(const TSaveState& s, const TUserSetting& account) {
  WelcomeSavedAccount(s.Domain, account, s.IsNew);
  const std::string folder = FullMailboxPath(account.Get(UserFields::MailBoxPath));
  if (!folder.empty()) {
    // Only the low two bits select the mode; a stored 0x05 is compared as 1.
    const uint8_t respond = account.Get(UserFields::Respond) & 0x03;
    const std::string oldText = s.IsNew ? std::string() : s.Old.Get(UserFields::RespondWithValidity);
    // The file survives only when the mode is rOnce or rPeriod and the text is unchanged. For a
    // new account the old text counts as empty, so a first text also removes a leftover file.
    if ((respond != rOnce && respond != rPeriod) || account.Get(UserFields::RespondWithValidity) != oldText)
      DeleteFileCached(folder + kRespondFile, true, true);
    // Only the upper 16 bits are tested: 0x001E0000 gives 30 and passes, while a plain 30 gives 0.
    // An active file that already exists is not touched, so its time is kept.
    if ((static_cast<uint32_t>(account.Get(UserFields::ValidityReportDays_InactiveFor)) >> 16) != 0 &&
        !FileExistsUtf8(folder + kActiveFile, true))
      FileAgeOrTouch(folder + kActiveFile, true);
  }
  if (s.TypeChanged) ConvertMailboxLayout(s, account);
  if (!s.IsNew && s.PasswordChanged && LoginSettings()->PasswordChangeRecords) RecordPasswordChange(account, false);
}

}  // namespace

// ---- settings and calls ------------------------------------------------------------------

TAccountSaveSettings AccountSaveSettings() {
  std::lock_guard<std::mutex> guard(gSettingsLock);
  return gSettings ? *gSettings : TAccountSaveSettings();
}

void SetAccountSaveSettings(const TAccountSaveSettings& settings) {
  // The copy is made before the lock is taken: if it throws, the old settings stay in force, and
  // the lock covers only the swap.
  auto* fresh = new TAccountSaveSettings(settings);
  std::lock_guard<std::mutex> guard(gSettingsLock);
  delete gSettings;
  gSettings = fresh;
}

void FinalizeAccountSave() {
  std::lock_guard<std::mutex> guard(gSettingsLock);
  delete gSettings;
  gSettings = nullptr;
}

// With no layer serving this, a changed password counts as refused: the old one is kept, or the
// save stops when the caller asked for that. The library call below behaves the same.
bool IAccountSaveCalls::ChangeDirectoryPassword(const std::string&, const std::string&, const std::string&) {
  return false;
}
bool IAccountSaveCalls::ChangeLibraryPassword(const std::string&, const std::string&, const std::string&) {
  return false;
}
bool IAccountSaveCalls::IsDirectoryDomain(const std::string&) { return false; }
void IAccountSaveCalls::SyncAccountToDirectory(const TUserSetting&, const TUserSetting&, const std::string&, bool) {}
void IAccountSaveCalls::AccountChanged(const std::string& domain, const std::string& alias,
                                       TAccountChangeType change) {
  TAccountNotification::AccountChanged(domain, alias, change);
}
void IAccountSaveCalls::RenameRSSUser(const std::string&, const std::string&) {}
bool IAccountSaveCalls::RenameSendersOwner(const std::string&, const std::string&) { return false; }
void IAccountSaveCalls::SetSharedGroupFolder(const std::string&, const std::string&, bool) {}
bool IAccountSaveCalls::ConvertMailboxFolders(const std::string&, bool, bool) { return false; }
bool IAccountSaveCalls::CallControlCommand(const std::string& command, const std::string& a1,
                                           const std::string& a2) {
  TServiceCommandArgs args;
  args.A[0] = command;
  args.A[1] = a1;
  args.A[2] = a2;
  std::string reply;
  // The gs:: prefix is needed because the unqualified name would find this member function instead
  // of the free one.
  return gs::CallControlCommand(reply, args, 0, nullptr, false);
}

IAccountSaveCalls* SetAccountSaveCalls(IAccountSaveCalls* calls) { return ServeSeam(gCalls, calls, "SetAccountSaveCalls"); }
IAccountSaveCalls& AccountSaveCalls() {
  // Loaded once, so a table reset to null by another thread between the test and the use can not
  // yield a null reference.
  IAccountSaveCalls* calls = gCalls.load();
  return calls ? *calls : gDefaultCalls;
}

void TAccountSaveCallsLayer::Install() { FBelow = SetAccountSaveCalls(this); }

// Layers must come off in the reverse order of their installation. One that is not on top leaves
// gCalls alone and only loses its link, so a layer above that still calls it reaches the defaults
// from there.
void TAccountSaveCallsLayer::Remove() {
  if (&AccountSaveCalls() == this) SetAccountSaveCalls(FBelow);
  FBelow = nullptr;
}

IAccountSaveCalls& TAccountSaveCallsLayer::Below() { return FBelow ? *FBelow : gDefaultCalls; }

// This and the following overrides pass their arguments down unchanged, so a derived layer
// overrides only the calls it serves.
bool TAccountSaveCallsLayer::ChangeDirectoryPassword(const std::string& domain, const std::string& address,
                                                     const std::string& password) {
  return Below().ChangeDirectoryPassword(domain, address, password);
}
bool TAccountSaveCallsLayer::ChangeLibraryPassword(const std::string& address, const std::string& authModeValue,
                                                   const std::string& password) {
  return Below().ChangeLibraryPassword(address, authModeValue, password);
}
bool TAccountSaveCallsLayer::IsDirectoryDomain(const std::string& domain) { return Below().IsDirectoryDomain(domain); }
void TAccountSaveCallsLayer::SyncAccountToDirectory(const TUserSetting& oldAccount, const TUserSetting& newAccount,
                                                    const std::string& domain, bool update) {
  Below().SyncAccountToDirectory(oldAccount, newAccount, domain, update);
}
void TAccountSaveCallsLayer::AccountChanged(const std::string& domain, const std::string& alias,
                                            TAccountChangeType change) {
  Below().AccountChanged(domain, alias, change);
}
void TAccountSaveCallsLayer::RenameRSSUser(const std::string& oldAddress, const std::string& newAddress) {
  Below().RenameRSSUser(oldAddress, newAddress);
}
bool TAccountSaveCallsLayer::RenameSendersOwner(const std::string& oldAddress, const std::string& newAddress) {
  return Below().RenameSendersOwner(oldAddress, newAddress);
}
void TAccountSaveCallsLayer::SetSharedGroupFolder(const std::string& address, const std::string& folder,
                                                  bool remove) {
  Below().SetSharedGroupFolder(address, folder, remove);
}
bool TAccountSaveCallsLayer::ConvertMailboxFolders(const std::string& mailboxPath, bool wasIMAP, bool check) {
  return Below().ConvertMailboxFolders(mailboxPath, wasIMAP, check);
}
bool TAccountSaveCallsLayer::CallControlCommand(const std::string& command, const std::string& a1,
                                                const std::string& a2) {
  return Below().CallControlCommand(command, a1, a2);
}

// ---- saving ----------------------------------------------------------------------------

bool SaveAccount(const std::string& domain, TUserSetting& account, int32_t& recordNumber, const std::string& author,
                 bool noOutsidePassword, bool abortOnOutsideFailure) {
  if (account.Get(TUserSetting::Alias).empty()) {
    LogMaintenance(kSaveAliasEmpty);
    return false;
  }
  const TAliasAttribute kind = account.Get(TUserSetting::Attribute);
  // Filled before the comparison with the stored record, so a renamed user saved with an empty
  // path already gets the default folder of the new name.
  if (kind == aaUser && account.Get(UserFields::MailBoxPath).empty())
    account.Set(UserFields::MailBoxPath,
                NewMailboxPath(domain, account.Get(TUserSetting::Alias), GetDomainFolderPath(domain)));

  TSaveState s;
  s.Domain = domain;
  // Three outcomes for a given number: a stored record is changed, the position right after the
  // last one in users.cfg appends, anything else is refused. With five records, 0 to 4 change, 5
  // appends and 7 fails.
  if (recordNumber >= 0) {
    if (ReadAccountRecord(domain, s.Old, recordNumber) > 0) {
      s.Renamed = FirstAlias(s.Old) != FirstAlias(account);
      if (!PrepareExisting(s, account, noOutsidePassword, abortOnOutsideFailure)) return false;
    } else if (!DomainsInDatabase() && recordNumber == UsersFileCount(domain)) {
      recordNumber = -1;  // the position past the last record appends
    } else {
      // No stored record to compare with: nothing would tell a rename or a
      // password change apart, so nothing is written.
      LogMaintenance(WithAlias(DomainsInDatabase() ? kSaveDatabaseFailed : kSaveFileFailed,
                               account.Get(TUserSetting::Alias)));
      return false;
    }
  }
  if (recordNumber < 0) {
    s.IsNew = true;
    s.Change = accAdded;
    s.NotifiedAlias = FirstAlias(account);
    // The index is stored one higher than GetDomainIndex returns it, so domain 0 is saved as 1.
    account.Set(TUserSetting::TrueDomainIndex, GetDomainIndex(domain) + 1);
  }

  // A renamed user's folder moves before the record names it, and back when
  // the record cannot be stored: the account never points at a folder that
  // is not there.
  if (s.Renamed) {
    if (!MoveRenamedMailbox(domain, domain, s.Old, account, false)) return false;
    // Also True when there was no folder to move; moving back then finds nothing either and
    // succeeds.
    s.FolderMoved = true;
  }
  // Taken after an append position was turned into -1, so a failed append hands the caller -1 and
  // not the position passed in.
  const int32_t numberBefore = recordNumber;
  if (!StoreRecord(domain, account, recordNumber, s.IsNew)) {
    if (s.FolderMoved) MoveRenamedMailbox(domain, domain, s.Old, account, true);
    recordNumber = numberBefore;
    return false;
  }
  // Repeated because StoreRecord may have appended although a valid number was given; the change
  // prepared as an edit is then announced as an addition.
  if (s.IsNew) {
    s.Change = accAdded;
    s.NotifiedAlias = FirstAlias(account);
  }

  AccountSaveCalls().AccountChanged(domain, s.NotifiedAlias, s.Change);
  LogConfigChange(author, "", ExtractAddress(FirstAlias(account) + "@" + domain), s.IsNew, 2);
  if (s.Renamed) {
    const std::string oldAddress = FirstAlias(s.Old) + "@" + domain;
    const std::string newAddress = FirstAlias(account) + "@" + domain;
    if (kind == aaUser) LogAccountRename(FirstAlias(s.Old), FirstAlias(account), domain);
    bool renamedAll = true;
    // Old and new domain are the same, so the paths in the already stored record are not rebased.
    // Failed steps are logged there, and renamedAll does not enter the result.
    RenameFollowUps(domain, domain, s.Old, account, renamedAll);
    AccountSaveCalls().RenameRSSUser(oldAddress, newAddress);
    if (AccountSaveCalls().IsDirectoryDomain(domain))
      AccountSaveCalls().CallControlCommand(kLdapRenameCommand, oldAddress, newAddress);
  }

  // From here on the record is stored. Only a failed SyncGroupwareGroup turns this False, so a
  // False from SaveAccount does not prove that nothing was written; recordNumber is valid in that
  // case.
  bool result = true;
  if (kind == aaUser) {
    AfterUserSaved(s, account);
  } else if (kind == aaMailingList || kind == aaGroup || kind == aaResource) {
    if (s.FileMoveDue) {
      const std::string newFile = kind == aaResource ? account.Get(ResourceFields::ResourceOrganizersFile)
                                                     : account.Get(ListFields::MailingListFile);
      // A failed move is logged by MoveConfigFile and does not change the result; the stored
      // record already names the new file.
      MoveConfigFile(s.OldFile, newFile);
    }
    if (kind == aaGroup)
      result = SyncGroupwareGroup(domain, account, false, (s.Old.Get(ListFields::GroupwareFlags) & 0x01) != 0, false);
    else if (kind == aaResource)
      result = SyncGroupwareGroup(domain, account, false, false, s.IsNew);
  }

  // One copy serves both tests below, so a concurrent settings change can not split them.
  const TAccountSaveSettings settings = AccountSaveSettings();
  if (settings.DirectorySyncOnSave) {
    if (s.IsNew)
      AccountSaveCalls().SyncAccountToDirectory(account, account, domain, false);
    else
      AccountSaveCalls().SyncAccountToDirectory(s.Old, account, domain, true);
  }
  if ((s.IsNew || s.Renamed || settings.DirectorySyncOnSave) && settings.GroupwareMode != 1)
    SyncGroupsOfAccount(FirstAlias(account) + "@" + domain);
  return result;
}

bool SaveAccountByAddress(const std::string& address, TUserSetting& account, const std::string& author) {
  if (address.empty()) return false;
  const std::string domain = GetAddressDomain(address);
  // A negative index makes SaveAccount append a new account. The final number stays local, and a
  // refused outside password keeps the old one without stopping the save.
  int32_t number = FindAccountRecordIndex(domain, GetAddressLocalPart(address));
  return SaveAccount(domain, account, number, author, false, false);
}

bool RenameGroupMember(const std::string& oldMember, const std::string& newMember) {
  const bool oldRef = IsGroupReference(oldMember);
  // A group reference can only replace another reference, and an address another address; a mixed
  // pair changes nothing.
  if (oldRef != IsGroupReference(newMember)) return false;
  // Both lookups are finished before the first change, so editing the groups does not disturb the
  // list being walked.
  const std::string lines = GetMemberOfGroups(oldMember, false, false) + GetMemberOfGroups(oldMember, true, false);
  const std::string from = oldRef ? ExtractGroupName(oldMember) : oldMember;
  const std::string to = oldRef ? ExtractGroupName(newMember) : newMember;
  bool changed = false;
  for (std::string line : SplitText(lines, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string group = CutAtSemicolon(line);
    if (group.empty()) continue;
    if (ChangeGroupMember(from, group, false, to, "")) changed = true;
  }
  // False also means that no group listed the old member, so it is no sure sign of an error.
  return changed;
}

}  // namespace gs
