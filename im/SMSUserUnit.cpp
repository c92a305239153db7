/*
 * Decides whether a user may send text messages and counts the parts sent per month.
 * AuthenticateSMSUser tries the stand-alone list first and the accounts second, and hands back a
 * record; it only checks, while ReserveSent repeats the limit check together with the count. A
 * record with FIndex -1 is an account's and keeps its counters in statistics files at up to three
 * levels. A record from the shared list carries its position there, and its changed counters stay
 * in memory until the list is saved. Thread lock 3 guards the list, StatsLock the statistics
 * files, and CounterLock with a named mutex the accounts' limit checks.
 */
#include "im/SMSUserUnit.h"

#include <cmath>
#include <mutex>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/ThreadLocks.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitAccess.h"
#include "accounts/AccountUnitAuth.h"
#include "accounts/AccountUnitCalls.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/UserGroupsIndex.h"
#include "accounts/UserGroupsUnit.h"
#include "crypto/MD5.h"
#include "crypto/SecretBytes.h"
#include "db/AccountRecords.h"
#include "db/StructureUnit.h"
#include "im/SMSEntries.h"
#include "im/SMSGatewayUnit.h"
#include "im/SMSService.h"
#include "im/SMSSettings.h"
#include "mime/MimeUnitText.h"
#include "platform/DateTimeCore.h"
#include "platform/PrivateFile.h"
#include "platform/ProcessMutex.h"
#include "runtime/CommandUnitHooks.h"

