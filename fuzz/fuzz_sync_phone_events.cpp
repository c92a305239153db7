// Message events the voicemail server pushes, as outside text: the first line
// is the domain they were posted for, the rest the event XML. Any input is
// accepted (True) without a crash, and schedules at most one request, only
// for the one domain whose voicemail synchronisation is on.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzHarness.h"
#include "Components/Lib/StringUnitText.h"
#include "sync/CiscoCUCMHelper.h"
#include "sync/LDAPSyncUnit.h"

GS_FUZZ_START_UNITS()

namespace {

gs::TCISCOHelper& Helper() {
  static gs::TCISCOHelper* helper = [] {
    gs::TCISCOHelper* h = gs::CiscoHelper();
    FUZZ_CHECK(h != nullptr);
    auto settings = std::make_shared<gs::TCiscoDomainSyncSettings>();
    settings->Enabled = settings->SingleInboxEnabled = true;
    std::vector<gs::TADDomain> table(1);
    table[0].Domain = "fuzz.example";
    table[0].CiscoSync = settings;
    h->Reinitialize(table);
    return h;
  }();
  return *helper;
}

size_t Queued(gs::TCISCOHelper& h) {
  gs::TSyncQueue* q = h.Queue();
  return q ? q->Count() : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2 * gs::kCiscoEventMaxSize) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t eol = text.find('\n');
  const std::string domain = text.substr(0, eol);
  const std::string xml = eol == std::string::npos ? std::string() : text.substr(eol + 1);
  gs::TCISCOHelper& h = Helper();
  const size_t before = Queued(h);
  FUZZ_CHECK(h.ProcessCiscoNotification(xml, domain));
  const size_t after = Queued(h);
  // The queue thread may take items meanwhile, so only growth is bounded.
  FUZZ_CHECK(after <= before + 1);
  if (after > before) FUZZ_CHECK(gs::SameTextAscii(domain, "fuzz.example"));
  return 0;
}
