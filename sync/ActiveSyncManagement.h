// Mobile-sync device policies: the provision and settings records with their
// built-in defaults, the "&"-joined strings the mobile-sync database stores
// them as, and the readers of the XML forms the administration client sends
// (provisions, settings, access rules, device lists). The converters touch no
// database; the operations on the configured mobile-sync database are
// defined beside it: provisions and access decisions (ActiveSyncAccess.cpp),
// the device list and settings view (ActiveSyncDevices.cpp) and the
// management commands (ActiveSyncCommands.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gs {

class TXMLObject;
enum TXMLEncodeType : uint8_t;

// The level a provision is inherited from; ctNone: set where it was asked for.
enum TInheritLevels : uint8_t { ctNone, ctUser, ctDomain, ctServer, ctDefault };
// Protocol versions 2.5, 12.0, 12.1, 14.0 and 14.1.
enum TProtocolVersion : uint8_t { ctEAS25, ctEAS120, ctEAS121, ctEAS140, ctEAS141 };
// What an access rule matches: operating system, model, device type.
enum TCharacteristics : uint8_t { ctOS, ctModel, ctType };
enum TAccessLevels : uint8_t { ctAllow, ctBlock, ctQuarantine };

// The letters the database and the XML carry.
inline constexpr const char* BoolChars[2] = {"F", "T"};
inline constexpr const char* AccessLevelChars[3] = {"A", "B", "Q"};

struct TActiveSyncProvision {
  TInheritLevels Inherit = ctDefault;
  bool SecurityEnabled = false;
  bool PasswordForce = false;
  int32_t PasswordLength = 4;
  bool SimplePassword = true;
  bool PasswordAlphaNumeric = false;
  bool CharsetsForce = false;
  int32_t Charsets = 1;
  bool PasswordRecovery = false;
  bool PasswordExpiration = false;
  int32_t ExpirationDays = 1;
  bool PasswordHistory = false;
  int32_t HistoryItems = 1;
  bool InactivityForce = false;
  int32_t InactivityTime = 5;
  bool WipeEnabled = false;
  int32_t WipeThreshold = 8;
  int32_t Encryption = 0;
  bool RefreshEnabled = false;
  int32_t RefreshInterval = 24;
  bool AllowAll = true;
  bool DirectPush = false;
  bool MailsAgeFilterForce = false;
  int32_t MailsAgeFilter = 2;
  bool MailSizeForce = false;
  int32_t MailSize = 0;
  bool HTMLMail = true;
  bool Attachments = true;
  bool AttachmentSizeForce = false;
  int32_t AttachmentSize = 0;
  bool EventsAgeFilterForce = false;
  int32_t EventsAgeFilter = 1;
  bool VersionForce = false;
  TProtocolVersion Version = ctEAS140;
  bool MaxDevicesForce = false;
  int32_t MaxDevices = 1;
  int32_t Device = 0;
  int32_t Application = 0;
  // Read from a provision string, never written into one.
  int32_t SelectedFolders = 48;
  int32_t TasksSync = 0;
  int32_t NotesSync = 0;

  bool operator==(const TActiveSyncProvision&) const = default;
};

struct TActiveSyncSettings {
  // Bits: 1 mail, 2 groupware (level 1), 4 groupware (level 2), 8 archive,
  // 16 public, 32 shared.
  int32_t SelectedFolders = 9;
  int32_t MailsAgeFilterProvision = 0;
  bool MailsAgeFilterForce = false;
  int32_t MailsAgeFilter = 2;
  int32_t EventsAgeFilterProvision = 0;
  bool EventsAgeFilterForce = false;
  int32_t EventsAgeFilter = 1;
  // Bits: 4 tasks enabled, 2 merge, 1 incomplete tasks.
  int32_t TasksSync = 2;
  // Bits 4, 1 and 8 carry the notes mode, 2 merge.
  int32_t NotesSync = 2;

  bool operator==(const TActiveSyncSettings&) const = default;
};

struct TActiveSyncRule {
  int32_t RuleId = 0;
  bool Active = true;
  TCharacteristics Characteristic = ctType;
  std::string Query;
  TAccessLevels AccessLevel = ctAllow;
  std::string Settings;  // a settings string
  std::string Description;

  bool operator==(const TActiveSyncRule&) const = default;
};

