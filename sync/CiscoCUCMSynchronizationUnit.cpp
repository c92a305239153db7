/*
 * Converts the phone-system settings of a domain to and from the children of an XML node and
 * computes the key by which a phone-system user is matched. The XML form also serves for copying:
 * Duplicate saves to a temporary node and loads a new object from it. SaveToXML and LoadFromXML
 * must therefore cover the same fields, or a value is lost in each copy handed out, not just in
 * the stored file.
 */
#include "sync/CiscoCUCMSynchronizationUnit.h"

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "mime/MimeUnitAddress.h"

namespace gs {

namespace {

// Switches are written as the digit of their value and read as on only for
// the exact text "1".
bool ReadSwitch(TXMLObject* XML, const char* tag) { return XML->XPath(tag) == "1"; }

// Mappings are stored in one byte: the low eight bits of the number read,
// whether or not the enumeration has such a value.
uint8_t ReadMapping(TXMLObject* XML, const char* tag) {
  // For example, "258" is 256 + 2 and is stored as 2, which as CiscoSource means cuiSMTPAddress.
  return static_cast<uint8_t>(AnsiToCardinal(XML->XPath(tag)));
}

}  // namespace

// The result is not null even for a null node, as the outcome of the load is not passed on.
std::unique_ptr<TCiscoDomainSyncSettings> TCiscoDomainSyncSettings::CreateFromXML(TXMLObject* XML) {
  auto settings = std::make_unique<TCiscoDomainSyncSettings>();
  settings->LoadFromXML(XML);
  return settings;
}

// Overwrites every field, so a reused object keeps nothing of its former values: an element
// missing from the node resets its field.
bool TCiscoDomainSyncSettings::LoadFromXML(TXMLObject* XML) {
  if (!XML) return false;
  Enabled = ReadSwitch(XML, kCiscoEnabledTag);
  Host = XML->XPath(kCiscoHostTag);
  AdminUsername = XML->XPath(kCiscoAdminUsernameTag);
  AdminPassword = XML->XPath(kCiscoAdminPassTag);
  SingleInboxEnabled = ReadSwitch(XML, kCiscoSingleInboxEnabledTag);
  SyncDBConnection = XML->XPath(kCiscoSyncDBConnectionTag);
  SingleInboxHost = XML->XPath(kCiscoSingleInboxHostTag);
  SingleInboxPushURL = XML->XPath(kCiscoSingleInboxPushURLTag);
  SingleInboxUser = XML->XPath(kCiscoSingleInboxUserTag);
  SingleInboxPassword = XML->XPath(kCiscoSingleInboxPasswordTag);
  CiscoSource = static_cast<TCISCOUidMapping>(ReadMapping(XML, kCiscoSourceTag));
  TKSource = static_cast<TTKUidMapping>(ReadMapping(XML, kCiscoTKSourceTag));
  LDAPExportEnabled = ReadSwitch(XML, kCiscoLDAPExportTag);
  LDAPUIDMapping = static_cast<TLDAPUidMapping>(ReadMapping(XML, kCiscoLDAPUidSourceTag));
  LDAPPhoneMapping = static_cast<TLDAPPhoneMapping>(ReadMapping(XML, kCiscoLDAPPhoneSourceTag));
  JabberEnabled = ReadSwitch(XML, kCiscoJabberEnabledTag);
  JabberHost = XML->XPath(kCiscoJabberHostTag);
  JabberDomain = XML->XPath(kCiscoJabberDomainTag);
  SipEnabled = ReadSwitch(XML, kCiscoSipEnabledTag);
  CAFile = XML->XPath(kCiscoCAFileTag);
  return true;
}

// A new field needs a line here, one in LoadFromXML and, if it is a switch or a text, a term in
// IsSet. The elements are added without looking for existing ones, so GetAsXML and Duplicate each
// start from a new node.
bool TCiscoDomainSyncSettings::SaveToXML(TXMLObject* XML) const {
  if (!XML) return false;
  XML->AddChild(kCiscoEnabledTag, IntToAnsi(Enabled));
  XML->AddChild(kCiscoHostTag, Host);
  XML->AddChild(kCiscoAdminUsernameTag, AdminUsername);
  XML->AddChild(kCiscoAdminPassTag, AdminPassword);
  XML->AddChild(kCiscoSingleInboxEnabledTag, IntToAnsi(SingleInboxEnabled));
  XML->AddChild(kCiscoSyncDBConnectionTag, SyncDBConnection);
  XML->AddChild(kCiscoSingleInboxHostTag, SingleInboxHost);
  XML->AddChild(kCiscoSingleInboxPushURLTag, SingleInboxPushURL);
  XML->AddChild(kCiscoSingleInboxUserTag, SingleInboxUser);
  XML->AddChild(kCiscoSingleInboxPasswordTag, SingleInboxPassword);
  XML->AddChild(kCiscoSourceTag, IntToAnsi(CiscoSource));
  XML->AddChild(kCiscoTKSourceTag, IntToAnsi(TKSource));
  XML->AddChild(kCiscoLDAPExportTag, IntToAnsi(LDAPExportEnabled));
  XML->AddChild(kCiscoLDAPUidSourceTag, IntToAnsi(LDAPUIDMapping));
  XML->AddChild(kCiscoLDAPPhoneSourceTag, IntToAnsi(LDAPPhoneMapping));
  XML->AddChild(kCiscoJabberEnabledTag, IntToAnsi(JabberEnabled));
  XML->AddChild(kCiscoJabberHostTag, JabberHost);
  XML->AddChild(kCiscoJabberDomainTag, JabberDomain);
  XML->AddChild(kCiscoSipEnabledTag, IntToAnsi(SipEnabled));
  // Leaving it out loses nothing, since a missing element reads back as empty text.
  if (!CAFile.empty()) XML->AddChild(kCiscoCAFileTag, CAFile);
  return true;
}

std::unique_ptr<TXMLObject> TCiscoDomainSyncSettings::GetAsXML(const std::string& RootTag) const {
  auto node = std::make_unique<TXMLObject>();
  node->SetXMLTagName(RootTag);
  SaveToXML(node.get());
  return node;
}

// Goes through text, unlike Assign, which copies member by member.
std::unique_ptr<TCiscoDomainSyncSettings> TCiscoDomainSyncSettings::Duplicate() const {
  TXMLObject node;
  SaveToXML(&node);
  return CreateFromXML(&node);
}

void TCiscoDomainSyncSettings::Assign(const TCiscoDomainSyncSettings& Other) { *this = Other; }

// A node that carries nothing but mappings counts as unset, whatever their values.
bool TCiscoDomainSyncSettings::IsSet() const {
  return Enabled || !Host.empty() || !AdminUsername.empty() || !AdminPassword.empty() || SingleInboxEnabled ||
         !SyncDBConnection.empty() || !SingleInboxHost.empty() || !SingleInboxPushURL.empty() ||
         !SingleInboxUser.empty() || !SingleInboxPassword.empty() || LDAPExportEnabled || JabberEnabled ||
         !JabberHost.empty() || !JabberDomain.empty() || SipEnabled || !CAFile.empty();
}

// CiscoSource picks the value; the two alias choices keep only the part before the at sign.
// FindCiscoAccount looks the result up among the identities that TKSource selects, so the two
// mappings have to fit each other: an extension will not match a set of mail addresses.
std::string TCiscoDomainSyncSettings::GetCiscoKey(const std::string& UserId, const std::string& Email,
                                                  const std::string& Extension) const {
  switch (CiscoSource) {
    case cuiUserID: return UserId;
    case cuiAliasOfUserID: return GetAddressLocalPart(UserId);
    case cuiSMTPAddress: return Email;
    case cuiSMTPAlias: return GetAddressLocalPart(Email);
    case cuiExtension: return Extension;
  }
  // Reached when the stored number has no enumerator, for instance 44, because LoadFromXML casts
  // without a range check.
  return "";
}

}  // namespace gs
