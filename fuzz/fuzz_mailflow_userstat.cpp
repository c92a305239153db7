// "userstat.dat" files from outside bytes: an update always ends with
// today's record last in the file (appended, summed into today's, or in a
// new file after the old one went into "~stat/"), whatever the file held.
#include <cmath>
#include <cstdint>
#include <string>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "FuzzCheck.h"
#include "db/AccountRecords.h"
#include "db/StructureUnit.h"
#include "fuzz/FuzzHarness.h"
#include "mailflow/MailFlowSettings.h"
#include "mailflow/UserStatisticsUnit.h"

// The mailbox lies under the mail root (an account's folder must), with
// paths written with "/".
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits("UTC");
  gs::MailServer().Set(gs::TMailServer::MailPath, gs::fuzz::ScratchFolder() + "mail/");
  gs::MailServer().Set(gs::TMailServer::PathStyle, 1);
  gs::PublishMailServerSettings();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string mailbox = gs::fuzz::ScratchFolder() + "mail/example.org/box/";
  const std::string file = mailbox + gs::kUserStatFileName;
  gs::DeleteDirRecUtf8(mailbox, "*", true, true, false, false, false, nullptr);
  gs::SaveStringToFile(std::string(reinterpret_cast<const char*>(data), size), file, false, false, true, false);

  gs::TUserSetting account;
  account.Set(gs::TUserSetting::Attribute, gs::aaUser);
  account.Set(gs::UserFields::MailBoxPath, mailbox);
  gs::TUserStatisticsDelta delta;
  delta.Received = 1;
  delta.BytesReceived = 100;
  gs::UpdateUserStatistics("", account, delta);

  const std::string bytes = gs::LoadFileToString(file, false, true, false);
  FUZZ_CHECK(bytes.size() >= gs::TUserStatRecord::kSize);
  const size_t last = (bytes.size() / gs::TUserStatRecord::kSize - 1) * gs::TUserStatRecord::kSize;
  gs::TUserStatRecord record;
  FUZZ_CHECK(record.Assign(std::string_view(bytes).substr(last, gs::TUserStatRecord::kSize)));
  FUZZ_CHECK(record.Get(gs::TUserStatRecord::Date) == std::floor(gs::MailFlowNow()));
  return 0;
}
