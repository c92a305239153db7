// Unit WelcomeMessages: the message a new user account finds in its mailbox.
//
// Per domain, "messages.dat" in the configuration folder chooses the built-in
// HTML welcome mail in a language, a custom HTML template, a ready message
// file, or none (one line a domain, "*" for every domain; without a line the
// built-in mail in the server's language). The message is written into the
// new mailbox as "inbox/welcome.imap" (IMAP accounts) or "welcome.tmp" (POP3
// accounts), replacing an earlier one, and the directory cache is told of
// the file so the folder's size and count stay right.
//
// Server variables in the mail are expanded in safe mode only (no program
// runs, no file is included, no installation path shows); custom files named
// in messages.dat are opened only below the configuration folder. The links
// the built-in mail makes use https.
//
// One manager per process, serialising whole messages under its lock (taken
// before the localisation's and the Content-ID generator's).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "config/MailTemplate.h"
#include "db/AccountRecords.h"

namespace gs {

inline constexpr const char* kMessagesFileName = "messages.dat";
inline constexpr const char* kWelcomeTemplateFile = "xml/templates/welcomemail.html";
inline constexpr const char* kWelcomeFileName = "welcome";
inline constexpr const char* kWelcomeIMAPExtension = ".imap";
inline constexpr const char* kWelcomePOP3Extension = ".tmp";
inline constexpr const char* kWelcomeInboxFolder = "inbox";
inline constexpr const char* kAllDomains = "*";
inline constexpr const char* kWelcomeSubjectKey = "welcome_message_subject";
inline constexpr const char* kWelcomeCustomFileRefused =
    "Welcome message file refused (not below the configuration folder): ";
// Where the built-in mail's user guide lies, and the client downloads.
inline constexpr const char* kDocumentationServer = "https://documentation.tarnvek.com";
inline constexpr const char* kWebClientGuidePath =
    "/documentation/client/webclient/V%2011%20Tarnvek%20WebClient%20User%20Guide.pdf";
inline constexpr const char* kWebClientPath = "/webmail/";
inline constexpr const char* kInstallPath = "/install/";
inline constexpr const char* kDownloadFolder = "download";
inline constexpr const char* kOutlookSyncDownload = "velquist.exe";
inline constexpr const char* kDesktopClientDownload = "dornaple.msi";
inline constexpr const char* kMacDownload = "braskel.dmg";

// ---- what the welcome mail needs of the subsystems above accounts -------------------

// The message a variable expansion is made for: one the account sends to
// itself, whose message file holds the header block.
struct TMessageVariableContext {
  std::string From;       // "<address>"
  std::string Recipient;  // "<address>"
  TUserSetting LocalUser;
  std::string LocalUserEmail;
  std::string FileName;   // the message file
};

// "%%" variables and "$$" directives of server mail, expanded by content
// security, which serves it at unit start-up. While none is served text
// stays as it is and message files are left alone.
class IMessageVariableExpander {
public:
  virtual std::string ExpandVariables(const TMessageVariableContext& Message, const std::string& Text,
                                      bool SafeMode) = 0;
  // Expands the message file in place; True when it changed.
  virtual bool ExpandMessageFileVariables(const TMessageVariableContext& Message, bool SafeMode) = 0;

protected:
  ~IMessageVariableExpander() = default;
};
// Serve one (nullptr: none); gives the one served before. The object must
// live until it is replaced.
IMessageVariableExpander* SetMessageVariableExpander(IMessageVariableExpander* expander);

// A new Message-Id value, "<...@host>"; the SMTP engine serves its own at
// unit start-up. While none is served the MIME model's generator is used.
using TMessageIDMaker = std::string (*)();
TMessageIDMaker SetMessageIDMaker(TMessageIDMaker maker);

// ---- settings -----------------------------------------------------------------------------

struct TWelcomeSettings {
  bool WelcomeMessagesOn = false;
};
TWelcomeSettings WelcomeSettings();
void SetWelcomeSettings(const TWelcomeSettings& settings);

// ---- messages.dat -----------------------------------------------------------------------------

enum TWelcomeSettingType : uint8_t { wsNone, wsDefault, wsCustomEML, wsCustomHTML };

struct TWelcomeSetting {
  explicit TWelcomeSetting(std::string ADomain) : Domain(std::move(ADomain)) {}
  std::unique_ptr<TWelcomeSetting> Duplicate() const { return std::make_unique<TWelcomeSetting>(*this); }

