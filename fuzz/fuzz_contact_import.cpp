// Contact imports from outside bytes, against the recording groupware API:
// the first byte picks the request parameters (data type and keys) and which
// API write fails, the rest is the data (vCard, LDIF, ActiveSync or SIF
// XML). No input may crash or hang, and an import whose transaction was
// dropped never answers an id.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz/FuzzGroupwareImport.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/records/GWContactVersit.h"

namespace {

constexpr const char* kParams[] = {
    "",
    "eas",
    "sif",
    "ldif",
    "xml",
    ";VERIFY",
    ";EXRESULT",
    ";MATCHUID;SETUID=u",
    "eas=14;PARAMS=ItmFolder=f&ITM_ID=x&",
};
constexpr const char* kFailing[] = {
    "", "AddContactLocation", "AddItemAttribute", "AddContactInfo", "SetItemTags", "DeleteContactLocation"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size == 0) return 0;
  const std::string params = kParams[data[0] % std::size(kParams)];
  const std::string failing = kFailing[(data[0] / std::size(kParams)) % std::size(kFailing)];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  fuzz::TGroupwareImportSession import;
  TGWSessionObject& session = import.Session;
  test::TGroupwareAPIRecorder& api = import.API;
  api.Answer("GetContactList", "ITM_ID&\r\n0123456789ab&\r\n");
  int ids = 0;
  api.Serve("AddContactInfo", [&](const std::vector<std::string>& p) -> std::string {
    if (failing == "AddContactInfo" && ids > 0) throw std::runtime_error("write failed");
    return p[1].empty() ? p[2] : "c" + std::to_string(++ids);
  });
  if (!failing.empty() && failing != "AddContactInfo")
    api.Serve(failing, [](const std::vector<std::string>&) -> std::string { throw std::runtime_error("lost"); });

  const std::string result = ImportContactVersit("gs1", "", text, params);
  const bool rolledBack = !api.CallsOf("RollbackSessionTransaction").empty();
  const bool committed = !api.CallsOf("CommitSessionTransaction").empty();
  FUZZ_CHECK(!(rolledBack && committed));
  if (rolledBack) FUZZ_CHECK(result.empty() && session.LastError == 10);
  if (!result.empty()) FUZZ_CHECK(committed);
  return 0;
}
