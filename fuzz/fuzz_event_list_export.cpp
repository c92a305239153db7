// Event-list exports of outside result texts, against the recording
// groupware API: the first byte picks expand mode and the request
// parameters, the rest is the list (header and rows). Every listed event
// answers with a zoned row. No input may crash or hang, and the answer is
// one calendar or notes only.
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "groupware/records/GWEventListVersit.h"
#include "groupware/records/tests/GroupwareAPIRecorder.h"

namespace {

constexpr const char* kParams[] = {"", ";VERSION=1.0", "eas", ";EMBEDATT"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size == 0) return 0;
  const bool expand = data[0] & 1;
  const std::string params = kParams[(data[0] >> 1) % std::size(kParams)];
  const std::string rows(reinterpret_cast<const char*>(data) + 1, size - 1);

  TGWSessionObject session;
  session.SessionID = "s1";
  session.GroupSessions.resize(1);
  session.GroupSessions[0].GroupSessionID = "gs1";
  test::TGroupwareAPIRecorder api;
  api.ServeGroupSession("gs1", &session, 0);
  api.Serve("GetEventInfo", [](const std::vector<std::string>& p) {
    const std::string cls = !p[1].empty() && p[1][0] == 'n' ? "N" : "E";
    return "EVN_ID&EvnClass&EvnTitle&EvnStartDate&EvnStartTime&EvnEndDate&EvnEndTime&EvnTimeFormat&\r\n" + p[1] + "&" +
           cls + "&t&2461042&600&2461042&660&Z&\r\n";
  });
  api.Answer("GetItemAttributes",
             "ATR_ID&AtrType&AtrParam&DataValue&\r\na1&tz&&BEGIN%3AVTIMEZONE%0D%0ATZID%3AX"
             "%0D%0AEND%3AVTIMEZONE%0D%0A&\r\n");
  api.Answer("GetEventList", "EVN_ID&EvnStartDate&EvnStartTime&\r\nseries&2461040&540&\r\n");

  const std::string text = ExportEventsVersit("gs1", rows, params, expand);
  // Property lines only: an id may hold the same words inside a value.
  const std::string lines = "\n" + text;
  size_t calendars = 0;
  for (size_t at = lines.find("\nBEGIN:VCALENDAR"); at != std::string::npos;
       at = lines.find("\nBEGIN:VCALENDAR", at + 1))
    ++calendars;
  FUZZ_CHECK(calendars <= 1);
  if (calendars == 1) FUZZ_CHECK(lines.find("\nBEGIN:VNOTE") == std::string::npos);
  return 0;
}
