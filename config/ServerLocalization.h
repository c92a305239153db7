// Unit ServerLocalization: server-made texts by key and language, read from
// the language files that ship with the server
// (<base>/xml/server/<code>/lang.xml, each a "STRINGS" element whose child
// elements are the texts, the tag name being the key).
//
// Every language is read once, on first use, and kept for the life of the
// process. A lookup tries the requested language (the server's language
// when none is asked, "en" when the server has none), then "en"; a key
// found nowhere gives "". Codes and keys compare lower-cased (ASCII).
//
// The language folders are the entries of the "server" folder whose names do
// not begin with "." (so neither "." nor ".." is one); a code asked for is a
// lookup key only, never part of a path.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Components/Lib/StringUnit.h"

namespace gs {

inline constexpr const char* kLanguageFileName = "lang.xml";
inline constexpr const char* kLanguagesFolder = "xml/server/";
inline constexpr const char* kLanguagesRoot = "STRINGS";
inline constexpr const char* kFallbackLanguage = "en";

// The settings the texts depend on. The language default is read when a
// lookup names no language.
struct TLocalizationSettings {
  // A short language code such as "de" ("" for none).
  std::string ServerLanguage;
  // The web client and install addresses the built-in mail links to ("" for
  // the addresses made from the server's host name and web port).
  std::string WebClientAddress;
  std::string InstallAddress;
};
TLocalizationSettings LocalizationSettings();
void SetLocalizationSettings(const TLocalizationSettings& settings);

// One language's texts; read-only once built.
class TLanguageContainer {
public:
  // Reads one language file; a missing, empty or unparsable file, or one
  // without the "STRINGS" top element, gives no texts.
  explicit TLanguageContainer(const std::string& FName);
  std::string Get(const std::string& Key) const;
  size_t Count() const { return Hash.size(); }

private:
  std::unordered_map<std::string, std::string> Hash;
};

class TServerLocalization {
public:
  TServerLocalization() = default;

  // The entry point for every caller: Lang may be empty.
  static std::string GetString(const std::string& Key, const std::string& Lang);
  // The loaded language codes (lower case); the caller owns the list.
  static std::unique_ptr<TAnsiStringList> GetAvailableLanguages();

  std::string LocalizeString(const std::string& Key, const std::string& Lang);
  std::unique_ptr<TAnsiStringList> GetAllAvailableLanguages();

private:
  // Scans the language folders once; a failed scan is retried on the next call.
  void LoadLanguages();

  bool Initialized = false;
  std::mutex CS;
  std::unordered_map<std::string, std::unique_ptr<TLanguageContainer>> LangHash;
};

// The process's one instance (null outside the unit's life).
TServerLocalization* ServerLocalization();

void InitializeServerLocalization();
void FinalizeServerLocalization();

}  // namespace gs
