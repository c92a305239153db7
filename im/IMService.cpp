#include "im/IMService.h"

#include "im/ServiceHolder.h"

namespace gs {

namespace {
constinit TServiceHolder<TIMService> gIMService;
}  // namespace

TIMService* StartIMService() { return gIMService.Start(); }
void StopIMService() { gIMService.Stop(); }
TIMService* IMService() { return gIMService.Get(); }

}  // namespace gs
