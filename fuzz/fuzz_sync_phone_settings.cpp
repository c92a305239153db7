// A domain's phone-system settings from an outside "CISCOSYNC" element:
// whatever is read copies (through its written form) with every switch and
// mapping kept, and a copy copies to itself. Texts may lose what XML cannot
// carry (control characters the lenient parser let through become blanks
// when written), so only the copy's texts are held to a second trip.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Components/Lib/XMLUnit.h"
#include "fuzz/FuzzHarness.h"
#include "sync/CiscoCUCMSynchronizationUnit.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  gs::TXMLObject doc;
  doc.ParseXML(std::string(reinterpret_cast<const char*>(data), size));
  gs::TXMLObject* node = doc.Child(gs::kCiscoSyncTag);
  gs::TCiscoDomainSyncSettings settings;
  FUZZ_CHECK(settings.LoadFromXML(node) == (node != nullptr));
  const std::unique_ptr<gs::TCiscoDomainSyncSettings> copy = settings.Duplicate();
  FUZZ_CHECK(copy->Enabled == settings.Enabled && copy->SingleInboxEnabled == settings.SingleInboxEnabled &&
             copy->LDAPExportEnabled == settings.LDAPExportEnabled && copy->JabberEnabled == settings.JabberEnabled &&
             copy->SipEnabled == settings.SipEnabled);
  FUZZ_CHECK(copy->TKSource == settings.TKSource && copy->CiscoSource == settings.CiscoSource &&
             copy->LDAPUIDMapping == settings.LDAPUIDMapping && copy->LDAPPhoneMapping == settings.LDAPPhoneMapping);
  FUZZ_CHECK(copy->Host.size() == settings.Host.size() && copy->AdminPassword.size() == settings.AdminPassword.size());
  FUZZ_CHECK(*copy->Duplicate() == *copy);
  const std::unique_ptr<gs::TXMLObject> written = settings.GetAsXML(gs::kCiscoSyncTag);
  FUZZ_CHECK(written->Children().size() == (settings.CAFile.empty() ? 19u : 20u));
  FUZZ_CHECK(*gs::TCiscoDomainSyncSettings::CreateFromXML(written.get()) == *copy);
  return 0;
}
