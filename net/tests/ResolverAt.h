// The resolver pointed at a test DNS server (DnsmasqConfig, testsupport/
// DNSServers.h) while the object lives.
#pragma once

#include <string>

#include "net/DNSQueryUnit.h"

namespace gs::test {

class TResolverAt {
public:
  explicit TResolverAt(int port) : FSaved(DNSDefaultProperties) {
    FProps.Server[0] = "127.0.0.1:" + std::to_string(port);
    FProps.ServerCount = 1;
    FProps.Retry = 2;
    FProps.Timeout = 3;
    DNSDefaultProperties = &FProps;
    ResetDNSFailures();
  }
  ~TResolverAt() { DNSDefaultProperties = FSaved; }
  TResolverAt(const TResolverAt&) = delete;
  TResolverAt& operator=(const TResolverAt&) = delete;

private:
  TDNSQueryProperties FProps;
  TDNSQueryProperties* FSaved;
};

}  // namespace gs::test
