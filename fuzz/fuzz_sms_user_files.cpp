// The SMS user files as an administrator or a damaged disk may leave them
// (arbitrary bytes; the first byte picks "smsusers.dat", "sms.dat" or
// "smsstat.dat"): reading never crashes, a settings line read and written
// reads back the same, and the counters read, rolled over, are written back as one line.
#include <cstdint>
#include <string>

#include "Components/Lib/UtilsUnit.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "im/SMSUserUnit.h"
#include "runtime/CommandUnitHooks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnitsWithScratchConfig("UTC");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  using gs::SMSUserUnit::TSMSUserInfo;
  switch (data[0] % 3) {
    case 0: {
      const std::string file = gs::fuzz::ScratchFolder() + gs::kSMSUsersFile;
      gs::SaveStringToFile(input, file, false, false, false, false);
      // A new date each time, so the list is read again.
      static int32_t age = 0x50000000;
      gs::FileSetDateUtf8(file, ++age, false);
      gs::LoadSMSUsers(std::string());
      for (const std::string& line : gs::SMSUserLines()) {
        FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
        TSMSUserInfo again({}, {});
        again.SetSettingsLine(line, 0);
        FUZZ_CHECK(again.GetSettingsLine() == line);
      }
      break;
    }
    case 1: {
      TSMSUserInfo user({}, {});
      user.SetSettingsLine(input, -1);
      const std::string line = user.GetSettingsLine();
      FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
      TSMSUserInfo again({}, {});
      again.SetSettingsLine(line, -1);
      FUZZ_CHECK(again.GetSettingsLine() == line);
      break;
    }
    default: {
      const std::string file = gs::fuzz::ScratchFolder() + gs::kSMSStatsFile;
      gs::SaveStringToFile(input, file, false, false, false, false);
      TSMSUserInfo stats({}, {});
      stats.LoadStatsFromFile(file);
      stats.CheckMonth();
      FUZZ_CHECK(stats.SaveStatsToFile(file));
      // Whatever month was read, a rollover leaves this month's or none.
      FUZZ_CHECK(gs::fuzz::FileText(file).find_first_of("\r\n") == std::string::npos);
      break;
    }
  }
  return 0;
}
