/*
 * Keeps the process's single TSMSService in one holder, which these functions start, stop and hand
 * out.
 */
#include "im/SMSService.h"

#include "im/ServiceHolder.h"

namespace gs {

namespace {
constinit TServiceHolder<TSMSService> gSMSService;
}  // namespace

TSMSService* StartSMSService() { return gSMSService.Start(); }
void StopSMSService() { gSMSService.Stop(); }
TSMSService* SMSService() { return gSMSService.Get(); }

}  // namespace gs