  TWelcomeSettingType WType = wsNone;
  std::string Lang;        // wsDefault: the language code
  std::string CustomFile;  // wsCustomEML and wsCustomHTML: the file as written
  std::string Domain;      // lower case, or "*"
};

class TWelcomeSettingList {
public:
  // Re-reads the file when its name or date changed (a missing file: every
  // time, giving no settings). Always True.
  bool LoadFromFile(const std::string& AFileName);
  // The settings of a text: one "domain=value" (or "domain value") a line,
  // comments cut; the first line of a domain counts, a "*" line is the last.
  void LoadFromText(const std::string& Text);
  // Keeps the first setting of a domain (False when it already had one).
  bool AddSetting(std::unique_ptr<TWelcomeSetting> Setting);
  void ClearSettings() { Items.clear(); }
  // The domain's own setting, else the one for "*"; null for neither.
  const TWelcomeSetting* FindSetting(const std::string& Domain) const;
  static bool IsHTMLFile(const std::string& FileName);
  size_t Count() const { return Items.size(); }
  template <class F>
  void ForEach(F f) const {
    for (const auto& [domain, setting] : Items) f(*setting);
  }

  int32_t FileDate = 0;
  std::string FileName;

private:
  std::unordered_map<std::string, std::unique_ptr<TWelcomeSetting>> Items;
};

// ---- the built-in mail -------------------------------------------------------------------------

class TWelcomeMessageMailInfo : public TCustomMailInfo {
public:
  std::unique_ptr<TVarMap> CreateVariables() override;

  std::string Hello, Subject, Introduction, WebClientTitle, WebClientManualTitle, WebClientInfo, ManualLinkTitle,
      WebClientManualLink, MobileSyncTitle, MobileSyncInfo, MobileSyncManualLink, MobileSyncManualTitle,
      OutlookSyncTitle, OutlookSyncInfo, OutlookSyncManualLink, OutllokSYncDownloadLink, OutlookSyncDownloadLabel,
      OutlookSyncManualLabel, DesktopClientTitle, DesktopClientInfo, DesktopClientManualLink,
      DesktopClientManualLabel, DesktopClientDownloadLabel, DesktopClientDownloadLink, MacTitle, MacInfo,
      MacManualLink, MacManualLabel, MacDownloadLabel, MacDownloadLink, EndMessage, Signature, SignatureURL,
      SignaturePhone, SignatureEmail, HeaderURL;
};

// Expands server variables in every piece of the mail, as for a message the
// account sends to itself whose file (a temporary one, removed with the
// processor) holds the header block.
class TResponseStringProcessor : public TStringProcessor {
public:
  TResponseStringProcessor(const TUserSetting& User, bool SafeMode, const std::string& Headers);
  ~TResponseStringProcessor() override;
  std::string DoIt(const std::string& S) override;

  const TMessageVariableContext& Message() const { return FMessage; }

private:
  TMessageVariableContext FMessage;
  bool FSafeMode;
};

// ---- the manager --------------------------------------------------------------------------------------

class TWelcomeMessageManager {
public:
  // Makes and stores the welcome message of one account.
  void SendWelcomeMessage(const std::string& MessagesFile, const std::string& Domain, const TUserSetting& User);

  // The four header lines (From, To, Subject, Message-Id), each ending CR LF.
  std::string BuildHeaders(const TUserSetting& User, const std::string& Subject, const std::string& Domain);
  std::unique_ptr<TWelcomeMessageMailInfo> CreateMailInfo(const std::string& Lang);
  // The cached template of a path, re-read when the file's date changed.
  TMailTemplate& GetTemplate(const std::string& TemplatePath);
  // Copies a ready message to Destination and expands its variables there.
  void DeliverCustomMessage(const std::string& CustomFile, const TUserSetting& User, const std::string& Destination,
                            const std::string& Domain);
  // Where the account's welcome message goes ("" when its folder is refused).
  static std::string Destination(const TUserSetting& User);

  TWelcomeSettingList Settings;

private:
  struct TTemplateInfo {
    std::unique_ptr<TMailTemplate> MailTemplate;
    int32_t UpdateFileTime = 0;
  };

  std::unordered_map<std::string, TTemplateInfo> TemplateCache;
  std::mutex Lock;
};

// The process's manager: made by the unit's start-up, freed at its end.
TWelcomeMessageManager* WelcomeMessageManager();
void SetWelcomeMessageManager(std::unique_ptr<TWelcomeMessageManager> manager);

// Account saving's call after it stored an account: a new user account that
// does not collect mail from a remote account gets its welcome message
// while welcome messages are on and a manager exists.
void WelcomeSavedAccount(const std::string& Domain, const TUserSetting& User, bool IsNew);

// A custom file named in messages.dat: the path below the configuration
// folder, or "" when the name is absolute, climbs out or holds a control
// character.
std::string WelcomeCustomFilePath(const std::string& Name);

void InitializeWelcomeMessages();
void FinalizeWelcomeMessages();

}  // namespace gs
