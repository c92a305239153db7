#include "im/SMSService.h"

#include "im/ServiceHolder.h"

namespace gs {

namespace {
constinit TServiceHolder<TSMSService> gService;
}  // namespace

TSMSService* StartSMSService() { return gService.Start(); }
void StopSMSService() { gService.Stop(); }
TSMSService* SMSService() { return gService.Get(); }

}  // namespace gs
