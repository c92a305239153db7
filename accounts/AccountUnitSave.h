// Part of unit AccountUnit; include AccountUnit.h.
// Saving an account and what follows a save: the one road by which a record
// reaches users.cfg or the accounts database, the rename of an account's
// files and memberships when its first alias changes, the groupware twin of
// group and resource accounts, and the check whether mail to an address
// would be taken at all.
//
// Seam (what, who fills it in production, who calls it):
//   IAccountSaveCalls  the directory and outside-library password pushes,
//                      directory synchronisation (synchronisation), the
//                      account change notice (configuration), RSS owners and
//                      shared group folders (IMAP store), antispam sender
//                      owners (content security) and the POP3/IMAP layout
//                      conversion (SMTP); called by SaveAccount,
//                      RenameAccount and SyncGroupwareGroup.
// The groupware service is reached over its command pipe
// (net/ServiceCommand.h), so tests answer it on a socket of their own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "accounts/AccountCacheStamps.h"
#include "db/AccountRecords.h"

namespace gs {

class TPipeClient;

// ---- settings ------------------------------------------------------------------------

// The server settings a save reads besides the login settings (whose
// DontCacheExternalPasswords and PasswordChangeRecords apply here too) and
// the welcome settings.
struct TAccountSaveSettings {
  // A changed password of a directory account is not pushed to the directory.
  bool SkipADPasswordChange = false;
  // Every save is pushed to the directory.
  bool DirectorySyncOnSave = false;
  // 1: the groupware is off.
  uint8_t GroupwareMode = 0;
  // The groupware login of the group commands. Never logged.
  std::string GroupwareAdminUser;
  std::string GroupwareAdminPassword;
  // A resource's events folder keeps its name.
  bool KeepResourceFolderName = false;
  // Milliseconds one groupware command may take (0: the pipe's default).
  uint32_t GroupwareTimeout = 0;
};
TAccountSaveSettings AccountSaveSettings();
void SetAccountSaveSettings(const TAccountSaveSettings& settings);

// ---- calls into later code -------------------------------------------------------------

class IAccountSaveCalls {
public:
  // Sets the password of the address in the domain's directory. Default:
  // no directory, refused.
  virtual bool ChangeDirectoryPassword(const std::string& domain, const std::string& address,
                                       const std::string& password);
  // Sets the password through the outside library named by authModeValue.
  // Default: no library, refused.
  virtual bool ChangeLibraryPassword(const std::string& address, const std::string& authModeValue,
                                     const std::string& password);
  // Whether the domain is one of the directory-synchronised domains.
  // Default: none is.
  virtual bool IsDirectoryDomain(const std::string& domain);
  // Pushes a saved account to the directory (update: an existing account).
  // Default: nothing.
  virtual void SyncAccountToDirectory(const TUserSetting& oldAccount, const TUserSetting& newAccount,
                                      const std::string& domain, bool update);
  // An account of the domain changed (alias: its first alias before the
  // save, or after it for a new account). Default: the configuration's
  // change notification (API lists, the domain's stamp, the journal).
  virtual void AccountChanged(const std::string& domain, const std::string& alias, TAccountChangeType change);
  // Hands the RSS feeds of the old address to the new one. Default: nothing.
  virtual void RenameRSSUser(const std::string& oldAddress, const std::string& newAddress);
  // Hands the antispam sender records of the old address to the new one.
  // Default: no antispam database (False).
  virtual bool RenameSendersOwner(const std::string& oldAddress, const std::string& newAddress);
  // Registers (or with remove drops) the shared IMAP folder of a group.
  // Default: nothing.
  virtual void SetSharedGroupFolder(const std::string& address, const std::string& folder, bool remove);
  // Checks (check) or performs the conversion of a mailbox between the POP3
  // and IMAP layouts; True when there is something to convert or it was
  // converted. Default: nothing to convert.
  virtual bool ConvertMailboxFolders(const std::string& mailboxPath, bool wasIMAP, bool check);
  // A control-service command with two arguments; True when a reply came.
  // Default: the control service's command pipe.
  virtual bool CallControlCommand(const std::string& command, const std::string& a1, const std::string& a2);

protected:
  constexpr IAccountSaveCalls() = default;
  ~IAccountSaveCalls() = default;
};
// Serves the calls (nullptr: the defaults) and gives the ones served before.
// The object must live until it is replaced.
IAccountSaveCalls* SetAccountSaveCalls(IAccountSaveCalls* calls);
IAccountSaveCalls& AccountSaveCalls();

// The calls of one filler that serves only some of them (several subsystems
// serve one each): the calls it does not override go to the calls served
// before it. Install at the filler's unit start-up, Remove at its end
// (fillers end in the reverse order).
class TAccountSaveCallsLayer : public IAccountSaveCalls {
public:
  constexpr TAccountSaveCallsLayer() = default;
  void Install();
  // Gives back the calls served before, unless another layer was served
  // over this one since, which then stays.
  void Remove();