namespace gs {

using SMSUserUnit::TSMSUserInfo;
using SMSUserUnit::TSMSUserInfoList;

namespace {

constexpr size_t kSettingsFields = 10;
constexpr const char* kUsersLineBreak = "\r\n";

// The stand-alone list and what is known of its file.
struct TSMSUserList {
  TSMSUserInfoList Users;
  // The file's age value at the last load or save. LoadSMSUsers compares it for inequality only,
  // so a file put back with an older date is reloaded too.
  int32_t FileDate = 0;
  // Set when a send changes counters in the list, cleared by a load and by a save;
  // SaveChangedSMSUsers writes nothing while it is false.
  bool Dirty = false;
  // Every "smsstat.dat" read-modify-write of this process.
  std::mutex StatsLock;
  // The limit checks with their counts, of this process; the named mutex
  // of each account's counter orders them with other processes.
  std::mutex CounterLock;
};

TSMSUserList* gList = nullptr;

TSMSUserList& List() {
  // Outside the unit table (fuzzing a reader) the list is made on first use.
  if (!gList) gList = new TSMSUserList;
  return *gList;
}

std::string ServerFolder() { return ConfigPath(); }
std::string DomainFolder(const std::string& domain) { return ConfigPath() + domain + "/"; }

std::string UsersFileName(const std::string& fileName) {
  return fileName.empty() ? ServerFolder() + kSMSUsersFile : fileName;
}

// Zero means "never" on both sides: it is kept as 0 here and in DateOfUnix instead of being
// converted, so a record that never sent does not come back with a date in 1970.
int64_t UnixOf(TDateTime value) { return value == 0 ? 0 : DateTimeToUnixTimeDef(value); }

TDateTime DateOfUnix(int64_t seconds) {
  TDateTime local = 0;
  if (seconds == 0 || !TryUnixSecondsToLocal(seconds, local)) return 0;
  return local;
}

// Always returns at least one field, and a trailing separator yields an empty last one: "a:b:"
// gives "a", "b" and "". When no separator is left, find returns npos and the minimum turns that
// into the end of the line, which also ends the loop.
std::vector<std::string> Fields(const std::string& line, char separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (start <= line.size()) {
    const size_t end = std::min(line.find(separator, start), line.size());
    fields.push_back(Trim(line.substr(start, end - start)));
    start = end + 1;
  }
  return fields;
}

// The ";"-separated ids, trimmed, empty ones left out.
std::vector<std::string> GatewayIDs(const std::string& list) {
  std::vector<std::string> ids;
  for (std::string& id : Fields(list, ';'))
    if (!id.empty()) ids.push_back(std::move(id));
  return ids;
}

std::string FirstAliasAddress(const TUserSetting& account, const std::string& domain) {
  return CutAtSemicolon(account.Get(TUserSetting::Alias)) + "@" + domain;
}

bool SaveWhole(const std::string& fileName, const std::string& text) {
  return SaveStringToFile(text, fileName, false, false, false, true);
}

}  // namespace

// The texts are compared for equality only, so both sides must come from this format: a day in
// March 2024 gives "2024.03". A date that cannot be decoded gives "", which CheckMonth takes as
// "no month yet".
std::string SMSMonthText(TDateTime Date) {
  TDecodedDateTime d{};
  if (!TryDecodeDateTime(Date, d)) return std::string();
  char text[16];
  snprintf(text, sizeof text, "%04d.%02d", d.Year, d.Month);
  return text;
}

namespace SMSUserUnit {

TSMSUserInfo::TSMSUserInfo(const std::string& MailBoxPath, const std::string& DomainStr)
    : FMailBoxPath(MailBoxPath), FDomainStr(DomainStr) {}

std::unique_ptr<TSMSUserInfo> TSMSUserInfo::CreateFromSysAuthItem(const TUserSetting* User,
                                                                  const std::string& DomainStr, bool AnyFile,
                                                                  bool& _Inherited) {
  auto info = std::make_unique<TSMSUserInfo>(User ? FullMailboxPath(User->Get(UserFields::MailBoxPath)) : std::string(),
                                             DomainStr);
  info->LoadSettings(AnyFile, _Inherited);
  return info;
}

std::unique_ptr<TSMSUserInfo> TSMSUserInfo::CreateStatsOnly(const TUserSetting* User, const std::string& DomainStr) {
  auto info = std::make_unique<TSMSUserInfo>(User ? FullMailboxPath(User->Get(UserFields::MailBoxPath)) : std::string(),
                                             DomainStr);
  info->LoadStats();
  return info;
}

std::unique_ptr<TSMSUserInfo> TSMSUserInfo::CreateDuplicate() const {
  auto copy = std::make_unique<TSMSUserInfo>(FMailBoxPath, FDomainStr);
  copy->CopyInstance(*this);
  return copy;
}

// This check, LoadSettingsText and SaveSettingsText are the virtual access to the settings. The
// statistics files do not pass through them, so overriding these three does not move the counters.
bool TSMSUserInfo::SettingsFileExists(const std::string& FileName) const { return FileExistsUtf8(FileName, false); }

std::string TSMSUserInfo::LoadSettingsText(const std::string& FileName) const {
  return FileName.empty() ? std::string() : LoadFileToString(FileName, false, false, false);
}

bool TSMSUserInfo::SaveSettingsText(const std::string& FileName, const std::string& Text) const {
  return !FileName.empty() && SaveWhole(FileName, Text);
}

// Copies FIndex as well, so a duplicate made for matching still knows its place in the list and
// RegisterSent or ReserveSent can find the entry again. A new field of the class has to be added
// here, or duplicates lose it.
void TSMSUserInfo::CopyInstance(const TSMSUserInfo& SMSUser) {
  FInActive = SMSUser.FInActive;
  FUser = SMSUser.FUser;
  FPass = SMSUser.FPass;
  FDesc = SMSUser.FDesc;
  FID = SMSUser.FID;
  FNoGateway = SMSUser.FNoGateway;
  FMaxSend = SMSUser.FMaxSend;
  FExpire = SMSUser.FExpire;
  FSent = SMSUser.FSent;
  FPrevSent = SMSUser.FPrevSent;
  FLastSentDate = SMSUser.FLastSentDate;
  FMailBoxPath = SMSUser.FMailBoxPath;
  FDomainStr = SMSUser.FDomainStr;
  FIndex = SMSUser.FIndex;
  FSettingsFile = SMSUser.FSettingsFile;
  // The month travels with the counters it belongs to, and the ids as read
  // with the list they were checked into.
  FMonthStr = SMSUser.FMonthStr;
  FIDNotGWChecked = SMSUser.FIDNotGWChecked;
}

bool TSMSUserInfo::SaveSettingsToFile(const std::string& FileName) const {
  return SaveSettingsText(FileName, GetSettingsLine());
}

void TSMSUserInfo::ReplaceStats() {
  std::lock_guard lock(List().StatsLock);
  SaveStatsToFile(GetStatsFileName());
}

// Walks from the account to the server and stops at the first usable level. With AnyFile, a
// missing account file and an existing domain file, levels reaches 2 and _Inherited is true; a
// record with neither folder starts at the server with levels 1, which is its own level. The
// server's name is returned even when that file is missing, and the settings then load as empty.
std::string TSMSUserInfo::GetAccessModeSettingsFile(bool AnyFile, bool& _Inherited) const {
  int levels = 0;
  std::string file;
  const auto wanted = [&] { return file.empty() || (AnyFile && !SettingsFileExists(file)); };
  if (!FMailBoxPath.empty()) {
    file = FMailBoxPath + kSMSSettingsFile;
    levels = 1;
  }
  if (!FDomainStr.empty() && wanted()) {
    file = DomainFolder(FDomainStr) + kSMSSettingsFile;
    ++levels;
  }
  if (wanted()) {
    file = ServerFolder() + kSMSSettingsFile;
    ++levels;
  }
  _Inherited = levels > 1;
  return file;
}

// The text fields are URL-encoded because ":" separates the fields and a line break separates the
// records of the list. The gateway ids are written as they were read, not as filtered, so that
// saving does not drop ids whose gateway is not configured at the moment.
std::string TSMSUserInfo::GetSettingsLine() const {
  const std::string fields[kSettingsFields] = {URLEncode(FUser),
                                               URLEncode(FPass),
                                               URLEncode(FIDNotGWChecked.empty() ? FID : FIDNotGWChecked),
                                               URLEncode(FDesc),
                                               std::to_string(FMaxSend),
                                               std::to_string(FSent),
                                               std::to_string(UnixOf(FLastSentDate)),
                                               std::to_string(FPrevSent),
                                               std::to_string(static_cast<int64_t>(std::floor(FExpire))),
                                               FInActive ? "1" : "0"};
  std::string line;
  for (const std::string& field : fields) line += field + ":";
  return line;
}

// Missing fields become empty or 0, so an empty line gives a record without a monthly limit,
// expiry or gateway restriction. Resizing to the larger of the two sizes only ever adds fields;
// the line GetSettingsLine writes splits into eleven, the last being the empty text after the
// final ":".
void TSMSUserInfo::SetSettingsLine(const std::string& Line, intptr_t Index) {
  std::vector<std::string> f = Fields(Line, ':');
  f.resize(std::max(f.size(), kSettingsFields));
  FUser = URLDecode(f[0]);
  FPass = URLDecode(f[1]);
  FID = URLDecode(f[2]);
  FDesc = URLDecode(f[3]);
  FMaxSend = AnsiToInt(f[4]);
  FSent = AnsiToInt(f[5]);
  FLastSentDate = DateOfUnix(AnsiToInt64(f[6]));
  FPrevSent = AnsiToInt(f[7]);
  FExpire = AnsiToCardinal(f[8]);
  FInActive = AnsiToInt(f[9]) != 0;
  // The line holds no month of its own: the counters belong to the month of
  // the last send, so that they roll over like the statistics files'.
  FMonthStr = FLastSentDate != 0 ? SMSMonthText(FLastSentDate) : std::string();
  FIDNotGWChecked = FID;
  FNoGateway = false;
  // Inside the SMS service the list keeps only the configured gateways; when
  // none of those given is configured, no gateway is allowed.
  if (!FID.empty() && SMSService()) {
    // With "gw1;gw2" given and only gw2 configured, FID becomes "gw2". With neither configured FID
    // becomes "", which alone would mean any gateway, so FNoGateway has to be set along with it.
    std::string kept;
    for (const std::string& id : GatewayIDs(FID))
      if (FindGatewayIndex(id) != -1) kept += (kept.empty() ? "" : ";") + id;
    FID = kept;
    FNoGateway = kept.empty();
  }
  FIndex = Index;
  // A list record has no settings file of its own; with the name empty, SaveSettings returns false
  // and writes nothing. LoadSettings therefore sets the name only after this call.
  FSettingsFile.clear();
}

// The order matters: the settings line carries counters too, and LoadStats then replaces them with
// those of the statistics file, which are the ones that count for accounts.
void TSMSUserInfo::LoadSettings(bool AnyFile, bool& _Inherited) {
  const std::string file = GetAccessModeSettingsFile(AnyFile, _Inherited);
  SetSettingsLine(LoadSettingsText(file), -1);
  LoadStats();
  FSettingsFile = file;
}

bool TSMSUserInfo::SaveSettings() const { return SaveSettingsToFile(FSettingsFile); }

std::string TSMSUserInfo::GetStatsFileName() const {
  if (!FMailBoxPath.empty()) return FMailBoxPath + kSMSStatsFile;
  if (!FDomainStr.empty()) return DomainFolder(FDomainStr) + kSMSStatsFile;
  return ServerFolder() + kSMSStatsFile;
}

// The file holds sent, previous month's sent, last send in Unix seconds, and month, as in
// "12;30;1700000000;2023.11". Without the fourth field the month is taken from the last send, here
// 2023.11 as well. When the file is missing the record's counters are left as they are, which
// ReserveSent relies on.
bool TSMSUserInfo::LoadStatsFromFile(const std::string& FileName) {
  if (!FileExistsUtf8(FileName, false)) return false;
  std::vector<std::string> f = Fields(Trim(LoadFileToString(FileName, false, false, false)), ';');
  f.resize(std::max<size_t>(f.size(), 4));
  FSent = AnsiToInt(f[0]);
  FPrevSent = AnsiToInt(f[1]);
  FLastSentDate = DateOfUnix(AnsiToInt64(f[2]));
  FMonthStr = f[3];
  if (FMonthStr.empty() && FLastSentDate != 0) FMonthStr = SMSMonthText(FLastSentDate);
  return true;
}

bool TSMSUserInfo::SaveStatsToFile(const std::string& FileName) const {
  // Through a temporary name: a failed write keeps the old counts.
  return SaveWhole(FileName, std::to_string(FSent) + ";" + std::to_string(FPrevSent) + ";" +
                                 std::to_string(UnixOf(FLastSentDate)) + ";" + FMonthStr);
}

// An empty month is left alone, since there is nothing to roll over; AddSentCount fills it in.
bool TSMSUserInfo::CheckMonth() {
  const TDateTime now = SMSNow();
  const std::string month = SMSMonthText(now);
  if (FMonthStr.empty() || FMonthStr == month) return false;
  FPrevSent = FSent;
  FSent = 0;
  TDecodedDateTime d{};
  TryDecodeDateTime(now, d);
  // Today minus the day of the month is the last day of the previous month, and two days less is
  // still in that month. On 15 March 2024 this reaches 27 February, "2024.02": counters of that
  // month move to FPrevSent, while those of "2024.01" are too old to be the previous month's and
  // FPrevSent becomes 0.
  if (FMonthStr != SMSMonthText(std::floor(now) - d.Day - 2)) FPrevSent = 0;
  FMonthStr = month;
  return true;
}

// The month is checked before adding, so the first send of a new month does not land in the old
// month's total.
void TSMSUserInfo::AddSentCount(int32_t Count) {
  CheckMonth();
  // A record that never sent starts counting in this month.
  if (FMonthStr.empty()) FMonthStr = SMSMonthText(SMSNow());
  FSent += Count;
  FLastSentDate = SMSNow();
}

// Adds Count at every level that applies, each from its own file: account 5, domain 40 and server
// 100 become 8, 43 and 103 for three parts. Reading, adding and writing happen under one hold of
// StatsLock, so that threads do not overwrite each other's counts. A missing file starts from this
// record's counters. The record's own FSent is not changed here.
void TSMSUserInfo::UpdateStatsFiles(int32_t Count) {
  std::vector<std::string> files;
  if (!FMailBoxPath.empty()) files.push_back(FMailBoxPath + kSMSStatsFile);
  if (!FDomainStr.empty()) files.push_back(DomainFolder(FDomainStr) + kSMSStatsFile);
  files.push_back(ServerFolder() + kSMSStatsFile);
  for (const std::string& file : files) {
    try {
      std::lock_guard lock(List().StatsLock);
      TSMSUserInfo level({}, {});
      if (!level.LoadStatsFromFile(file)) {
        level.FSent = FSent;
        level.FPrevSent = FPrevSent;
        level.FLastSentDate = FLastSentDate;
        level.FMonthStr = FMonthStr;
      }
      level.AddSentCount(Count);
      level.SaveStatsToFile(file);
    } catch (const std::exception&) {
      // One level's file failing leaves the others counted.
    }
  }
}

void TSMSUserInfo::LoadStats() {
  const std::string file = GetStatsFileName();
  if (!FileExistsUtf8(file, false)) {
    // Only the counters of the record's own level seed its statistics: the
    // limits stay those of the settings that apply, which may be inherited.
    bool inherited = false;
    TSMSUserInfo own(FMailBoxPath, FDomainStr);
    own.SetSettingsLine(LoadSettingsText(GetAccessModeSettingsFile(false, inherited)), -1);
    FSent = own.FSent;
    FPrevSent = own.FPrevSent;
    FLastSentDate = own.FLastSentDate;
    FMonthStr = own.FMonthStr;
    // Creates the missing files without adding parts. It takes StatsLock itself, and that mutex is
    // not recursive, so the lock below may be taken only after this call.
    UpdateStatsFiles(0);
  }
  std::lock_guard lock(List().StatsLock);
  LoadStatsFromFile(file);
  // A rollover is written back at once, so the file and this record agree on the month even when
  // nothing is sent.
  if (CheckMonth()) SaveStatsToFile(file);
}

// Counts without checking the limit; ReserveSent is the variant that checks. For a list user the
// whole record replaces the entry at its index, settings included, and the file is written later.
// For an account the statistics files are updated right away.
bool TSMSUserInfo::RegisterSent(int32_t Count) {
  if (FIndex != -1) {
    AddSentCount(Count);
    TThreadLockGuard lock(kSMSUserListLock, kSMSUsersRegisterTag);
    TSMSUserList& list = List();
    if (FIndex >= 0 && static_cast<size_t>(FIndex) < list.Users.size()) {
      list.Users[FIndex]->CopyInstance(*this);
      list.Dirty = true;
    }
    return true;
  }
  {
    TThreadLockGuard lock(kSMSUserListLock, kSMSAccountRegisterTag);
    // Settings that cannot be saved must not keep the parts from being counted, so the exception
    // ends here and the statistics files are still updated.
    try {
      SaveSettings();
    } catch (const std::exception&) {
    }
  }
  UpdateStatsFiles(Count);
  return true;
}

bool TSMSUserInfo::ReserveSent(int32_t Count) {
  // A limit of 0 or less means no limit. The test looks at the count before this message, so a
  // message may pass the limit: with a limit of 100 and 99 sent, three parts are accepted and make
  // 102, and the next message is refused.
  const auto limitReached = [this] { return FMaxSend > 0 && FSent >= FMaxSend; };
  if (FIndex != -1) {
    // A stand-alone user's counters live in the list (saved lazily): checked
    // and counted there, under the list's lock. Only the counters are
    // copied back, so a reload of the list in between keeps its settings.
    TThreadLockGuard lock(kSMSUserListLock, kSMSUsersRegisterTag);
    TSMSUserList& list = List();
    // The index alone is not enough: a reload after this copy was made can put another user at the
    // same position, so the name must match before that entry's counters are used or changed.
    TSMSUserInfo* entry = FIndex >= 0 && static_cast<size_t>(FIndex) < list.Users.size() &&
                                  list.Users[FIndex]->FUser == FUser
                              ? list.Users[FIndex].get()
                              : nullptr;
    if (entry) {
      FSent = entry->FSent;
      FPrevSent = entry->FPrevSent;
      FLastSentDate = entry->FLastSentDate;
      FMonthStr = entry->FMonthStr;
    }
    CheckMonth();
    if (limitReached()) return false;
    AddSentCount(Count);
    if (entry) {
      entry->FSent = FSent;
      entry->FPrevSent = FPrevSent;
      entry->FLastSentDate = FLastSentDate;
      entry->FMonthStr = FMonthStr;
      list.Dirty = true;
    }
    return true;
  }
  const std::string statsFile = GetStatsFileName();
  // The mutex of this process comes first, then the named one shared with other processes, and the
  // statistics and list locks are taken inside both. Other code that needs several of these must
  // keep this order, or two threads can wait for each other.
  std::lock_guard counter(List().CounterLock);
  // Hashed: any path gives a short name for the lock file.
  TProcessMutex shared(kSMSCounterLockPrefix + MD5String(statsFile, true));
  shared.Lock();
  bool counted = false;
  try {
    {
      std::lock_guard lock(List().StatsLock);
      LoadStatsFromFile(statsFile);
      CheckMonth();
    }
    if (!limitReached()) counted = RegisterSent(Count);
  } catch (const std::exception&) {
    counted = false;
  }
  shared.Unlock();
  return counted;
}

// With no gateway named and no list of ids, GatewayID stays empty and the answer is still true, so
// the caller must be ready for an empty id. Ids are compared without regard to ASCII case.
bool TSMSUserInfo::GatewayAllowed(std::string& GatewayID) const {
  if (FNoGateway) return false;
  const std::vector<std::string> ids = GatewayIDs(FID);
  if (GatewayID.empty()) {
    GatewayID = ids.empty() ? std::string() : ids.front();
    return true;
  }
  if (ids.empty()) return true;
  for (const std::string& id : ids)
    if (SameTextAscii(id, GatewayID)) return true;
  return false;
}

}  // namespace SMSUserUnit

bool LoadSMSUsers(const std::string& FileName) {
  const std::string file = UsersFileName(FileName);
  TSMSUserList& list = List();
  // The date, the list and its flag change together: requests of several
  // threads look here at once.
  TThreadLockGuard lock(kSMSUserListLock, kSMSUsersLoadTag);
  const int32_t date = FileAgeUtf8(file, false);
  if (date == list.FileDate) return false;
  // Stored before reading, so a file that is missing or holds no users is not read again on each
  // request until its date changes.
  list.FileDate = date;
  const std::string text = FileExistsUtf8(file, false) ? LoadFileToString(file, false, false, false) : std::string();
  list.Users.clear();
  list.Dirty = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = Trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    auto user = std::make_unique<TSMSUserInfo>(std::string(), std::string());
    // The index is the number of users kept so far, not the line number, so blank lines do not
    // shift it away from the position in the vector. Trim has already removed the "\r" of each
    // line.
    user->SetSettingsLine(line, static_cast<intptr_t>(list.Users.size()));
    list.Users.push_back(std::move(user));
  }
  return true;
}

