// Unit SMSService: what the SMS service process holds for the SMS code of
// this library, made and freed by that service as the IM service's holder
// is (im/IMService.h); null in any other process.
//
// The gateway list and the gateway threads are added here by the unit that
// owns their types.
#pragma once

#include <atomic>
#include <string>

namespace gs {

// The folder of replies waiting for their pairing, inside the queue folder.
inline constexpr const char* kSMSReplyFolder = "_reply/";

struct TSMSService {
  // Where queued messages wait, one file per part, ending in "/".
  std::string QueueFolder;
  // Set while the service runs its gateways; cleared before it stops them.
  std::atomic<bool> Active{false};
};

// Makes the holder, empty; null when one already exists.
TSMSService* StartSMSService();
// Frees the holder (nothing when there is none); the service's threads must
// be stopped first.
void StopSMSService();
// The holder, or null outside the SMS service.
TSMSService* SMSService();

}  // namespace gs
