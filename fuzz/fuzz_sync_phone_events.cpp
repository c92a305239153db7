// Message events the voicemail server pushes, as outside text: the first line
// is the domain they were posted for, the rest the event XML. Any input is
// accepted (True) without a crash, and schedules at most one request, only
// for the one domain whose voicemail synchronisation is on. The queue's clock
// stands still, so no request comes due: a synchronisation run in its own
// thread, overlapping an input, had its allocations counted as the input's
// and the leak check reported what the run held. So that the queue cannot
// grow without bound, it is let go at a cap.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzHarness.h"
#include "Components/Lib/StringUnitText.h"
#include "sync/CiscoCUCMHelper.h"
#include "sync/CiscoSyncQueue.h"
#include "sync/LDAPSyncUnit.h"

GS_FUZZ_START_UNITS()

namespace {

// Any time but 0, which marks a request to run at once.
int64_t StillClock() { return 86400000; }
// Requests kept before the queue is let go (a new one starts with the next).
constexpr size_t kQueueCap = 10000;

gs::TCISCOHelper& Helper() {
  static gs::TCISCOHelper* helper = [] {
    gs::SetSyncQueueClock(&StillClock);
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
  if (Queued(h) >= kQueueCap) h.Finish();
  const size_t before = Queued(h);
  FUZZ_CHECK(h.ProcessCiscoNotification(xml, domain));
  const size_t after = Queued(h);
  // Nothing comes due, so the queue only grows, by one at most.
  FUZZ_CHECK(after == before || after == before + 1);
  if (after > before) FUZZ_CHECK(gs::SameTextAscii(domain, "fuzz.example"));
  return 0;
}
