// Certificate bindings: which TLS server context serves a connection, by
// local address, local port and service name, with the certificate's names.
#pragma once

#include <cstdint>
#include <string>

#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/StringUnitLists.h"
#include "crypto/OpenSSLUnit.h"
#include "platform/VclBase.h"

namespace gs {

class TSSLItemObj : public TObject {
public:
  TSSLItemObj();
  ~TSSLItemObj() override;
  TSSLItemObj(const TSSLItemObj&) = delete;
  TSSLItemObj& operator=(const TSSLItemObj&) = delete;

  void AddDNS(const std::string& Name);
  // Exact name, letter case aside; no wildcards.
  bool MatchDNS(const std::string& Name) const;
  // Restricted to an address or a service.
  bool IsFilterContext() const { return !IP.empty() || !Service.empty(); }

  std::string IP;       // empty: any local address
  std::string Service;  // empty: any service
  SSL_CTX* ctx = nullptr;  // owned
  uint16_t Port = 0;    // 0: any local port
  std::string CommonName;
  TAnsiStringList* DNSSubjectAltName;  // sorted, duplicates ignored; owned
};

using TSSLItemList = TGenericList<TSSLItemObj>;

// The two binding lists, searched in this order (nil counts as empty), and the
// context used when neither matches. Set up before listeners run; the lists
// own their items and the unit's finalisation frees them and the default.
extern TSSLItemList* SSLItemsFirst;
extern TSSLItemList* SSLItemsSecond;
extern SSL_CTX* SSLDefaultContext;

// The server context for a connection on local IP and Port for Service.
SSL_CTX* SSLItemLookup(const std::string& IP, uint16_t Port, const std::string& Service);

void InitializeSSLOther();
void FinalizeSSLOther();

}  // namespace gs
