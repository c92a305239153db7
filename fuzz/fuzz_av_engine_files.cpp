// The antivirus engines' files and records: "symcsapi.dat" (the first input
// byte even), the 100-byte database record of "avdbinfo.dat" (odd), and the
// Avast engine's 23-byte database record. A list taken is stable; a record
// read back is the record written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzHarness.h"
#include "security/AV_Avast.h"
#include "security/AV_Symantec.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    const std::string list = gs::SymantecServerList(text);
    if (!list.empty()) FUZZ_CHECK(gs::SymantecServerList(list) == list && list.rfind("server:", 0) == 0);
    return 0;
  }
  const gs::TAVDBInfo info = gs::AVDBInfoFromBytes(text);
  FUZZ_CHECK(info.Date.size() <= gs::kAVDBDateMax && info.Version.size() <= gs::kAVDBVersionMax);
  const std::string stored = gs::AVDBInfoToBytes(info);
  FUZZ_CHECK(stored.size() == gs::kAVDBInfoSize);
  const gs::TAVDBInfo again = gs::AVDBInfoFromBytes(stored);
  FUZZ_CHECK(again.Date == info.Date && again.Version == info.Version && again.Count == info.Count);
  // An exact-size copy, so a read past the engine's record is caught.
  std::vector<uint8_t> record(gs::kAvastVpsSize, 0);
  for (size_t i = 0; i < record.size() && i < text.size(); ++i) record[i] = static_cast<uint8_t>(text[i]);
  const gs::TAVDBInfo vps = gs::AvastVpsInfo(record.data());
  FUZZ_CHECK(vps.Date.size() <= gs::kAVDBDateMax);
  return 0;
}