struct TActiveSyncDevice {
  std::string AccountId, DeviceId, DeviceType, Model, FriendlyName, OS, Registered, LastSync;
  // 1 wipe requested, 0 none, -1 for the stored letter "U".
  int32_t RemoteWipe = 0;
  std::string AccessLevel, ProtocolVersion, VersionEnforcement;

  bool operator==(const TActiveSyncDevice&) const = default;
};

using TActiveSyncDeviceList = std::vector<TActiveSyncDevice>;
using TActiveSyncRuleList = std::vector<TActiveSyncRule>;

inline constexpr TActiveSyncProvision DefaultProvision{};
inline constexpr TActiveSyncSettings DefaultSettings{};
// A function, not a constant: the record holds strings.
inline TActiveSyncRule DefaultRule() { return {}; }

// Documents the readers take from outside: a longer text reads as one that
// does not parse, and a list keeps at most this many entries.
inline constexpr size_t kMaxActiveSyncXML = 64u << 20;
inline constexpr size_t kMaxActiveSyncListEntries = 1000000;
// The most "&" items a provision or settings string is read for.
inline constexpr size_t kMaxActiveSyncItems = 256;

// The commands CreateCommandXML builds (the rule kinds have no element).
enum TActiveSyncCommand : uint8_t {
  ascSetProvision, ascDeleteProvision, ascSetAccessLevel, ascAddRule, ascUpdateRule, ascDeleteRule, ascSetSettings,
  ascRemoteWipe, ascResetWipe, ascDelete, ascSetName, ascSetSettingsXML,
};

// The clock of the SMS gateway check, in Unix seconds; nullptr: the system's.
// Gives the one before.
using TActiveSyncClock = int64_t (*)();
TActiveSyncClock SetActiveSyncClock(TActiveSyncClock clock);

class TActiveSyncManagement {
public:
  TActiveSyncManagement() = delete;

  // The provision string of a validated copy; the argument stays as it is.
  static std::string ProvisionStructureToString(const TActiveSyncProvision& provision);
  // Sets every limited number outside its range to the nearer bound.
  static void ProvisionStructureValidation(TActiveSyncProvision& provision);
  static TActiveSyncProvision ProvisionXMLToStructure(const std::string& sXML);
  static std::string SettingsStructureToString(const TActiveSyncSettings& settings);
  static TActiveSyncSettings SettingsStringToStructure(const std::string& sSettings);
  static TActiveSyncSettings SettingsXMLToStructure(const std::string& sXML);
  static TActiveSyncRule RuleXMLToStructure(const TXMLObject& element);
  static TActiveSyncRuleList RuleListXMLToArray(const std::string& sXML);
  static TActiveSyncDeviceList DeviceListXMLToArray(const std::string& sXML);

  // ---- provisions and access decisions ----
  // who: empty (the server), a domain or an address; device only with an
  // address. The provision XML with the level it is inherited from; empty
  // when the database cannot be used.
  static std::string GetProvisionXML(const std::string& who, const std::string& device);
  // The same on a database named by its connection text (the settings
  // migration reads the database it upgrades).
  static std::string GetProvisionXMLOn(const std::string& dbConnectionString, const std::string& who,
                                       const std::string& device);
  static std::string GetRuleListXML();
  // False only when the user's provision limits its devices and that many
  // are allowed already.
  static bool GetAccessPermission(const std::string& who);
  // The stored level letter of an account, a domain or (empty) the server.
  static std::string GetAccessLevel(const std::string& who);
  static std::string GetGlobalSettings();
  // "Access=" level "&" settings string, for a device that registers.
  static std::string GetAccessAndSettings(const std::string& who, const std::string& deviceType,
                                          const std::string& deviceModel, const std::string& deviceOS);

  // ---- the device list, a device's settings, the SMS gateway check ----
  static std::string GetDeviceListXML(const std::string& who, const std::string& filter);
  static std::string GetSettingsXML(const std::string& who, const std::string& device);
  // Whether the account has an allowed device that sends SMS for it and
  // synchronised its outbox within the last 15 minutes.
  static bool CheckUserSMSSupport(const std::string& email);

  // ---- management commands ----
  static bool ProcessCommand(const std::string& sXML);
  // A document node with one command element; nullptr for the rule kinds.
  static std::unique_ptr<TXMLObject> CreateCommandXML(TActiveSyncCommand DeviceCommand, const std::string& AccountID,
                                                      const std::string& DeviceID, const std::string& Value,
                                                      TXMLEncodeType Encode);
};

}  // namespace gs
