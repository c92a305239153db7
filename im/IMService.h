// Unit IMService: what the IM service process holds for the instant-messaging
// code of this library. The service runs outside the library: it makes the
// one holder with StartIMService, fills it before it starts its own threads,
// and frees it with StopIMService once they are joined. Nothing else makes
// it, so in any other process IMService() is null and every lookup through
// it finds nothing.
#pragma once

#include <cstdint>

#include "im/IMUnit.h"

namespace gs {

struct TIMService {
  TIMService() = default;
  ~TIMService() { Rooms.ClearAndFree(); }
  TIMService(const TIMService&) = delete;
  TIMService& operator=(const TIMService&) = delete;

  // The number the dialback secret of server-to-server streams is derived
  // from when a domain gives none of its own; the service draws it from the
  // kernel's generator.
  int32_t DialbackSeed = 0;
  // The connected sessions, under thread lock 0. The lists are the
  // holder's, the session objects the service's.
  TIMSessions IMSessions;
  // The conference rooms (TRoomObject, owned), under thread lock 0.
  TObjectCollection Rooms;
};

// Makes the holder, empty; null when one already exists.
TIMService* StartIMService();
// Frees the holder (nothing when there is none); the service's threads must
// be stopped first.
void StopIMService();
// The holder, or null outside the IM service.
TIMService* IMService();

// The service's registries; null outside the IM service, so that every
// lookup through them finds nothing there.
TIMSessions* IMSessions();
TObjectCollection* Rooms();
// The sessions registered for the JID's bare form (any letter case); null
// when there are none or no IM service. The caller holds thread lock 0.
TIMSessionList* FindIMSessions(const std::string& JID);

}  // namespace gs
