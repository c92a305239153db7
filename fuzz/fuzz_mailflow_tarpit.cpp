// "tarpit.dat" from outside bytes: loading never fails, takes a record only
// as far as the records before it were whole, and a save followed by a
// fresh load gives back every unexpired entry; each 64-byte record that
// decodes encodes back to the same address (cut to 54), reason and expiry.
#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "FuzzCheck.h"
#include "db/StructureUnit.h"
#include "fuzz/FuzzHarness.h"
#include "mailflow/MailFlowSettings.h"
#include "mailflow/TarpitUnit.h"

namespace {

// Before every expiry a record can hold, so nothing read has expired.
gs::TDateTime FuzzTarpitNow() { return std::numeric_limits<double>::lowest(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  gs::SetMailFlowClock(FuzzTarpitNow);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string path = gs::fuzz::ScratchFolder() + "tarpit.dat";
  gs::SaveStringToFile(input, path, false, false, true, false);

  gs::TTarpitClass tarpit(path);
  FUZZ_CHECK(tarpit.LoadTarpit(path, true, true));
  std::vector<gs::TTarpitObject> read;
  for (size_t at = 0; at + gs::kTarpitRecordSize <= input.size(); at += gs::kTarpitRecordSize) {
    gs::TTarpitObject entry;
    const std::string record = input.substr(at, gs::kTarpitRecordSize);
    if (!gs::DecodeTarpitRecord(record, entry)) break;
    FUZZ_CHECK(entry.Address.size() <= gs::kTarpitAddressMax);
    gs::TTarpitObject back;
    FUZZ_CHECK(gs::DecodeTarpitRecord(gs::EncodeTarpitRecord(entry), back));
    FUZZ_CHECK(back.Address == entry.Address && back.Reason == entry.Reason &&
               std::bit_cast<uint64_t>(back.Expire) == std::bit_cast<uint64_t>(entry.Expire));
    if (!entry.Address.empty()) read.push_back(entry);
  }
  for (const gs::TTarpitObject& entry : read) FUZZ_CHECK(tarpit.IsTarpit(entry.Address));

  FUZZ_CHECK(tarpit.SaveTarpit());
  gs::TTarpitClass again(path);
  again.LoadTarpit(path, true, true);
  for (const gs::TTarpitObject& entry : read) FUZZ_CHECK(again.IsTarpit(entry.Address));
  gs::DeleteFileUtf8(path, true);
  return 0;
}
