// Part of unit AccountUnit; include AccountUnit.h.
// The account records of a domain: one file users.cfg per domain in the
// domain's folder under the configuration folder, a plain array of 2848-byte
// TUserSetting records, each scrambled on its own (no header, no count; the
// record count is the file size divided by 2848). A record's number is its
// 0-based place in the file and the account's handle in file storage; new
// accounts are appended, so a record keeps its number. With the accounts in
// the database (AccountStorage 2) the same operations run on table Users and
// the account's U_ID takes the place of the record number.
//
// Every record read has TrueDomainIndex set from the domain read and, for a
// user, its password deciphered and MailBoxPath cut at the first NUL (the
// other kinds keep their bytes as stored); every user record written has its
// password enciphered. A record whose password cannot be deciphered is not
// read: its cipher text never stands in for the password. A
// domain whose name may not be a folder name (IsDomainFolderName) has no
// accounts here. Nothing here raises: failures are logged and reported by the
// result.
//
// Locks: readers take none (a writer never changes bytes a reader may be
// reading: an update replaces the whole file, an append only adds whole
// records past the count a reader took). Writers of this process serialise on
// thread lock 0, and with other processes on one process-wide lock file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "accounts/AccountCacheStamps.h"
#include "db/AccountRecords.h"
#include "db/DBMainUnitLookup.h"

namespace gs {

inline constexpr const char* kUsersFile = "users.cfg";
inline constexpr int32_t kAccountDomainNameMax = 95;
inline constexpr const char* kAccountWriteLockName = "AccountsFile";

// The domain's users.cfg: the configuration folder, the name, the file; ""
// for a name that may not be a folder name.
std::string UsersFileName(const std::string& domain);

// The record of one users.cfg record image (2848 bytes): unscrambled, and
// for a user the password deciphered and MailBoxPath cut. False, with the
// record cleared, for an image of another size or a password that cannot be
// deciphered.
bool AccountFromFileImage(std::string_view image, TUserSetting& account);
// The image users.cfg holds for a record: the password enciphered (users
// only) and the whole scrambled. False when the password cannot be stored.
bool AccountFileImage(const TUserSetting& account, std::string& image);

// Reads the account with that record number (file) or U_ID (database) into
// account. The number of the domain's accounts when it was read; 0 when it
// was not (no such record, no file, no database), and account is then not
// to be used.
int32_t ReadAccountRecord(const std::string& domain, TUserSetting& account, int32_t number);
// The n-th account of the domain (0-based; database: in the table's order):
// its record number (file) or U_ID (database) when it was read, -1 when not.
int32_t AccountByPosition(const std::string& domain, TUserSetting& account, int32_t n);
// The record number (file) or U_ID (database) of the first account of the
// domain that holds the alias (any of its aliases, case ignored; a group
// reference "[group]" among them matches the group's members); -1 when none.
int32_t FindAccountRecordIndex(const std::string& domain, const std::string& alias);
// FindAccountRecordIndex and then ReadAccountRecord of the number found: the
// number, or -1 when no record was read. In file storage the index and the
// record come from one open of users.cfg.
int32_t ReadAccountRecordByAlias(const std::string& domain, const std::string& alias, TUserSetting& account);
// Writes the record at its number in the domain's users.cfg (file storage;
// the store step of saving an account): a number of -1 or the record count
// appends. The folder and file are made when missing (0600). The record
// number written, or -1 when nothing was written (a number past the count, a
// password the stored form cannot hold, a file that cannot be written). An
// update goes through a temporary name, so a failed write leaves the old
// file.
int32_t WriteAccountRecord(const std::string& domain, const TUserSetting& account, int32_t number);

// ---- enumeration ---------------------------------------------------------------

struct TUsersFileReader;
class IAccountListCache;

// One sequential walk over a domain's accounts. Open it with
// OpenAccountEnumeration, take records with NextAccountRecord until it
// answers True, and always close it with CloseAccountEnumeration (also after
// a failed open; closing twice does nothing). Not copyable: it may hold an
// open file or a pooled database query.
struct TAccountEnumeration {
  TAccountEnumeration();
  ~TAccountEnumeration();
  TAccountEnumeration(const TAccountEnumeration&) = delete;
  TAccountEnumeration& operator=(const TAccountEnumeration&) = delete;

  TUserSetting Account;  // the current record, filled by every successful step
  bool Opened = false;
  int32_t Position = -1;  // file road: 0-based number of the current record
  int32_t Count = 0;      // the records of the domain (file size, or the database count)
  std::string DomainName;
  bool FromDatabase = false;
  bool ListColumnsOnly = false;  // database road: only the columns an account list shows
  std::string Filter;            // the condition text, as given
  std::vector<TAccountFilterTerm> FilterTerms;  // the condition, parsed
  int32_t Returned = 0;
  int32_t Limit = 0;  // the most records returned; 0 = no limit
  // The account list cache serves the walk; the cache keeps its own state in
  // CacheHandle and CacheCursor.
  bool FromCache = false;
  void* CacheHandle = nullptr;
  int32_t CacheCursor = 0;

