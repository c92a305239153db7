// The meeting step of event writes and meeting parameter texts from outside
// bytes, against a small conference store. The input is cut at "\n--\n"
// into: the action, an event field list, a meeting's parameter text and a
// meeting id. The step never fails and only ever adds one "EvnMeetingId"
// pair to the write's own columns; it keeps the field list's other fields;
// a meeting call answers text exactly when it leaves no error code.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzHarness.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWMeetings.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"
#include "groupware/sessions/tests/MeetingStoreRecorder.h"
#include "mime/MimeUnitText.h"

namespace {

constexpr const char* kMeetingIdPair = "&EvnMeetingId=";

// The names of an "&" list, in order.
std::vector<std::string> FieldNames(const std::string& Fields) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < Fields.size()) {
    size_t end = Fields.find('&', start);
    if (end == std::string::npos) end = Fields.size();
    const std::string item = Fields.substr(start, end - start);
    names.push_back(item.substr(0, item.find('=')));
    start = end + 1;
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  gs::MailServer().Set(gs::TMailServer::MeetingEnabled, true);
  gs::PublishGroupwareSessionsSettings(gs::MailServer());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts = fuzz::CutAtMarks(text, 4);
  parts.resize(4);
  test::TMeetingStoreRecorder store;
  store.Store["100000050"] = {"ann@example.com", "", "", "", ""};
  TGWSessionRef session = NewSessionObject();
  FUZZ_CHECK(session);
  session->Email = "ann@example.com";
  session->MeetingAllowed = true;

  // The step, for a new event (no stored row is read).
  std::string eventID, fields = parts[1], extra = "EvnGrp_ID=g1";
  const std::string before = fields;
  FUZZ_CHECK(ApplyEventMeetingAction(*session.Get(), -1, eventID, parts[0], fields, extra));
  FUZZ_CHECK(MeetingErrorCode == 0);
  FUZZ_CHECK(extra.rfind("EvnGrp_ID=g1", 0) == 0);
  const std::string added = extra.substr(12);
  FUZZ_CHECK(added.empty() || (added.rfind(kMeetingIdPair, 0) == 0 && added.find('&', 1) == std::string::npos));
  FUZZ_CHECK(eventID.empty() || eventID.size() == 12);
  if (fields != before) {
    // Only the note changed or was added.
    for (const std::string& name : FieldNames(before))
      if (!SameTextAscii(name, "EvnNote"))
        FUZZ_CHECK(URLParamValue(name, fields, '&', false, std::string(), true) ==
                   URLParamValue(name, before, '&', false, std::string(), true));
  }

  // The same texts as a meeting's parameters, created and changed.
  const std::string made = AddMeeting(session->SessionID, parts[2], std::string(), std::string());
  FUZZ_CHECK(made.empty() == (MeetingErrorCode != 0));
  const std::string changed = AddMeeting(session->SessionID, parts[2], parts[3], std::string());
  FUZZ_CHECK(changed.empty() == (MeetingErrorCode != 0));
  const bool deleted = DeleteMeeting(session->SessionID, parts[3]);
  FUZZ_CHECK(deleted == (MeetingErrorCode == 0));
  (void)GetMeetingInfo(*session.Get(), "ann@example.com", parts[3], parts[0], parts[1]);

  GetSessionObject(session->SessionID, true, true);
  return 0;
}
