/*
 * Picks the TLS server context for a connection by walking two ordered binding lists and then
 * falling back to a default. SSLItemLookup runs SearchList over each list, where an item's empty
 * or zero field matches anything. The lists, their items' contexts and the default are
 * process-wide, and FinalizeSSLOther frees them, so no lookup may run during or after it.
 */
#include "crypto/SSLOther.h"

#include "Components/Lib/TypesUnit.h"

namespace gs {

TSSLItemList* SSLItemsFirst = nullptr;
TSSLItemList* SSLItemsSecond = nullptr;
SSL_CTX* SSLDefaultContext = nullptr;

TSSLItemObj::TSSLItemObj() : DNSSubjectAltName(new TAnsiStringList) {
  DNSSubjectAltName->SetSorted(true);
  DNSSubjectAltName->SetDuplicates(dupIgnore);
}

TSSLItemObj::~TSSLItemObj() {
  if (ctx && OpenSSLApi.SSL_CTX_free) OpenSSLApi.SSL_CTX_free(ctx);
  ReleaseOrFreeAndNil(DNSSubjectAltName);
}

void TSSLItemObj::AddDNS(const std::string& Name) { DNSSubjectAltName->Add(Name); }

bool TSSLItemObj::MatchDNS(const std::string& Name) const {
  int32_t index = 0;
  return DNSSubjectAltName->Find(Name, index);
}

namespace {

// Nil when nothing in the list passes, or when the item that passes first
// has no context.
SSL_CTX* SearchList(const TSSLItemList* list, const std::string& ip, uint16_t port, const std::string& service) {
  if (!list) return nullptr;
  // The first passing item wins, not the closest: an item with no IP and Port 0 placed ahead of
  // one for port 443 serves 443 too.
  for (int32_t i = 0; i < list->GetCount(); ++i) {
    const TSSLItemObj* item = list->Get(i);
    if (!item->Service.empty() && item->Service != service) continue;
    if (!item->IP.empty() && item->IP != ip) continue;
    if (item->Port == 0 || item->Port == port) return item->ctx;
  }
  return nullptr;
}

void FreeList(TSSLItemList*& list) {
  if (!list) return;
  list->ClearAndFree();
  ReleaseOrFreeAndNil(list);
}

}  // namespace

SSL_CTX* SSLItemLookup(const std::string& IP, uint16_t Port, const std::string& Service) {
  if (SSL_CTX* ctx = SearchList(SSLItemsFirst, IP, Port, Service)) return ctx;
  if (SSL_CTX* ctx = SearchList(SSLItemsSecond, IP, Port, Service)) return ctx;
  return SSLDefaultContext;
}

void InitializeSSLOther() {}

void FinalizeSSLOther() {
  FreeList(SSLItemsFirst);
  FreeList(SSLItemsSecond);
  if (SSLDefaultContext && OpenSSLApi.SSL_CTX_free) OpenSSLApi.SSL_CTX_free(SSLDefaultContext);
  SSLDefaultContext = nullptr;
}

}  // namespace gs
