/*
 * Keeps the IM service's single holder and routes the session, room and JID lookups through
 * IMService(), so each of them returns null while no holder exists.
 */
#include "im/IMService.h"

#include "Components/Lib/StringUnitTrim.h"
#include "im/ServiceHolder.h"

namespace gs {

namespace {
constinit TServiceHolder<TIMService> gIMService;
}  // namespace

TIMService* StartIMService() { return gIMService.Start(); }
void StopIMService() { gIMService.Stop(); }
TIMService* IMService() { return gIMService.Get(); }

TIMSessions* IMSessions() {
  TIMService* service = IMService();
  return service ? &service->IMSessions : nullptr;
}

TObjectCollection* Rooms() {
  TIMService* service = IMService();
  return service ? &service->Rooms : nullptr;
}

TIMSessionList* FindIMSessions(const std::string& JID) {
  TIMSessions* sessions = IMSessions();
  if (!sessions) return nullptr;
  const auto found = sessions->find(LowerCaseAscii(BareJID(JID)));
  return found == sessions->end() || found->second.empty() ? nullptr : &found->second;
}

}  // namespace gs
