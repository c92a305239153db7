// The session table under a sequence of changes of outside bytes, beside a
// plain map of what it should hold. Each byte is one step: a new session,
// a lookup or removal of one made before (by its id, or by its id in
// another case, which names no session), or a lookup of a removed one, or
// a session's stamp set a day back. The table must find every session it
// holds, by its exact id only, give each removed one back once and never
// again, and drop at the next new session exactly those whose stamp is
// still a day old (a lookup stamps a session anew); enough steps grow and
// shrink its index over every shard.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "platform/DateTimeCore.h"

namespace {

// The id with the case of each ASCII letter turned.
std::string OtherCase(std::string id) {
  for (char& c : id)
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') c = static_cast<char>(c ^ 0x20);
  return id;
}

}  // namespace

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  std::map<std::string, TGWSessionObject*> held;
  std::vector<std::string> ids;  // every id made, removed ones included
  std::set<std::string> idle;     // held, stamped a day back since
  int32_t dayOld = 0;
  FUZZ_CHECK(TryDateTimeToFileDate(NowLocal() - 1.0, dayOld));
  const auto pick = [&](uint8_t byte) -> const std::string& { return ids[(byte >> 2) % ids.size()]; };
  for (size_t i = 0; i < size; ++i) {
    const uint8_t step = data[i];
    if ((step & 3) == 0 || ids.empty()) {
      // Adding it drops the idle ones.
      for (const std::string& id : idle) held.erase(id);
      idle.clear();
      TGWSessionRef made = NewSessionObject();
      FUZZ_CHECK(made && !held.count(made->SessionID));
      held[made->SessionID] = made.Get();
      ids.push_back(made->SessionID);
      continue;
    }
    const std::string& id = pick(step);
    const auto model = held.find(id);
    switch (step & 3) {
      case 1: {
        TGWSessionRef found = GetSessionObject(id, true, false);
        FUZZ_CHECK(model == held.end() ? !found : found.Get() == model->second);
        idle.erase(id);
        break;
      }
      case 2: {
        TGWSessionRef removed = GetSessionObject(id, true, true);
        FUZZ_CHECK(model == held.end() ? !removed : removed.Get() == model->second);
        if (model != held.end()) held.erase(model);
        idle.erase(id);
        FUZZ_CHECK(!GetSessionObject(id, true, false));
        break;
      }
      default: {
        if ((step & 0x80) && model != held.end()) {
          model->second->SetTimeStamp(dayOld);
          idle.insert(id);
          break;
        }
        // Ids are matched exactly: another case names no session.
        const std::string other = OtherCase(id);
        if (other != id) FUZZ_CHECK(!GetSessionObject(other, true, false));
        break;
      }
    }
  }
  for (const auto& [id, session] : held) FUZZ_CHECK(GetSessionObject(id, true, true).Get() == session);
  return 0;
}
