#include "im/IMService.h"

#include "im/ServiceHolder.h"

namespace gs {

namespace {
constinit TServiceHolder<TIMService> gService;
}  // namespace

TIMService* StartIMService() { return gService.Start(); }
void StopIMService() { gService.Stop(); }
TIMService* IMService() { return gService.Get(); }

}  // namespace gs
