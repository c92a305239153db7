#include "versit/LDAPAccountCalls.h"

#include "accounts/AccountUnit.h"
#include "versit/LDAPUnit.h"

namespace gs {

namespace {

class TLDAPAccountCalls final : public IDirectoryCalls {
public:
  constexpr TLDAPAccountCalls() = default;

  // The accounts' check keeps no log procedure of its own; one given by
  // another caller that made the driver first stays.
  bool LDAPInitDriver() override { return gs::LDAPInitDriver(nullptr); }

  std::string LDAPSplitURL(const std::string& url, uint16_t& port, bool& ssl) override {
    return gs::LDAPSplitURL(url, port, ssl);
  }

  TDirectoryHandle LDAPOpen(const std::string& host, int32_t port, bool ssl) override {
    return gs::LDAPOpen(host, port, ssl);
  }

  int32_t LDAPBind(TDirectoryHandle handle, const std::string& name, const std::string& password, int32_t method,
                   bool requireTLS) override {
    // The toolkit's bind upgrades every session to TLS before a password
    // goes out; a loopback server needs no upgrade and may offer none.
    return gs::LDAPBind(static_cast<PLDAP>(handle), name, password, method, requireTLS);
  }

  bool LDAPBindNTLM(TDirectoryHandle handle, const std::string& name, const std::string& password,
                    bool requireTLS) override {
    if (!LDAPIsNTLMSupported()) return false;
    const PLDAP ld = static_cast<PLDAP>(handle);
    if (requireTLS && LDAPStartTLS(ld) != 0) return false;
    const size_t at = name.find('@');
    const std::string user = at == std::string::npos ? name : name.substr(0, at);
    const std::string domain = at == std::string::npos ? std::string() : name.substr(at + 1);
    return gs::LDAPBindNTLM(ld, user, domain, password) == 0;
  }

  std::string LDAPErrorText(int32_t code) override { return gs::LDAPErrorText(code); }

  void LDAPUnbind(TDirectoryHandle handle) override {
    if (handle) gs::LDAPUnbind(static_cast<PLDAP>(handle));
  }
};

constinit TLDAPAccountCalls gCalls;

}  // namespace

void InstallLDAPAccountCalls() { SetDirectoryCalls(&gCalls); }

void RemoveLDAPAccountCalls() {
  // Only our own calls are taken back; a test's recorder stays.
  IDirectoryCalls* previous = SetDirectoryCalls(nullptr);
  if (previous != &gCalls) SetDirectoryCalls(previous);
}

}  // namespace gs
