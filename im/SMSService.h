// Unit SMSService: what the SMS service process holds for the SMS code of
// this library, made and freed by that service as the IM service's holder
// is (im/IMService.h); null in any other process.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "im/SMSGatewayTypes.h"

namespace gs {

class TSMSGateway;

// The folder of replies waiting for their pairing, inside the queue folder.
inline constexpr const char* kSMSReplyFolder = "_reply/";

// Thread lock 1 guards the gateway list and the thread list.
inline constexpr int kSMSGatewayThreadLock = 1;

struct TSMSService {
  // Where queued messages wait, one file per part, ending in "/".
  std::string QueueFolder;
  // Set while the service runs its gateways; cleared before it stops them.
  std::atomic<bool> Active{false};
  // Every configured gateway, disabled ones too (submissions naming them are
  // refused); under thread lock 1.
  std::vector<TSMSGatewayStruct> Gateways;
  // The running gateway threads, owned by the service; under thread lock 1.
  std::vector<TSMSGateway*> Threads;
};

// Makes the holder, empty; null when one already exists.
TSMSService* StartSMSService();
// Frees the holder (nothing when there is none); the service's threads must
// be stopped first.
void StopSMSService();
// The holder, or null outside the SMS service.
TSMSService* SMSService();

}  // namespace gs