  std::unique_ptr<TUsersFileReader> File;  // file road
  TAccountSearchRec Search;                // database road
};

// Opens a walk over the domain's accounts. The filter is a condition over
// account properties (AccountFilter.h); one that does not parse is refused
// (False). skip records are passed over first (those the filter rejects are
// not counted); limit caps the records returned. With useCache the account
// list cache answers when it serves the domain. True when the walk is ready,
// possibly empty (no users.cfg).
bool OpenAccountEnumeration(const std::string& domain, TAccountEnumeration& e, const std::string& filter, int32_t skip,
                            bool listColumnsOnly, int32_t limit, bool useCache);
// The file road of OpenAccountEnumeration on a given users.cfg. True when
// ready (an absent file is an empty walk); False when the file exists and
// cannot be opened.
bool OpenAccountFile(const std::string& path, const std::string& domain, TAccountEnumeration& e, int32_t skip);
// False when a record was fetched into e.Account; True at the end (also
// after a read error). raw (file road): the record as stored, scrambled,
// with the filter not applied.
bool NextAccountRecord(TAccountEnumeration& e, bool raw = false);
// Passes over up to n records (capped at the count); the limit does not
// apply to them and they are not counted as returned.
void SkipAccountRecords(TAccountEnumeration& e, int32_t n);
// Whether a walk's filter keeps the record (always without a filter or a
// filter function).
bool AccountEnumerationKeeps(const TAccountEnumeration& e, const TUserSetting& account);
void CloseAccountEnumeration(TAccountEnumeration& e);

// The first user account of the domain whose MailBox is name (exactly, with
// case; the account list cache compares by its own name hash).
bool FindUserByMailbox(const std::string& name, const std::string& domain, TUserSetting& account);

// ---- the enumeration filter -------------------------------------------------------

// The function a file-road walk tests each record with (filter text, record;
// True keeps the record). It starts as EvaluateAccountFilter, so a walk
// filters from the start of the process; a later evaluator may replace it.
// nullptr: walks do not filter on the file road.
using TAccountFilterFunction = bool (*)(const std::string& filter, const TUserSetting& account);
TAccountFilterFunction AccountFilterFunction();
void SetAccountFilterFunction(TAccountFilterFunction function);

// ---- the account list cache ------------------------------------------------------

// What the account list cache offers the walks and the mailbox search. The
// cache's owner serves it (SetAccountListCache); without one, and while
// DisableAccountCaches is on, every walk reads users.cfg or the database.
class IAccountListCache {
public:
  // Starts a walk of the domain at skip. Sets e.FromCache when the cache
  // serves the domain; True when it delivers at least one account.
  virtual bool Begin(const std::string& domain, TAccountEnumeration& e, int32_t skip) = 0;
  // As NextAccountRecord: False when e.Account holds the next account.
  virtual bool Next(TAccountEnumeration& e) = 0;
  virtual void End(TAccountEnumeration& e) = 0;
  // Whether the cache holds the domain's list (loading it when allowed);
  // then found tells whether a user has the mailbox name, the first of them
  // copied into account. Called under thread lock 12.
  virtual bool FindMailbox(const std::string& domain, const std::string& name, TUserSetting& account,
                           bool& found) = 0;

  // The lookups of addresses and logins (AccountUnitLookup.h,
  // AccountUnitAuth.h); the defaults serve nothing. Names come lower-cased.
  // The cache takes its own locks. An address lookup reads the domain's
  // stamp (ReadDomainStamp) once, before it reads the storage, and hands it
  // to each of its questions; the record it keeps is filed under that stamp.
  //
  // Account list cache: the account holding the alias. served tells whether
  // the cache keeps the domain's list; a miss of a kept list is final.
  virtual bool GetCachedAccount(const std::string& alias, const std::string& domain, const TDomainStamp& stamp,
                                TUserSetting& account, bool& served);
  // Account list cache: copies of the domain's users whose mailbox name is
  // name, in list order; False when the cache does not keep the domain.
  virtual bool GetMailboxAccounts(const std::string& domain, const std::string& name,
                                  std::vector<TUserSetting>& accounts);
  // The same, the first of the users copied into first (found tells whether
  // there is one) and the others into more: a login checks its candidate in
  // the record it hands back, without a copy in between. The default asks
  // GetMailboxAccounts.
  virtual bool GetMailboxCandidates(const std::string& domain, const std::string& name, TUserSetting& first,
                                    bool& found, std::vector<TUserSetting>& more);
  // Simple account cache: a recently read account by alias or by mailbox
  // name, and the record read from the store to keep.
  virtual bool GetAccountByAlias(const std::string& alias, const std::string& domain, const TDomainStamp& stamp,
                                 TUserSetting& account);
  virtual bool GetAccountByUserName(const std::string& name, const std::string& domain, TUserSetting& account);
  virtual void AddAccount(const std::string& domain, const TDomainStamp& stamp, const TUserSetting& account);
  // Account list cache: the domain's settings record as last loaded; False
  // when the cache does not keep the domain.
  virtual bool CachedDomainConfig(const std::string& domain, TDomainConfig& config);
  // This process wrote the domain's accounts (WriteAccountRecord): what the
  // caches hold of the domain is dropped, since a write without a saver
  // moves no change stamp.
  virtual void AccountsWritten(const std::string& domain);

protected:
  IAccountListCache() = default;
  ~IAccountListCache() = default;
};
// Serves the cache (nullptr: none) and gives the one served before. The
// object must live until it is replaced.
IAccountListCache* SetAccountListCache(IAccountListCache* cache);
IAccountListCache* AccountListCache();

}  // namespace gs
