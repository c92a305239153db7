// Event imports from outside bytes, against the recording groupware API: the
// first byte picks the request parameters (data type and keys) and which
// API write fails, the rest is the data (vCalendar, vNote, ActiveSync or SIF
// XML, plain text). No input may crash or hang, and an import whose
// transaction was dropped never answers an id.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz/FuzzGroupwareImport.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/records/GWEventVersit.h"

namespace {

constexpr const char* kParams[] = {
    "",          "eas",         "sif",          "text/plain", "xml",
    ";VERIFY",   ";EXRESULT",   ";MATCHUID;UNIQUEUID;SETUID=u", "eas=3;PARAMS=EvnFlags=4&EVN_ID=x&",
    "application/vnd.omads-file+xml",
};
constexpr const char* kFailing[] = {"", "AddEventContact", "AddEventRecurrence", "AddItemAttribute", "AddEventInfo",
                                    "AddEventReminder", "AddEventException", "SetItemTags"};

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
  api.Answer("AddEventRecurrence", "rc1");
  int ids = 0;
  api.Serve("AddEventInfo", [&](const std::vector<std::string>& p) -> std::string {
    if (failing == "AddEventInfo" && ids > 0) throw std::runtime_error("write failed");
    return p.size() == 6 && p[1].empty() ? std::string() : "ev" + std::to_string(++ids);
  });
  if (!failing.empty() && failing != "AddEventInfo")
    api.Serve(failing, [](const std::vector<std::string>&) -> std::string { throw std::runtime_error("lost"); });

  std::string result;
  ImportEventVersit(result, "gs1", "", text, params);
  // An exception event is imported inside the outer transaction, which
  // counts its begins and commits: the outer one is committed only when
  // every begin has its commit.
  const bool rolledBack = !api.CallsOf("RollbackSessionTransaction").empty();
  const size_t begins = api.CallsOf("BeginSessionTransaction").size();
  const bool committed = begins > 0 && api.CallsOf("CommitSessionTransaction").size() == begins;
  FUZZ_CHECK(!(rolledBack && committed));
  if (rolledBack) FUZZ_CHECK(result.empty() && session.LastError == 10);
  if (!result.empty()) FUZZ_CHECK(committed);
  return 0;
}
