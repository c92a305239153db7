/*
 * Publishes the process's one service holder through an atomic pointer, which the accessors read
 * without a lock, answering null or false when no service runs. Stopping clears that pointer
 * first, then the logger, then ends the connection readers and frees the holder.
 */
#include "voip/SIPService.h"

#include <atomic>

namespace gs {

namespace {
constinit std::atomic<TSIPService*> gService{nullptr};
}  // namespace

TServerWinSocket* TSIPService::MainListener(const std::string& Transport) const {
  for (const TSIPListener& listener : Listeners)
    if (listener.Transport == Transport && listener.MainListener == listener.Socket) return listener.Socket;
  return nullptr;
}

TSIPService* StartSIPService() {
  auto* service = new TSIPService;
  TSIPService* expected = nullptr;
  // Of two racing starts only one finds null here; the other deletes its own holder and leaves the
  // published logger alone.
  if (gService.compare_exchange_strong(expected, service)) {
    service->RTLogger = std::make_unique<TRTLogger>(&service->SIPDebugLog);
    SetRTLogger(service->RTLogger.get());
    return service;
  }
  delete service;
  return nullptr;
}

void EndSIPClientConnections(TSIPService& Service) {
  // The exchange leaves null behind, so a second call cannot free the same table again.
  TSIPClientSocketDeleter{}(Service.ClientConnections.exchange(nullptr));
}

void StopSIPService() {
  TSIPService* service = gService.exchange(nullptr);
  if (!service) return;
  SetRTLogger(nullptr);
  // The outgoing connections' readers process messages: they end before
  // anything they could reach goes.
  EndSIPClientConnections(*service);
  delete service;
}

TSIPService* SIPService() { return gService.load(); }

TSIPLocationTable* SIPLocationTable() {
  TSIPService* service = gService.load();
  return service ? service->LocationTable.get() : nullptr;
}

bool SIPPassThrough() {
  const TSIPService* service = gService.load();
  return service && service->SIPPassThrough;
}

}  // namespace gs
