// Session and group session ids from outside bytes. A few sessions with
// group sessions stand in the table; a lookup finds one only when the text
// before the first "-", trimmed, is its id exactly, and a group session
// only by its whole id. Odd ids are refused, never a crash.
#include <cstdint>
#include <string>
#include <vector>

#include "Components/Lib/StringUnitText.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/sessions/GWHelperUnit.h"

namespace {

std::vector<gs::TGWSessionRef>* gSessions = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  gSessions = new std::vector<gs::TGWSessionRef>();
  for (int i = 0; i < 4; ++i) {
    gs::TGWSessionRef s = gs::NewSessionObject();
    gs::TGroupSession group;
    group.GroupSessionID = s->SessionID + "-" + std::string(32, static_cast<char>('a' + i));
    group.GroupID = "g" + std::to_string(i);
    s->GroupSessions.push_back(group);
    gSessions->push_back(s);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  std::string id(reinterpret_cast<const char*>(data), size);
  // Ids of the table's sessions spliced in by a leading "@n".
  if (id.size() >= 2 && id[0] == '@') id = (*gSessions)[static_cast<uint8_t>(id[1]) % gSessions->size()]->SessionID +
                                           id.substr(2);
  const size_t dash = id.find('-');
  const std::string key = Trim(dash == std::string::npos ? id : id.substr(0, dash));

  TGWSessionRef found = GetSessionObject(id, false, false);
  if (found) FUZZ_CHECK(found->SessionID == key);

  TGWSessionRef session;
  int32_t index = -1;
  if (GetGroupSession(id, session, index)) {
    FUZZ_CHECK(session && index >= 0 && static_cast<size_t>(index) < session->GroupSessions.size());
    FUZZ_CHECK(session->GroupSessions[static_cast<size_t>(index)].GroupSessionID == id);
  } else if (session) {
    FUZZ_CHECK(session->SessionID == key && session->LastError == kGWErrGroupSession);
  }
  return 0;
}
