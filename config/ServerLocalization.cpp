/*
 * Looks up server texts by key and language, reading one XML file per language folder. The folders
 * are scanned on the first lookup or listing and the strings then stay in memory. GetString picks
 * the language and LocalizeString searches it, trying the fallback language when the text is
 * missing. The settings and the language tables have separate locks, and the static calls give
 * empty results outside the time between InitializeServerLocalization and
 * FinalizeServerLocalization.
 */
#include "config/ServerLocalization.h"

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/XMLUnit.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"

namespace gs {

namespace {

std::mutex gSettingsLock;
TLocalizationSettings* gSettings = nullptr;  // owned; null means all defaults
// Not covered by the lock above: it must be set before other threads look texts up and cleared
// after they have stopped.
constinit TServerLocalization* gLocalization = nullptr;

}  // namespace

TLocalizationSettings LocalizationSettings() {
  std::lock_guard<std::mutex> guard(gSettingsLock);
  // Returns a copy made under the lock, so the caller's settings survive a later replacement.
  return gSettings ? *gSettings : TLocalizationSettings();
}

void SetLocalizationSettings(const TLocalizationSettings& settings) {
  // Copied before the lock is taken; if copying throws, the old settings stay in force.
  auto* fresh = new TLocalizationSettings(settings);
  std::lock_guard<std::mutex> guard(gSettingsLock);
  delete gSettings;
  gSettings = fresh;
}

// ---- one language --------------------------------------------------------------------

TLanguageContainer::TLanguageContainer(const std::string& FName) {
  TXMLObject doc;
  // A file that cannot be parsed leaves the table empty, so lookups in this language find nothing
  // and go on to the fallback.
  if (!doc.ParseXMLFile(FName, false, true)) return;
  const TXMLObject* root = nullptr;
  for (const TXMLObject* child : doc.Children())
    if (child->XMLTagName() == kLanguagesRoot) {
      root = child;
      break;
    }
  if (!root) return;
  for (const TXMLObject* entry : root->Children()) {
    const std::string tag = entry->XMLTagName();
    // A later entry of the same key replaces the earlier one.
    if (!tag.empty()) Hash[LowerCaseAscii(tag)] = entry->Value(xetXML);
  }
}

std::string TLanguageContainer::Get(const std::string& Key) const {
  const auto it = Hash.find(LowerCaseAscii(Key));
  return it == Hash.end() ? std::string() : it->second;
}

// ---- all languages -------------------------------------------------------------------

void TServerLocalization::LoadLanguages() {
  // Called with CS held.
  if (Initialized) return;
  try {
    const std::string folder = FolderWithDelimiter(InstallPath()) + kLanguagesFolder;
    TSearchRecUTF8 rec;
    for (uint32_t err = FindFirstUtf8(folder + "*", faAnyFile, rec); err == 0; err = FindNextUtf8(rec)) {
      // Skips "." and ".." along with other names that start with a dot.
      if (rec.Name.empty() || rec.Name[0] == '.') continue;
      // The key is lower-cased for lookup, but the path keeps the name as found, which matters on
      // case-sensitive file systems.
      LangHash[LowerCaseAscii(rec.Name)] =
          std::make_unique<TLanguageContainer>(folder + rec.Name + "/" + kLanguageFileName);
    }
    FindCloseUtf8(rec);
    // Set only after the whole scan; a folder without entries counts as scanned too.
    Initialized = true;
  } catch (...) {
    // Left uninitialised: the next lookup scans again.
  }
}

std::string TServerLocalization::LocalizeString(const std::string& Key, const std::string& Lang) {
  const std::string lang = LowerCaseAscii(Lang);
  std::string result;
  {
    std::lock_guard<std::mutex> guard(CS);
    LoadLanguages();
    try {
      if (const auto it = LangHash.find(lang); it != LangHash.end()) result = it->second->Get(Key);
    } catch (...) {
      result.clear();
    }
  }
  // Runs after the lock is released, since std::mutex cannot be locked again by the same thread.
  // An entry with empty text counts as missing. kFallbackLanguage must be lower-case, because the
  // comparison with the lowered name is what ends the recursion.
  if (result.empty() && lang != kFallbackLanguage) return LocalizeString(Key, kFallbackLanguage);
  return result;
}

std::unique_ptr<TAnsiStringList> TServerLocalization::GetAllAvailableLanguages() {
  auto list = std::make_unique<TAnsiStringList>();
  std::lock_guard<std::mutex> guard(CS);
  LoadLanguages();
  for (const auto& [code, container] : LangHash) list->Add(code);
  return list;
}

std::string TServerLocalization::GetString(const std::string& Key, const std::string& Lang) {
  std::string lang = Lang;
  // The caller's language goes first, then the server's setting, then the fallback.
  if (lang.empty()) lang = LocalizationSettings().ServerLanguage;
  if (lang.empty()) lang = kFallbackLanguage;
  TServerLocalization* self = gLocalization;
  return self ? self->LocalizeString(Key, lang) : std::string();
}

std::unique_ptr<TAnsiStringList> TServerLocalization::GetAvailableLanguages() {
  TServerLocalization* self = gLocalization;
  return self ? self->GetAllAvailableLanguages() : std::make_unique<TAnsiStringList>();
}

TServerLocalization* ServerLocalization() { return gLocalization; }

void InitializeServerLocalization() {
  if (!gLocalization) gLocalization = new TServerLocalization();
}

void FinalizeServerLocalization() {
  delete gLocalization;
  gLocalization = nullptr;
  // Settings are dropped as well, so a later start begins from the defaults.
  std::lock_guard<std::mutex> guard(gSettingsLock);
  delete gSettings;
  gSettings = nullptr;
}

}  // namespace gs