bool SaveSMSUsers(const std::string& FileName) {
  const std::string file = UsersFileName(FileName);
  TSMSUserList& list = List();
  bool saved;
  {
    TThreadLockGuard lock(kSMSUserListLock, kSMSUsersSaveTag);
    std::string text;
    for (const auto& user : list.Users) text += user->GetSettingsLine() + kUsersLineBreak;
    // The list holds the stand-alone users' passwords: only the service
    // user may read it.
    saved = text.empty() ? DeleteFileUtf8(file, false) || !FileExistsUtf8(file, false) : WritePrivateFile(file, text);
    // The new date is taken over so that the next LoadSMSUsers does not see this save as a change
    // from outside and reload the list.
    list.FileDate = FileAgeUtf8(file, false);
    list.Dirty = false;
  }
  return saved;
}

void SaveChangedSMSUsers() {
  if (!gList) return;
  TThreadLockGuard lock(kSMSUserListLock, kSMSUsersSaveTag);
  // Dirty is read under the same lock that the counting code holds when setting it. SaveSMSUsers
  // takes that lock again, so it has to stay re-enterable by the thread that holds it.
  if (gList->Dirty) SaveSMSUsers(std::string());
}

std::vector<std::string> SMSUserLines() {
  TThreadLockGuard lock(kSMSUserListLock, kSMSUsersLoadTag);
  std::vector<std::string> lines;
  for (const auto& user : List().Users) lines.push_back(user->GetSettingsLine());
  return lines;
}