  bool ChangeDirectoryPassword(const std::string& domain, const std::string& address,
                               const std::string& password) override;
  bool ChangeLibraryPassword(const std::string& address, const std::string& authModeValue,
                             const std::string& password) override;
  bool IsDirectoryDomain(const std::string& domain) override;
  void SyncAccountToDirectory(const TUserSetting& oldAccount, const TUserSetting& newAccount,
                              const std::string& domain, bool update) override;
  void AccountChanged(const std::string& domain, const std::string& alias, TAccountChangeType change) override;
  void RenameRSSUser(const std::string& oldAddress, const std::string& newAddress) override;
  bool RenameSendersOwner(const std::string& oldAddress, const std::string& newAddress) override;
  void SetSharedGroupFolder(const std::string& address, const std::string& folder, bool remove) override;
  bool ConvertMailboxFolders(const std::string& mailboxPath, bool wasIMAP, bool check) override;
  bool CallControlCommand(const std::string& command, const std::string& a1, const std::string& a2) override;

protected:
  ~TAccountSaveCallsLayer() = default;
  // The calls served before this layer (the defaults when none was).
  IAccountSaveCalls& Below();

private:
  IAccountSaveCalls* FBelow = nullptr;
};

// ---- saving ----------------------------------------------------------------------------

inline constexpr const char* kSaveAliasEmpty = "Error saving account: User alias is empty";
inline constexpr const char* kSaveFileFailed = "Error saving account: Can not write user %s into file";
inline constexpr const char* kSaveDatabaseFailed = "Error saving account: Can not save user %s into database";
inline constexpr const char* kSavePasswordRefused =
    "Warning saving account: Can not change user password in AD, password reseted";

// Stores the account at its record number (-1: a new account, appended; the
// number written comes back) and brings the rest of the system in line:
// mailbox folder, member and organizer files, outside passwords, change
// notice and log, rename of everything named after the first alias, welcome
// message, responder and activity files, mailbox layout, directory and
// groupware. A refused outside password change keeps the stored password
// and, with abortOnOutsideFailure, saves nothing. A renamed user's mailbox
// folder moves before the record changes: when it cannot move, nothing is
// saved. True when stored (for groups and resources: and synchronised to the
// groupware).
bool SaveAccount(const std::string& domain, TUserSetting& account, int32_t& recordNumber, const std::string& author,
                 bool noOutsidePassword = false, bool abortOnOutsideFailure = false);
// SaveAccount in the address's domain at the record that holds its local
// part (appended when none). False for an empty address.
bool SaveAccountByAddress(const std::string& address, TUserSetting& account, const std::string& author);
// Replaces oldMember by newMember in every group and mailing list that lists
// it; both must be addresses or both group references. True when a list
// changed.
bool RenameGroupMember(const std::string& oldMember, const std::string& newMember);

// ---- rename -----------------------------------------------------------------------------

// Carries a changed first alias (or domain) along: paths under the domain's
// configuration folder, antispam senders or template file, groupware owner,
// mailbox folder, archive folder, group memberships. The mailbox folder moves
// first; when it cannot, nothing else is done and the result is False. Later
// steps that fail are logged and make the result False; they do not stop
// the steps after them.
bool RenameAccount(const std::string& oldDomain, const std::string& newDomain, const TUserSetting& oldAccount,
                   TUserSetting& newAccount);
// RenameAccount's two halves, for SaveAccount, which stores the record
// between them. The mailbox folder of the old record moved to that of the
// new one (back: the other way, undoing a move whose record was not stored).
bool MoveRenamedMailbox(const std::string& oldDomain, const std::string& newDomain, const TUserSetting& oldAccount,
                        const TUserSetting& newAccount, bool back);
// The other steps; ok turns False when one fails.
void RenameFollowUps(const std::string& oldDomain, const std::string& newDomain, const TUserSetting& oldAccount,
                     TUserSetting& newAccount, bool& ok);

// ---- groupware groups ------------------------------------------------------------------

// A result table of the groupware: a line of "&"-separated column names
// (case ignored) and one line of "&"-separated, URL-encoded values per row.
class TGroupwareResultTable {
public:
  // False when there is no header line (an empty or failed reply).
  bool Parse(const std::string& reply);
  bool HasColumn(const std::string& name) const;
  size_t Rows() const { return FRows.size(); }
  // The decoded value; "" when the column is not in the header or the row
  // is cut short.
  std::string Field(size_t row, const std::string& name) const;

private:
  std::map<std::string, size_t> FColumns;
  std::vector<std::vector<std::string>> FRows;
};

// One groupware session under the administrator's login, its commands over
// one held connection to the groupware service; closed with "LogoutUser" when
// the object goes.
class TGroupwareSession {
public:
  TGroupwareSession();
  ~TGroupwareSession();
  TGroupwareSession(const TGroupwareSession&) = delete;
  TGroupwareSession& operator=(const TGroupwareSession&) = delete;
  // "LoginUser"; False when the groupware gave no session.
  bool Open();
  // A command's reply, "" when none came.
  std::string Call(const std::string& name, const std::string& a1 = "", const std::string& a2 = "",
                   const std::string& a3 = "");
  const std::string& Id() const { return FSession; }

private:
  std::unique_ptr<TPipeClient> FPipe;
  std::string FSession;
  uint32_t FTimeout = 0;
};

// Creates or updates (or with remove deletes) the groupware twin of a group
// or resource account. False when the groupware gave no session, no group
// handle or refused the group; True otherwise, also when nothing was sent.
bool SyncGroupwareGroup(const std::string& domain, const TUserSetting& account, bool remove, bool wasShared,
                        bool noReminders);
// Runs SyncGroupwareGroup for every group that lists the address.
void SyncGroupsOfAccount(const std::string& address);

// The groupware's rights values of member levels 0 and 3.
inline constexpr int32_t kGroupwareRightsLevel0 = static_cast<int32_t>(0x80000060u);
inline constexpr int32_t kGroupwareRightsLevel3 = static_cast<int32_t>(0x80000062u);
// The IMAP folder name (modified UTF-7) of a UTF-8 title.
std::string ModifiedUTF7FolderName(const std::string& utf8);

// ---- deliverability ----------------------------------------------------------------------

using TVisitedAddresses = std::set<std::string>;
// Whether mail to the address would be taken: served accounts, their
// redirects and forwards, and the domain's rule for unknown users followed,
// each address at most once. visited: none for the outermost call.
bool IsAddressDeliverable(const std::string& address, TVisitedAddresses* visited = nullptr);
// True when the address (case ignored) was not in the set yet, and adds it.
bool AddVisitedAddress(TVisitedAddresses& visited, const std::string& address);

void FinalizeAccountSave();

}  // namespace gs
