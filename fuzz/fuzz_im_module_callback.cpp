// The IM module callback as a module may call it, with any command and any
// texts; the first input byte picks the command, the rest is MID, JID and
// data cut at "\n--\n". Short-string answers never pass the 256-byte
// buffer, the answers that are always 0 stay 0, and the user's roster stays
// readable whatever roster stanzas the data holds. The harness plays the
// control service, which answers SOCKS calls in process.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "accounts/AccountUnitStore.h"
#include "accounts/DomainUnitCore.h"
#include "db/AccountRecords.h"
#include "db/StructureUnit.h"
#include "fuzz/FuzzHarness.h"
#include "fuzz/FuzzIMAccount.h"
#include "im/IMModules.h"
#include "im/IMService.h"
#include "im/IMUnitFiles.h"
#include "net/ServiceCommand.h"
#include "platform/RuntimeFolder.h"
#include "runtime/ServiceUnit.h"

namespace {

using namespace gs;

constexpr const char* kOwner = "peter@example.org";
constexpr const char* kSeedRoster = "anna%40icq.example.org;Anna;Friends;;3;;\r\nzed%40remote.net;Zed;;;2;;\r\n";
constexpr size_t kGuard = 64;
std::string gFolder;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnitsWithScratchConfig();
  SetRuntimeFolder(gs::fuzz::ScratchFolder() + "run");
  // The harness runs as the control service, whose own handler answers the
  // SOCKS calls at once, longer than a short string holds.
  SetCurrentServiceType(stControl);
  SetControlCommandHandler([](const std::string&, std::string& reply) { reply.assign(300, 'r'); });
  gFolder = gs::fuzz::MakeIMScratchAccount("Peter");
  TIMService* service = StartIMService();
  FUZZ_CHECK(service != nullptr);
  auto session = std::make_shared<TIMSessionObject>();
  session->Data.JID = std::string(kOwner) + "/desk";
  session->Data.UserData.Name = std::string(300, 'n');
  service->IMSessions[kOwner] = {session};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t command = data[0] % 8;
  const std::vector<std::string> parts =
      gs::fuzz::CutAtMarks(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), 3);
  const std::string mid = parts[0];
  const std::string jid = parts.size() > 1 ? parts[1] : std::string(kOwner);
  const std::string text = parts.size() > 2 ? parts[2] : std::string();
  std::ofstream(gFolder + kRosterFile, std::ios::binary | std::ios::trunc) << kSeedRoster;
  std::vector<uint8_t> buffer(kModuleShortStringSize + kGuard, 0xA5);
  const uintptr_t answer = IMModuleCallback(mid.c_str(), jid.c_str(), buffer.data(), text.c_str(), command);
  for (size_t i = kModuleShortStringSize; i < buffer.size(); ++i) FUZZ_CHECK(buffer[i] == 0xA5);
  switch (command) {
    case immcSocksCall:
      FUZZ_CHECK(buffer[0] == 255);
      FUZZ_CHECK(answer == 0);
      break;
    case immcXML:
    case immcLog:
    case immcLocalMasterIP:
    case immcMaintenance:
      FUZZ_CHECK(answer == 0);
      break;
    case immcData:
      if (text == "username" && answer) FUZZ_CHECK(*reinterpret_cast<const uint8_t*>(answer) == 255);
      break;
    default:
      break;
  }
  TRoster roster;
  bool error = true;
  LoadRoster(gFolder, roster, "", "", false, false, &error);
  FUZZ_CHECK(!error);
  return 0;
}
