// An account's state and counter files of any bytes, as a damaged disk or
// another program may leave them: "login.dat" (failed logins), "limits.dat"
// (the day's sent messages and kilobytes), "ts_flags.dat" (the last quota
// warning) and "useraccess.dat" (the access-time record). The first input
// byte picks the file. Each is read without a fault; what the code writes
// back is its whole record, read back as written.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "accounts/AccountUnitCalls.h"
#include "accounts/AccountUnitLogin.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/AccountUnitQuotas.h"
#include "accounts/UserAccess.h"
#include "db/AccountRecords.h"
#include "db/StructureUnit.h"
#include "fuzz/FuzzHarness.h"
#include "platform/DateTimeCore.h"
#include "platform/RuntimeFolder.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"

namespace {

using namespace gs;

constexpr int32_t kAttempts = 5;
TUserSetting gAccount;
std::string gFolder;

void Put(const std::string& name, const std::string& data) {
  std::ofstream(name, std::ios::binary | std::ios::trunc) << data;
}

// A count, then a success that ends the check: the file is a whole record
// after the count (or left alone beyond the limit) and gone after the
// success.
void LoginFile(const std::string& data) {
  const std::string path = gFolder + kLoginPolicyFile;
  Put(path, data);
  bool failed = true;
  LoginPolicyCheck(gAccount, false, failed, "192.0.2.1", -1, false);
  const std::string after = gs::fuzz::FileText(path);
  FUZZ_CHECK(after.size() == kLoginRecordSize || after == data);
  (void)LoginLimitReached(gAccount);
  failed = false;
  LoginPolicyCheck(gAccount, false, failed, "192.0.2.1", -1, true);
  FUZZ_CHECK(!std::filesystem::exists(path));
}

void LimitsFile(const std::string& data) {
  Put(gFolder + kLimitsFile, data);
  const TDateTime today = std::floor(NowLocal());
  TDailyCounters counters = ReadDailyCounters(gFolder, today);
  AddDailyCounters(counters, today, 1, 2048);
  FUZZ_CHECK(WriteDailyCounters(gFolder, counters));
  const TDailyCounters again = ReadDailyCounters(gFolder, today);
  FUZZ_CHECK(std::memcmp(again.Data(), counters.Data(), kLimitsRecordSize) == 0);
  RecordSentTraffic(gAccount, "example.org", 1, 100);
}

void WarningMarker(const std::string& data) {
  const std::string path = gFolder + kQuotaWarningMarkerFile;
  Put(path, data);
  (void)ReadUnixTimeFile(path);
  FUZZ_CHECK(WriteUnixTimeFile(path, false));
  FUZZ_CHECK(ReadUnixTimeFile(path) > 0);
}

void AccessRecord(const std::string& data) {
  Put(gFolder + kUserAccessFile, data);
  TUserAccess::TFileSystemStorage storage;
  TUserAccess::TUserAccessInfo info;
  storage.GetAccessInfo(gAccount, info);
  TUserAccessFileData record;
  TUserAccess::TFileSystemStorage::LoadUserAccessData(gAccount, record);
  FUZZ_CHECK(TUserAccess::TFileSystemStorage::SaveUserAccessData(gAccount, record));
  TUserAccessFileData again;
  FUZZ_CHECK(TUserAccess::TFileSystemStorage::LoadUserAccessData(gAccount, again));
  FUZZ_CHECK(std::memcmp(again.Data(), record.Data(), TUserAccessFileData::kSize) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartUnitsWithScratchConfig("UTC");
  const std::string& scratch = fuzz::ScratchFolder();
  SetRuntimeFolder(scratch + "run");
  MailServer().Set(TMailServer::MailPath, scratch + "mail/");
  MailServer().Set(TMailServer::AccountStorage, 0);
  PublishMailServerSettings();
  TLoginSettings login = *LoginSettings();
  login.LoginPolicyAttempts = kAttempts;
  login.LoginPolicyBlockMinutes = 30;
  SetLoginSettings(login);
  gAccount.Set(TUserSetting::Attribute, aaUser);
  gAccount.Set(TUserSetting::Alias, "peter");
  gAccount.Set(UserFields::MailBox, "peter");
  gAccount.Set(UserFields::MailBoxPath, "example.org/peter/");
  gFolder = FullMailboxPath("example.org/peter/");
  FUZZ_CHECK(!gFolder.empty());
  std::filesystem::create_directories(gFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1024) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: LoginFile(rest); break;
    case 1: LimitsFile(rest); break;
    case 2: WarningMarker(rest); break;
    default: AccessRecord(rest); break;
  }
  return 0;
}
