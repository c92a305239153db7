/*
 * Puts a welcome message straight into the mailbox of a newly stored account. WelcomeSavedAccount
 * filters the accounts and hands on to SendWelcomeMessage, which refreshes the per-domain
 * settings, picks a ready message or a template and writes the result through the directory cache.
 * The built-in texts travel as a TWelcomeMessageMailInfo, which CreateVariables turns into
 * template variables, while TResponseStringProcessor expands the server variables. The settings
 * and manager pointers share gStateLock; the two served hooks are atomics and are swapped without
 * it. The manager's own Lock covers its settings list and template cache.
 */
#include "accounts/WelcomeMessages.h"

#include <atomic>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitCore.h"
#include "accounts/AccountUnitPaths.h"
#include "config/ServerLocalization.h"
#include "mime/MimeHeaders.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitHeaderWords.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitNames.h"
#include "runtime/CommandUnitServer.h"

namespace gs {

namespace {

constinit std::atomic<IMessageVariableExpander*> gExpander{nullptr};
constinit std::atomic<TMessageIDMaker> gMessageIDMaker{nullptr};
// Guards the gSettings and gManager pointers, not the work done through the manager, which takes
// its own lock. It is not recursive, so code that holds it must not call a function here that
// takes it again.
std::mutex gStateLock;
TWelcomeSettings* gSettings = nullptr;                   // owned; null means the defaults
TWelcomeMessageManager* gManager = nullptr;              // owned
constexpr size_t kEnvelopeAddressMax = 255;

std::string NewMessageIDValue(const std::string& domain) {
  if (TMessageIDMaker maker = gMessageIDMaker.load()) return maker();
  return THeaderTools::GenerateMessageId(domain.empty() ? ServerHostName() : domain);
}

// Writes data over the file and tells the directory cache of its new size.
void WriteMailboxFile(const std::string& path, const std::string& data) {
  SaveStringToFileCached(data, path, false, false, true, true);
}

// Reports a file's change of size, made by someone else, to the directory cache.
void ReportSizeChange(const std::string& path, int64_t before) {
  const int64_t after = FileSizeByNameUtf8(path, true);
  if (after < 0 || after == before) return;
  // The cache gets the difference and not the new size: 1000 bytes before and 1040 after pass 40,
  // and a file that shrank passes a negative number.
  if (IDirectoryCache* cache = DirectoryCache()) cache->AddFile(path, after - before, true);
}

}  // namespace

// The exchange is one atomic step, so concurrent swaps each get the right predecessor. A thread
// that loaded the old expander may still be inside it when this returns, which its owner has to
// allow for before destroying it.
IMessageVariableExpander* SetMessageVariableExpander(IMessageVariableExpander* expander) {
  return gExpander.exchange(expander);
}

TMessageIDMaker SetMessageIDMaker(TMessageIDMaker maker) { return gMessageIDMaker.exchange(maker); }

// Gives a copy made under the lock, because SetWelcomeSettings deletes the object behind gSettings
// and a reference could outlive it.
TWelcomeSettings WelcomeSettings() {
  std::lock_guard<std::mutex> guard(gStateLock);
  return gSettings ? *gSettings : TWelcomeSettings();
}

void SetWelcomeSettings(const TWelcomeSettings& settings) {
  auto* fresh = new TWelcomeSettings(settings);
  std::lock_guard<std::mutex> guard(gStateLock);
  delete gSettings;
  gSettings = fresh;
}

// ---- messages.dat ----------------------------------------------------------------------------

bool TWelcomeSettingList::IsHTMLFile(const std::string& AFileName) {
  // The extension is compared as written, case included: "hello.html" is a template, while
  // "hello.HTML" counts as a ready message.
  const size_t dot = AFileName.rfind('.');
  if (dot == std::string::npos) return false;
  const size_t slash = AFileName.find_last_of("/\\");
  if (slash != std::string::npos && slash > dot) return false;
  const std::string ext = AFileName.substr(dot);
  return ext == ".htm" || ext == ".html";
}

// The lower-case key makes domains match in any ASCII case. The lookup adds an empty slot for a
// new domain, so a filled slot shows a duplicate, and the later setting is then freed with the
// parameter. Setting must not be null, since its Domain is read first.
bool TWelcomeSettingList::AddSetting(std::unique_ptr<TWelcomeSetting> Setting) {
  auto& slot = Items[LowerCaseAscii(Setting->Domain)];
  if (slot) return false;
  slot = std::move(Setting);
  return true;
}

// The result points into the list and lasts only until the settings are cleared, which
// LoadFromFile does on a re-read; SendWelcomeMessage keeps its lock for as long as it uses the
// pointer.
const TWelcomeSetting* TWelcomeSettingList::FindSetting(const std::string& Domain) const {
  auto it = Items.find(LowerCaseAscii(Domain));
  if (it == Items.end()) it = Items.find(kAllDomains);
  return it == Items.end() ? nullptr : it->second.get();
}

// Adds to what is already stored, so a fresh start needs ClearSettings first. Examples:
// "example.com=de" gives the built-in mail in "de", "example.com hello.html" a custom template,
// "example.com=note.imap" a ready message, and "example.com" alone leaves WType at wsNone, so that
// domain gets no message.
void TWelcomeSettingList::LoadFromText(const std::string& Text) {
  for (const std::string& raw : SplitText(Text, '\n')) {
    std::string line = Trim(StripComments(raw, 0));
    if (line.empty()) continue;
    // "domain value" reads as "domain=value".
    if (line.find('=') == std::string::npos) {
      const size_t blank = line.find(' ');
      if (blank != std::string::npos) line[blank] = '=';
    }
    const size_t first = line.find('=');
    // A second equals sign ends the value, so "example.com=de=x" gives "de". Without one, second
    // is npos and the huge count makes substr run to the end of the line.
    const size_t second = first == std::string::npos ? std::string::npos : line.find('=', first + 1);
    auto setting = std::make_unique<TWelcomeSetting>(LowerCaseAscii(Trim(line.substr(0, first))));
    const std::string value =
        first == std::string::npos ? std::string() : Trim(line.substr(first + 1, second - first - 1));
    // Length alone tells a language from a file, so a custom file needs a name that is not two
    // characters long.
    if (value.size() == 2) {
      setting->WType = wsDefault;
      setting->Lang = value;
    } else if (!value.empty()) {
      setting->WType = IsHTMLFile(value) ? wsCustomHTML : wsCustomEML;
      setting->CustomFile = value;
    }
    const bool lastLine = setting->Domain == kAllDomains;
    AddSetting(std::move(setting));
    if (lastLine) return;
  }
}

bool TWelcomeSettingList::LoadFromFile(const std::string& AFileName) {
  // The date is taken before the content is read, so a file saved between the two steps leaves the
  // older date here and is read again at the next call.
  const int32_t date = FileDateByNameUtf8(AFileName, true);
  if (FileDate != 0 && date == FileDate && AFileName == FileName) return true;
  FileDate = date;
  FileName = AFileName;
  // AddSetting keeps the first setting of a domain, so without this the old settings would win
  // over changed lines.
  ClearSettings();
  LoadFromText(LoadFileToString(AFileName, false, true, false));
  return true;
}

// Works in two stages: the name is tested as text, then joined to the folder, made canonical and
// compared with it. An empty result stands for each kind of refusal, an unset configuration folder
// included; SendWelcomeMessage then logs the name and writes nothing.
std::string WelcomeCustomFilePath(const std::string& Name) {
  if (Name.empty()) return std::string();
  for (unsigned char c : Name)
    if (c < 32 || c == 127) return std::string();
  const std::string folder = FolderWithDelimiter(ConfigPath());
  if (folder.empty() || Name.front() == '/' || Name.front() == '\\' || Name.find(':') != std::string::npos)
    return std::string();
  std::string path;
  // A name such as "../x.html" passes the text tests above, so the comparison has to be made on
  // the canonical path and not on the joined string.
  if (!CanonicalPath(folder + Name, path) || !PathIsBelow(folder, path, true)) return std::string();
  return path;
}

// ---- the built-in mail -------------------------------------------------------------------------

std::unique_ptr<TVarMap> TWelcomeMessageMailInfo::CreateVariables() {
  // The map gets a list "Blocks" of six entries, the greeting first and then one for each row of
  // the table below, followed by the closing texts. Templates refer to these variable names, so
  // renaming one here breaks the templates that use it, custom ones included.
  auto vars = std::make_unique<TVarMap>();
  // Localised texts are the server's own markup; links and names are values.
  const auto text = [](TVarMap& map, const char* name, const std::string& value) {
    map.AddString(name, value, true);
  };
  const auto value = [](TVarMap& map, const char* name, const std::string& v) { map.AddString(name, v); };
  struct TBlock {
    const char* Image;
    const std::string* Title;
    const std::string* Info;
    const std::string* EmptyText;
    const std::string* EmptyURL;
    const std::string* FullText;
    const std::string* FullURL;
  };
  const TBlock blocks[] = {
      {"webclient", &WebClientTitle, &WebClientInfo, &WebClientManualTitle, &WebClientManualLink, nullptr, nullptr},
      {"sync-mobile", &MobileSyncTitle, &MobileSyncInfo, &MobileSyncManualTitle, &MobileSyncManualLink, nullptr,
       nullptr},
      {"sync-outlook", &OutlookSyncTitle, &OutlookSyncInfo, &OutlookSyncManualLabel, &OutlookSyncManualLink,
       &OutlookSyncDownloadLabel, &OutllokSYncDownloadLink},
      {"desktop-client", &DesktopClientTitle, &DesktopClientInfo, &DesktopClientManualLabel,
       &DesktopClientManualLink, &DesktopClientDownloadLabel, &DesktopClientDownloadLink},
      {"on-mac", &MacTitle, &MacInfo, &MacManualLabel, &MacManualLink, &MacDownloadLabel, &MacDownloadLink},
  };
  TVarList* list = vars->AddList("Blocks");
  auto first = std::make_unique<TVarMap>();
  value(*first, "ImageFile", "welcome");
  text(*first, "Heading", Subject);
  text(*first, "Title", Hello);
  text(*first, "InfoText", Introduction);
  list->Add(std::move(first));
  for (const TBlock& b : blocks) {
    auto block = std::make_unique<TVarMap>();
    value(*block, "ImageFile", b.Image);
    value(*block, "noHeading", "0");
    text(*block, "Title", *b.Title);
    text(*block, "InfoText", *b.Info);
    text(*block, "EmptyButtonText", *b.EmptyText);
    value(*block, "EmptyButtonURL", *b.EmptyURL);
    // FullText decides for the pair: a row without it, as for the web client and mobile devices,
    // defines neither FullButton variable, and its null FullURL is not read. A new row must set
    // both or neither.
    if (b.FullText) {
      text(*block, "FullButtonText", *b.FullText);
      value(*block, "FullButtonURL", *b.FullURL);
    }
    list->Add(std::move(block));
  }
  text(*vars, "EndMessage", EndMessage);
  text(*vars, "Signature", Signature);
  text(*vars, "SignatureURL", SignatureURL);
  text(*vars, "SignaturePhone", SignaturePhone);
  text(*vars, "SignatureEmail", SignatureEmail);
  text(*vars, "HeaderURL", HeaderURL);
  return vars;
}

// ---- the variable processor ------------------------------------------------------------------

TResponseStringProcessor::TResponseStringProcessor(const TUserSetting& User, bool SafeMode,
                                                   const std::string& Headers)
    : FSafeMode(SafeMode) {
  const std::string address = AccountAddress(User);
  FMessage.From = ("<" + address + ">").substr(0, kEnvelopeAddressMax);
  FMessage.Recipient = FMessage.From;
  FMessage.LocalUser = User;
  FMessage.LocalUserEmail = address;
  FMessage.FileName = ServiceTempFileName(kWelcomeIMAPExtension, false);
  if (!FMessage.FileName.empty()) SaveStringToFile(Headers, FMessage.FileName, false, false, true, false);
}

TResponseStringProcessor::~TResponseStringProcessor() {
  if (!FMessage.FileName.empty()) DeleteFileUtf8(FMessage.FileName, true);
}

std::string TResponseStringProcessor::DoIt(const std::string& S) {
  // Loaded once into a local, so a swap between the test and the call cannot turn the pointer
  // null.
  IMessageVariableExpander* expander = gExpander.load();
  return expander ? expander->ExpandVariables(FMessage, S, FSafeMode) : S;
}

// ---- the manager -------------------------------------------------------------------------------

std::string TWelcomeMessageManager::Destination(const TUserSetting& User) {
  const bool pop3 = User.Get(UserFields::AccountType) == atPOP3;
  const std::string folder = FullMailboxPath(User.Get(UserFields::MailBoxPath), !pop3);
  if (folder.empty()) return std::string();
  return FolderWithDelimiter(folder) + kWelcomeFileName + (pop3 ? kWelcomePOP3Extension : kWelcomeIMAPExtension);
}

// Each call draws a new Message-Id, so the caller builds the block once and uses that string both
// for the processor's temporary file and for the stored message. No blank line closes the block:
// whatever is appended continues the header section.
std::string TWelcomeMessageManager::BuildHeaders(const TUserSetting& User, const std::string& Subject,
                                                 const std::string& Domain) {
  const std::string to = CutAtSemicolon(User.Get(TUserSetting::Name)) + " " + ExtractAddress(AccountAddress(User));
  return "From: " + EncodeAddressList(ServerSenderAddress(Domain), meQuoted, kTemplateCharset) + "\r\n" +
         "To: " + EncodeAddressList(to, meQuoted, kTemplateCharset) + "\r\n" +
         "Subject: " + EncodeHeaderValueIfNeeded(Subject, kTemplateCharset, meQuoted) + "\r\n" +
         "Message-Id: " + NewMessageIDValue(Domain) + "\r\n";
}

std::unique_ptr<TWelcomeMessageMailInfo> TWelcomeMessageManager::CreateMailInfo(const std::string& Lang) {
  auto info = std::make_unique<TWelcomeMessageMailInfo>();
  const auto key = [&Lang](const char* name) {
    return TServerLocalization::GetString(std::string("welcome_message_") + name, Lang);
  };
  const TLocalizationSettings settings = LocalizationSettings();
  // Links the server makes itself use https; configured addresses stay as set.
  const std::string web = WebClientURL(settings.WebClientAddress, kWebClientPath, true, false);
  const std::string install = WebClientURL(settings.InstallAddress, kInstallPath, true, true);
  // The folder name is joined without a separator, so install has to end in a slash, as
  // kInstallPath does.
  const std::string download = install + kDownloadFolder + "/";

  info->Hello = key("hello");
  info->Subject = key("subject");
  info->Introduction = key("introduction");
  info->ManualLinkTitle = key("manual_link_label");
  info->WebClientTitle = key("webclient_title");
  info->WebClientManualTitle = key("webclient_manual_button");
  info->WebClientInfo = key("webclient_info");
  info->WebClientManualLink = std::string(kDocumentationServer) + kWebClientGuidePath;
  info->MobileSyncTitle = key("mobilesync_title");
  info->MobileSyncInfo = key("mobilesync_info");
  info->MobileSyncManualLink = web + "?*#features&vtab=help_phone";
  info->MobileSyncManualTitle = key("mobilesync_button");
  info->OutlookSyncTitle = key("outlooksync_title");
  info->OutlookSyncInfo = key("outlooksync_info");
  info->OutlookSyncManualLink = web + "?*#features&vtab=help_desktop&htab=help_desk_osx";
  info->OutllokSYncDownloadLink = download + kOutlookSyncDownload;
  info->OutlookSyncDownloadLabel = key("outlooksync_download_button");
  info->OutlookSyncManualLabel = key("outlooksync_button");
  info->DesktopClientTitle = key("desktopclient_title");
  info->DesktopClientInfo = key("desktopclient_info");
  info->DesktopClientManualLink = web + "?*#features&vtab=help_desktop&htab=help_desk_win";
  info->DesktopClientDownloadLink = download + kDesktopClientDownload;
  info->DesktopClientDownloadLabel = key("desktopclient_download_button");
  info->DesktopClientManualLabel = key("desktopclient_button");
  info->MacTitle = key("mac_title");
  info->MacInfo = key("mac_info");
  info->MacManualLink = web + "?*#features&vtab=help_osx&htab=help_osx_all";
  info->MacDownloadLink = download + kMacDownload;
  info->MacDownloadLabel = key("mac_download_button");
  info->MacManualLabel = key("mac_button");
  info->EndMessage = key("endmessage");
  info->Signature = key("signature");
  info->SignatureURL = key("signature_url");
  info->SignaturePhone = key("signature_phone");
  info->SignatureEmail = key("signature_email");
  info->HeaderURL = key("header_url");
  return info;
}

// Does not take Lock itself; SendWelcomeMessage holds it. The reference points into TemplateCache
// and lasts until a later call for the same path finds another date and replaces the template.
TMailTemplate& TWelcomeMessageManager::GetTemplate(const std::string& TemplatePath) {
  const int32_t date = FileDateByNameUtf8(TemplatePath, true);
  TTemplateInfo& entry = TemplateCache[TemplatePath];
  if (!entry.MailTemplate || entry.UpdateFileTime != date) {
    entry.MailTemplate = std::make_unique<TMailTemplate>(TemplatePath);
    // Stored only after the template was built, so if the construction throws, the next call tries
    // again.
    entry.UpdateFileTime = date;
  }
  return *entry.MailTemplate;
}

// The file is taken as a complete message, so no header block is added. It is written first and
// expanded afterwards, because the expander works on a file in place.
void TWelcomeMessageManager::DeliverCustomMessage(const std::string& CustomFile, const TUserSetting& User,
                                                  const std::string& Destination, const std::string& Domain) {
  const std::string text = LoadFileToString(CustomFile, false, true, false);
  // The write reports the unexpanded size to the directory cache. The expander then changes the
  // file on its own, which is why the difference is reported at the end.
  WriteMailboxFile(Destination, text);
  if (text.find("%%") == std::string::npos && text.find("$$") == std::string::npos) return;
  IMessageVariableExpander* expander = gExpander.load();
  if (!expander) return;
  TMessageVariableContext message;
  message.From = ("<" + CutAtSemicolon(User.Get(TUserSetting::Alias)) + "@" + Domain + ">").substr(0, kEnvelopeAddressMax);
  message.Recipient = message.From;
  message.FileName = Destination;
  // A ready message file is expanded in safe mode too.
  if (expander->ExpandMessageFileVariables(message, true))
    ReportSizeChange(Destination, static_cast<int64_t>(text.size()));
}

// Lock is held from start to end because setting points into Settings and mailTemplate into
// TemplateCache; another thread's call could otherwise replace either while it is in use. Messages
// are therefore made one after another, and a caller must not hold Lock already.
void TWelcomeMessageManager::SendWelcomeMessage(const std::string& MessagesFile, const std::string& Domain,
                                                const TUserSetting& User) {
  std::lock_guard<std::mutex> guard(Lock);
  Settings.LoadFromFile(MessagesFile);
  const std::string destination = Destination(User);
  if (destination.empty()) return;

  // Declared out here so that it lives as long as setting, which may point to it.
  TWelcomeSetting fallback(kAllDomains);
  const TWelcomeSetting* setting = Settings.FindSetting(Domain);
  if (!setting) {
    fallback.WType = wsDefault;
    fallback.Lang = LocalizationSettings().ServerLanguage;
    setting = &fallback;
  }

  std::string templatePath, subjectLang;
  switch (setting->WType) {
    // Returns before anything is written, so an earlier welcome file stays as it was.
    case wsNone:
      return;
    case wsCustomEML:
    case wsCustomHTML: {
      const std::string custom = WelcomeCustomFilePath(setting->CustomFile);
      if (custom.empty()) {
        WriteLog(ltMaintenance, kLogSystemSource, kWelcomeCustomFileRefused + setting->CustomFile, 1, 0);
        return;
      }
      if (setting->WType == wsCustomEML) {
        DeliverCustomMessage(custom, User, destination, Domain);
        return;
      }
      // A custom HTML file only replaces the template: it gets the same header block, variables
      // and expansion as the built-in mail.
      templatePath = custom;
      break;
    }
    case wsDefault:
      templatePath = FolderWithDelimiter(InstallPath()) + kWelcomeTemplateFile;
      subjectLang = setting->Lang;
      break;
  }
  const std::string subject = TServerLocalization::GetString(kWelcomeSubjectKey, subjectLang);
  const std::string headers = BuildHeaders(User, subject, Domain);
  const std::unique_ptr<TWelcomeMessageMailInfo> info = CreateMailInfo(setting->Lang);
  TMailTemplate& mailTemplate = GetTemplate(templatePath);
  TResponseStringProcessor processor(User, true, headers);
  WriteMailboxFile(destination, headers + mailTemplate.Materialize(*info, &processor));
}

// The pointer is used after the lock is released, so the manager must not be replaced while a
// welcome message is being made.
TWelcomeMessageManager* WelcomeMessageManager() {
  std::lock_guard<std::mutex> guard(gStateLock);
  return gManager;
}

void SetWelcomeMessageManager(std::unique_ptr<TWelcomeMessageManager> manager) {
  // Carries the old manager out of the locked block, so its destruction does not hold up other
  // users of gStateLock.
  TWelcomeMessageManager* old;
  {
    std::lock_guard<std::mutex> guard(gStateLock);
    old = gManager;
    gManager = manager.release();
  }
  delete old;
}

void WelcomeSavedAccount(const std::string& Domain, const TUserSetting& User, bool IsNew) {
  // These tests need no lock, so a mere change to an existing account ends here without touching
  // gStateLock.
  if (!IsNew || User.Get(TUserSetting::Attribute) != aaUser || User.Get(UserFields::UseRemoteAddress)) return;
  if (!WelcomeSettings().WelcomeMessagesOn) return;
  if (TWelcomeMessageManager* manager = WelcomeMessageManager())
    manager->SendWelcomeMessage(FolderWithDelimiter(ConfigPath()) + kMessagesFileName, Domain, User);
}

void InitializeWelcomeMessages() {}

void FinalizeWelcomeMessages() {
  // Has to come before the guard: SetWelcomeMessageManager takes gStateLock itself, and locking a
  // std::mutex twice in one thread is undefined behaviour.
  SetWelcomeMessageManager(nullptr);
  std::lock_guard<std::mutex> guard(gStateLock);
  delete gSettings;
  // Null sends WelcomeSettings back to the defaults, in which welcome messages are off.
  gSettings = nullptr;
}

}  // namespace gs
