// The phone-system coupling of one mail domain: its switches and the
// connection data of the call manager (users, phones, lines) and of the
// voicemail server, read from and written to the children of one XML node
// (the "CISCOSYNC" element of a domain's entry in "syncad.dat"), and the rule
// that picks the key under which a phone-system user is matched.
//
// A settings object is never shared between threads: whoever hands settings
// out hands out a copy (Duplicate). The two passwords are kept as plain text,
// as the file holds them; nothing in this unit logs them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace gs {

class TXMLObject;

// Which identities of a local account are matched against phone-system users.
enum TTKUidMapping : uint8_t { tuiAnyEmail, tuiAnyAlias, tuiUserName, tuiALiasOrEmail };
// Which value of a phone-system user is matched (GetCiscoKey).
enum TCISCOUidMapping : uint8_t { cuiUserID, cuiAliasOfUserID, cuiSMTPAddress, cuiSMTPAlias, cuiExtension };
// Which value becomes the "uid" of an account published to LDAP.
enum TLDAPUidMapping : uint8_t { luiPrimaryAlias, luiPrimaryEmail, luiUsername, luiInternalID, luiPhone, luiPhoneStripped };
// Whether and how a phone number is published to LDAP.
enum TLDAPPhoneMapping : uint8_t { lupNone, lupPhoneStripped, lupPhone };

// The element names of the XML form, in the order they are written.
inline constexpr const char* kCiscoEnabledTag = "enabled";
inline constexpr const char* kCiscoHostTag = "host";
inline constexpr const char* kCiscoAdminUsernameTag = "adminusername";
inline constexpr const char* kCiscoAdminPassTag = "adminpass";
inline constexpr const char* kCiscoSingleInboxEnabledTag = "singleinboxenabled";
inline constexpr const char* kCiscoSyncDBConnectionTag = "SyncDBConnection";
inline constexpr const char* kCiscoSingleInboxHostTag = "SingleInboxHost";
inline constexpr const char* kCiscoSingleInboxPushURLTag = "singleinboxpushurl";
inline constexpr const char* kCiscoSingleInboxUserTag = "singleinboxuser";
inline constexpr const char* kCiscoSingleInboxPasswordTag = "singleinboxpassword";
inline constexpr const char* kCiscoSourceTag = "ciscosource";
inline constexpr const char* kCiscoTKSourceTag = "tksource";
inline constexpr const char* kCiscoLDAPExportTag = "ldapexportactive";
inline constexpr const char* kCiscoLDAPUidSourceTag = "ldapuidsource";
inline constexpr const char* kCiscoLDAPPhoneSourceTag = "ldapphonesource";
inline constexpr const char* kCiscoJabberEnabledTag = "jabberenabled";
inline constexpr const char* kCiscoJabberHostTag = "jabberhost";
inline constexpr const char* kCiscoJabberDomainTag = "jabberdomain";
inline constexpr const char* kCiscoSipEnabledTag = "sipenabled";
// Written after them, and only when set.
inline constexpr const char* kCiscoCAFileTag = "cafile";
// The element of a domain entry in "syncad.dat" that holds them.
inline constexpr const char* kCiscoSyncTag = "CISCOSYNC";

class TCiscoDomainSyncSettings {
public:
  // Every switch off, every text empty, every mapping its first value.
  TCiscoDomainSyncSettings() = default;
  // The defaults, then LoadFromXML (a null node leaves the defaults).
  static std::unique_ptr<TCiscoDomainSyncSettings> CreateFromXML(TXMLObject* XML);

  // Reads every field from the node's children (a missing element gives
  // False, 0 or ""). False, changing nothing, for a null node.
  bool LoadFromXML(TXMLObject* XML);
  // Appends the nineteen elements (and the CA file when set) to the node.
  // False for a null node.
  bool SaveToXML(TXMLObject* XML) const;
  // A new node named RootTag holding the elements of SaveToXML.
  std::unique_ptr<TXMLObject> GetAsXML(const std::string& RootTag) const;
  // An equal copy, made through the XML form.
  std::unique_ptr<TCiscoDomainSyncSettings> Duplicate() const;
  void Assign(const TCiscoDomainSyncSettings& Other);
  // Whether any switch is on or any text set; the four mappings do not count.
  bool IsSet() const;

  // The text under which a phone-system user (anything with the user's
  // UserId, Email and Extension) is matched against local accounts.
  template <class TAccount>
  std::string GetCiscoKey(const TAccount& CiscoAccount) const {
    return GetCiscoKey(CiscoAccount.UserId, CiscoAccount.Email, CiscoAccount.Extension);
  }
  std::string GetCiscoKey(const std::string& UserId, const std::string& Email, const std::string& Extension) const;

  bool operator==(const TCiscoDomainSyncSettings&) const = default;

  bool Enabled = false;
  std::string Host;
  std::string AdminUsername;
  std::string AdminPassword;
  bool SingleInboxEnabled = false;
  std::string SyncDBConnection;
  std::string SingleInboxHost;
  std::string SingleInboxPushURL;
  std::string SingleInboxUser;
  std::string SingleInboxPassword;
  TTKUidMapping TKSource = tuiAnyEmail;
  TCISCOUidMapping CiscoSource = cuiUserID;
  bool LDAPExportEnabled = false;
  TLDAPUidMapping LDAPUIDMapping = luiPrimaryAlias;
  TLDAPPhoneMapping LDAPPhoneMapping = lupNone;
  bool JabberEnabled = false;
  std::string JabberHost;
  std::string JabberDomain;
  bool SipEnabled = false;
  // Trust anchors for the phone system's HTTPS certificates (a private CA)
  // in place of the system store; empty: the system store.
  std::string CAFile;
};

}  // namespace gs
