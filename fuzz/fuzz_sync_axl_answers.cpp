// The phone system's answers as outside XML: each reader takes any text and
// gives an object or its failure result, never a crash; what a list reader
// gives copies to equal objects, and the debug log's masking keeps no
// password element's text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "sync/CiscoCUCMClient.h"
#include "sync/CiscoCUCMData.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto users = gs::ReadCUCMUsers(text)) {
    const auto copy = gs::CopyList(*users);
    FUZZ_CHECK(copy->size() == users->size());
    for (size_t i = 0; i < copy->size(); ++i) FUZZ_CHECK(*(*copy)[i] == *(*users)[i]);
  }
  if (const auto users = gs::ReadCUCUsers(text))
    for (const auto& u : *users) FUZZ_CHECK(u->TelephoneNumber.empty());
  if (const auto phones = gs::ReadCUCMPhones(text)) {
    const auto copy = gs::CopyList(*phones);
    for (size_t i = 0; i < copy->size(); ++i) FUZZ_CHECK(*(*copy)[i] == *(*phones)[i] && (*copy)[i]->UID.empty());
  }
  if (const auto devices = gs::ReadCUCMUserDevices(text)) FUZZ_CHECK(!devices->Devices || devices->Devices->GetCount() > 0);
  if (const auto info = gs::ReadCUCMPhoneAdvancedInfo(text, "SEP1")) FUZZ_CHECK(info->PhoneName == "SEP1");
  gs::ReadCUCMLines(text);
  if (const auto profile = gs::ReadCUCMSecurityProfile(text, "P")) FUZZ_CHECK(profile->Name == "P");
  gs::ReadEncryptedDigestCredentials(text);
  gs::ReadAuthenticated(text);
  gs::ReadAXLDone(text, "addPhone");
  const std::string masked = gs::MaskCiscoSecrets("<password>" + text);
  FUZZ_CHECK(masked.rfind("<password>***", 0) == 0 || text.empty() || text[0] == '<');
  gs::TCiscoClient::FormatXMLForLog(text);
  return 0;
}
