#include "security/ContentSecuritySMTPCalls.h"

#include "mime/MimeUnitAddress.h"
#include "security/CatalogItemReader.h"
#include "security/ContentSecuritySettings.h"
#include "security/DomainKeysUnit.h"
#include "security/SPFSRSUnit.h"
#include "smtp/SMTPUnit.h"

namespace gs {

namespace {

class TServedCalls final : public TContentSecuritySMTPCalls {};
constinit TServedCalls gCalls;

}  // namespace

bool TContentSecuritySMTPCalls::DKIMSignMessageFile(TSMTPConnection& Connection) {
  return gs::DKIMSignMessageFile(Connection.FileName);
}

std::string TContentSecuritySMTPCalls::SRSEncodeAddress(const std::string& Secret, const std::string& Address,
                                                        const std::string& Domain) {
  // The null sender of a bounce stays null.
  if (ExtractAddress(Address, true).empty()) return Address;
  return SRSForward(Secret, Address, Domain);
}

std::string TContentSecuritySMTPCalls::SRSReverseAddress(const std::string& Address) {
  if (!IsSRSAddress(Address)) return std::string();
  return SRSVerifiedReverse(SMTPEngineSettings().SRSSecret, Address, ContentSecuritySettings().SRSMaxAgeDays,
                            SRSToday());
}

bool TContentSecuritySMTPCalls::ReadCatalogItem(const std::string& Element, TCatalogItem& Item) {
  return gs::ReadCatalogItem(Element, Item);
}

bool TContentSecuritySMTPCalls::BATVOriginalAddress(const std::string& Address, std::string& Original) {
  return gs::BATVOriginalAddress(Address, Original);
}

void InitializeContentSecuritySMTPCalls() { SetSMTPContentSecurity(&gCalls); }

void FinalizeContentSecuritySMTPCalls() { SetSMTPContentSecurity(nullptr); }

}  // namespace gs
