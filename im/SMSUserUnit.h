// Unit SMSUserUnit: who may send SMS, through which gateways, how many parts
// a month and until when. Two sources: the stand-alone users of
// "smsusers.dat" (a name and password of their own, or an account group),
// and the server's accounts, whose settings lie in an "sms.dat" at account,
// domain or server level (the first one found applies) and whose counters
// are kept per month in "smsstat.dat" files at the same three levels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/VclBase.h"

namespace gs {

class TUserSetting;

inline constexpr const char* kSMSUsersFile = "smsusers.dat";
inline constexpr const char* kSMSSettingsFile = "sms.dat";
inline constexpr const char* kSMSStatsFile = "smsstat.dat";

// Thread lock 3 guards the stand-alone list and "sms.dat" writes.
inline constexpr int kSMSUserListLock = 3;
inline constexpr const char* kSMSUsersRegisterTag = "SMSGateway_470";
inline constexpr const char* kSMSAccountRegisterTag = "SMSGateway_485";
inline constexpr const char* kSMSUsersLoadTag = "SMSGateway_415";
inline constexpr const char* kSMSUsersSaveTag = "SMSGateway_440";
// The named mutex of one account's SMS counter: this prefix and the hash of
// its "smsstat.dat" path.
inline constexpr const char* kSMSCounterLockPrefix = "SMSCounter_";

// The configuration's own view of these records is config's TSMSUserInfo;
// this is the whole record.
namespace SMSUserUnit {

class TSMSUserInfo {
public:
  // Every field empty or 0, then the two folders set.
  TSMSUserInfo(const std::string& MailBoxPath, const std::string& DomainStr);
  virtual ~TSMSUserInfo() = default;
  TSMSUserInfo(const TSMSUserInfo&) = delete;
  TSMSUserInfo& operator=(const TSMSUserInfo&) = delete;

  // The settings of the account (null: of the domain, or of the server when
  // DomainStr is empty too), read from the first "sms.dat" found (AnyFile)
  // or from the record's own level only, with the counters.
  static std::unique_ptr<TSMSUserInfo> CreateFromSysAuthItem(const TUserSetting* User, const std::string& DomainStr,
                                                             bool AnyFile, bool& _Inherited);
  static std::unique_ptr<TSMSUserInfo> CreateStatsOnly(const TUserSetting* User, const std::string& DomainStr);

  virtual std::unique_ptr<TSMSUserInfo> CreateDuplicate() const;
  virtual bool SettingsFileExists(const std::string& FileName) const;
  // The whole file; "" when missing.
  virtual std::string LoadSettingsText(const std::string& FileName) const;
  virtual bool SaveSettingsText(const std::string& FileName, const std::string& Text) const;

  void CopyInstance(const TSMSUserInfo& SMSUser);
  bool SaveSettingsToFile(const std::string& FileName) const;
  // Writes the counters to the record's own statistics file.
  void ReplaceStats();
  // The "sms.dat" that applies: the account's, else the domain's, else the
  // server's; without AnyFile the record's own level even when missing.
  // _Inherited: a higher level's file was chosen.
  std::string GetAccessModeSettingsFile(bool AnyFile, bool& _Inherited) const;

  // One settings line: ten fields, each followed by ":".
  std::string GetSettingsLine() const;
  void SetSettingsLine(const std::string& Line, intptr_t Index);
  void LoadSettings(bool AnyFile, bool& _Inherited);
  bool SaveSettings() const;
  std::string GetStatsFileName() const;
  // False when the file is missing.
  bool LoadStatsFromFile(const std::string& FileName);
  bool SaveStatsToFile(const std::string& FileName) const;
  // Rolls the counters over when they belong to an earlier month; true then.
  bool CheckMonth();
  void AddSentCount(int32_t Count);
  void UpdateStatsFiles(int32_t Count);
  void LoadStats();
  // Counts Count parts sent by this record.
  bool RegisterSent(int32_t Count);
  // The monthly limit and the count in one step, under the lock of this
  // record's counter (across threads, and for accounts across processes):
  // the counters as they stand now are checked against FMaxSend and, when
  // the limit is not reached, Count parts are counted as RegisterSent counts
  // them. False, and nothing counted, at the limit.
  bool ReserveSent(int32_t Count);

  // The gateway a submission names (empty: the first allowed, returned
  // through GatewayID) is one this record may use.
  bool GatewayAllowed(std::string& GatewayID) const;

  std::string FSettingsFile;
  std::string FMailBoxPath;
  std::string FDomainStr;
  bool FInActive = false;
  std::string FUser;
  std::string FPass;
  std::string FDesc;
  // Allowed gateway ids, ";"-separated; empty = any gateway, unless
  // FNoGateway.
  std::string FID;
  int32_t FMaxSend = 0;
  TDateTime FExpire = 0;
  std::string FIDNotGWChecked;
  int32_t FSent = 0;
  int32_t FPrevSent = 0;
  TDateTime FLastSentDate = 0;
  std::string FMonthStr;
  intptr_t FIndex = 0;
  // Ids were given but none of them is a configured gateway: every gateway
  // is refused (an empty FID alone would allow any).
  bool FNoGateway = false;
};

using TSMSUserInfoList = std::vector<std::unique_ptr<TSMSUserInfo>>;

}  // namespace SMSUserUnit

// The stand-alone list from FileName ("": "smsusers.dat" in the
// configuration folder) when the file's date changed since the last load;
// true when it was reloaded.
bool LoadSMSUsers(const std::string& FileName);
// Writes the list whole (an empty list deletes the file).
bool SaveSMSUsers(const std::string& FileName);
// Saves the list when a send has changed it.
void SaveChangedSMSUsers();
// A copy of the list (tests and the administration read it).
std::vector<std::string> SMSUserLines();

// Whether User may send: a stand-alone user with Pass, else an account
// (authenticated with Pass unless Authenticated), within its gateways,
// monthly limit and expiry. GatewayID may be chosen here. Info gets the
// record found.
bool AuthenticateSMSUser(const std::string& User, const std::string& Pass, std::string& GatewayID,
                         std::unique_ptr<SMSUserUnit::TSMSUserInfo>& Info, bool Authenticated);

// "YYYY.MM" of a date.
std::string SMSMonthText(TDateTime Date);

void InitializeSMSUserUnit();
void FinalizeSMSUserUnit();

}  // namespace gs
