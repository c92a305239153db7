// Unit IMService: what the IM service process holds for the instant-messaging
// code of this library. The service runs outside the library: it makes the
// one holder with StartIMService, fills it before it starts its own threads,
// and frees it with StopIMService once they are joined. Nothing else makes
// it, so in any other process IMService() is null and every lookup through
// it finds nothing.
//
// The session registry and the room collection are added here by the units
// that own their types.
#pragma once

#include <cstdint>

namespace gs {

struct TIMService {
  // The number the dialback secret of server-to-server streams is derived
  // from when a domain gives none of its own.
  int32_t DialbackSeed = 0;
};

// Makes the holder, empty; null when one already exists.
TIMService* StartIMService();
// Frees the holder (nothing when there is none); the service's threads must
// be stopped first.
void StopIMService();
// The holder, or null outside the IM service.
TIMService* IMService();

}  // namespace gs