// Info may be set although the result is false, when the record is found but inactive, expired, at
// its limit or not allowed the gateway; callers must go by the result. With Authenticated the
// stand-alone list is skipped and User is looked up as an account without a password.
bool AuthenticateSMSUser(const std::string& User, const std::string& Pass, std::string& GatewayID,
                         std::unique_ptr<TSMSUserInfo>& Info, bool Authenticated) {
  Info.reset();
  LoadSMSUsers(std::string());
  // The account User with Pass, checked at most once however many group
  // records ask, so a wrong password counts as one failed login.
  TUserSetting account;
  std::string domain;
  bool accountChecked = false, accountPassed = false;
  const auto accountAuthenticated = [&] {
    if (!accountChecked) {
      accountChecked = true;
      accountPassed =
          !Pass.empty() && AuthenticateUser(gmPASS, User, Pass, std::string(), account, domain, std::string(), true,
                                            false, true, nullptr, -1, std::string(), nullptr);
    }
    return accountPassed;
  };
  bool result = false;
  // No thread lock is held here: the matching works on copies, and the
  // account calls take the domain list's locks (index, then list lock 0),
  // so holding lock 0 around them would deadlock against a domain reload.
  {
    try {
      if (!Authenticated) {
        // Matched on copies: the list lock is not held while accounts are
        // asked.
        TSMSUserInfoList users;
        {
          TThreadLockGuard listLock(kSMSUserListLock, kSMSUsersLoadTag);
          for (const auto& user : List().Users)
            if (!user->FInActive) users.push_back(user->CreateDuplicate());
        }
        // The first match in list order wins, so a user's own entry and a group entry can give
        // different limits depending on which comes first. Once one matches, the account's
        // settings are not consulted, even if this entry then refuses the request.
        for (auto& user : users) {
          bool match;
          if (IsGroupReference(user->FUser)) {
            match = accountAuthenticated() && (IsAccountGroupRef(account, domain, user->FUser) ||
                                               IsGroupMember(FirstAliasAddress(account, domain),
                                                             user->FUser.substr(1, user->FUser.size() - 2), false));
          } else {
            // An empty password never matches; the compare tells nothing by
            // its time.
            match = !user->FPass.empty() && user->FUser == User && ConstantTimeEqual(user->FPass, Pass);
          }
          if (match) {
            Info = std::move(user);
            // The stand-alone counters roll over as the accounts' do.
            Info->CheckMonth();
            break;
          }
        }
      }
      if (!Info) {
        const bool found = Authenticated ? GetAccountSetting(User, account, true, &domain) : accountAuthenticated();
        if (found && CheckLoginAllowed(account, catSMS, domain, std::string(), false)) {
          bool inherited = false;
          Info = TSMSUserInfo::CreateFromSysAuthItem(&account, domain, true, inherited);
          // The settings may come from a domain or server file shared by many accounts, so the
          // name is replaced by the account's own address.
          Info->FUser = FirstAliasAddress(account, domain);
        }
      }
      if (Info) {
        const TDateTime today = std::floor(SMSNow());
        // The expiry day itself still counts as valid: with FExpire 45000 a send on day 45000
        // passes and one on day 45001 is refused. The limit test here is an early refusal that
        // reserves nothing, since other requests may be counted before this one.
        result = !Info->FInActive && Info->GatewayAllowed(GatewayID) &&
                 !(Info->FMaxSend > 0 && Info->FSent >= Info->FMaxSend) &&
                 !(Info->FExpire > 0 && today > std::floor(Info->FExpire));
      }
    } catch (const std::exception&) {
      result = false;
    }
  }
  // A wrong password waits, as every other login does.
  if (!Info && accountChecked && !accountPassed) LoginSleep(kFailedLoginDelayMs);
  return result;
}

void InitializeSMSUserUnit() {
  if (!gList) gList = new TSMSUserList;
  TSMSEntries entries = SMSEntries();
  entries.SaveSMSUsers = SaveChangedSMSUsers;
  SetSMSEntries(entries);
}

void FinalizeSMSUserUnit() {
  // The entry is removed only while it is still this unit's function, so a replacement set by
  // other code survives. It goes before the list is deleted, and nothing is saved here: changed
  // counters have to be written through that entry beforehand.
  if (SMSEntries().SaveSMSUsers == SaveChangedSMSUsers) {
    TSMSEntries entries = SMSEntries();
    entries.SaveSMSUsers = nullptr;
    SetSMSEntries(entries);
  }
  delete gList;
  gList = nullptr;
}

}  // namespace gs
