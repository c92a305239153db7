// A domain's phone-system sync settings written as the XML element the
// directory sync's domain table holds and read back (arbitrary bytes: the
// first two give the switches and the four mappings; the rest is cut at
// "\n--\n" into the texts, in the order the element lists them): the
// element's text, parsed again, gives equal settings, as does the copy
// made through the XML form.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/XMLUnit.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "sync/CiscoCUCMSynchronizationUnit.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::vector<std::string> texts =
      gs::fuzz::CutAtMarks(std::string(reinterpret_cast<const char*>(data) + 2, size - 2), 11);
  texts.resize(11);
  // The settings come from the domain table's XML: each text is what its
  // element gives when read (control bytes and blank-only texts do not
  // come through).
  for (std::string& text : texts) {
    gs::TXMLObject read;
    FUZZ_CHECK(read.ParseXML("<s><v>" + gs::XMLEncodeText(text) + "</v></s>"));
    gs::TXMLObject* element = read.XMLTagName() == "s" ? &read : read.Child("s");
    FUZZ_CHECK(element != nullptr);
    text = element->XPath("v");
  }
  gs::TCiscoDomainSyncSettings s;
  s.Enabled = data[0] & 1;
  s.SingleInboxEnabled = data[0] & 2;
  s.LDAPExportEnabled = data[0] & 4;
  s.JabberEnabled = data[0] & 8;
  s.SipEnabled = data[0] & 16;
  s.TKSource = static_cast<gs::TTKUidMapping>((data[1] & 3) % (gs::tuiALiasOrEmail + 1));
  s.CiscoSource = static_cast<gs::TCISCOUidMapping>(((data[1] >> 2) & 7) % (gs::cuiExtension + 1));
  s.LDAPUIDMapping = static_cast<gs::TLDAPUidMapping>(((data[1] >> 5) & 7) % (gs::luiPhoneStripped + 1));
  s.LDAPPhoneMapping = static_cast<gs::TLDAPPhoneMapping>((data[0] >> 5) % (gs::lupPhone + 1));
  s.Host = texts[0];
  s.AdminUsername = texts[1];
  s.AdminPassword = texts[2];
  s.SyncDBConnection = texts[3];
  s.SingleInboxHost = texts[4];
  s.SingleInboxPushURL = texts[5];
  s.SingleInboxUser = texts[6];
  s.SingleInboxPassword = texts[7];
  s.JabberHost = texts[8];
  s.JabberDomain = texts[9];
  s.CAFile = texts[10];

  const std::string text = s.GetAsXML(gs::kCiscoSyncTag)->XML();
  gs::TXMLObject root;
  FUZZ_CHECK(root.ParseXML(text));
  const gs::TXMLObject* element = root.XMLTagName() == gs::kCiscoSyncTag ? &root : root.Child(gs::kCiscoSyncTag);
  FUZZ_CHECK(element != nullptr);
  const std::unique_ptr<gs::TCiscoDomainSyncSettings> back =
      gs::TCiscoDomainSyncSettings::CreateFromXML(const_cast<gs::TXMLObject*>(element));
  FUZZ_CHECK(*back == s);
  FUZZ_CHECK(*s.Duplicate() == s);
  return 0;
}
