// Unit SpamAssassinUnit: the declarations and constant tables of a
// SpamAssassin-style rule set (rule records with their conditions, methods
// and scores, header and white/black list records, condition, method and
// configuration directive names), the rules that count as broken for
// shortened mail, and the unit's process-wide objects. Nothing in the
// system evaluates such rules; the records are declared for the rule data.
//
// Of the rule set's further tables (plugin and eval test names, state codes,
// top-level and registrar domains) only their sizes are known here; they are
// not kept.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/RegEx.h"
#include "Components/Lib/SystemSyncObjects.h"
#include "platform/VclBase.h"

namespace gs {

enum TSACondition : uint8_t { sacFull, sacHeader, sacBody, sacURI, sacRawBody, sacMeta, sacMimeHeader };
enum TSAMethod : uint8_t { samNone, samRegEx, samExists, samEval };
enum TSAURIBLType : uint8_t { sauNone, sauUridnsbl, sauUrirhsbl, sauUrirhssub, sauUridnssub };
enum TSAOperator : uint8_t { saoContain, saoNotContain };
enum TSAHeaderType : uint8_t { shtSpam, shtHam, shtAll };
enum TSAWhiteBlackLevel : uint8_t { salBlack, salWhite, salMoreSpam, salAllSpam };
enum TSAWhiteBlackType : uint8_t { satTo, satFrom };

// Lengths the records' short strings are cut to.
inline constexpr size_t kSAFilterNameLength = 32;
inline constexpr size_t kSAFilterDescriptionLength = 54;
inline constexpr size_t kSAURIBLLength = 32;
inline constexpr size_t kSAShortStringLength = 255;

// A rule's four scores (without and with the network tests and Bayes).
struct TSAScores {
  bool All = false;  // one score for all four
  double A = 0;
  double B = 0;
  double C = 0;
  double D = 0;
  bool DefaultScore = false;
};

struct TSAFilter {
  std::string Name;         // up to kSAFilterNameLength
  std::string Description;  // up to kSAFilterDescriptionLength
  uint32_t Flags = 0;
  TSACondition Condition = sacFull;
  TSAScores Scores;
  std::string Value;
  std::string Plugin;
  std::string URIBL;  // up to kSAURIBLLength
  TSAURIBLType URIBLType = sauNone;
  TSAMethod Method = samNone;
  TRegExHandle RegEx = nullptr;  // compiled Pattern, owned by whoever compiles it
  uint32_t RegExFlags = 0;
  std::string Pattern;
  std::string Header;       // up to kSAShortStringLength
  std::string HeaderUnset;  // up to kSAShortStringLength
  TSAOperator HeaderOperator = saoContain;
  uint32_t Hits = 0;
};

struct TSAAddHeader {
  TSAHeaderType HeaderType = shtSpam;
  std::string Name;
  std::string Value;
  bool Removed = false;
};

struct TSAWhiteBlackList {
  TSAWhiteBlackLevel Level = salBlack;
  TSAWhiteBlackType ItemType = satTo;
  std::string Value;  // up to kSAShortStringLength
  bool Removed = false;
};

inline constexpr std::array<std::string_view, 7> kSAConditionNames = {"Full",    "Header", "Body",      "URI",
                                                                      "RawBody", "Meta",   "MimeHeader"};
inline constexpr std::array<std::string_view, 4> kSAMethodNames = {"None", "RegEx", "Exists", "Eval"};
inline constexpr const char* kSAHeaderPrefix = "X-Spam-";
inline constexpr const char* kSAHeaderStem = "X-Spam";
inline constexpr std::array<std::string_view, 2> kSAShortenedBrokenRules = {"HTML_TAG_BALANCE_BODY",
                                                                            "HTML_TAG_BALANCE_HEAD"};
inline constexpr std::array<std::string_view, 14> kSAConfigDirectives = {
    "clear_spamtrap_template", "spamtrap",      "clear_unsafe_report_template", "unsafe_report",
    "test",                    "lang",          "required_score",               "clear_originating_ip_headers",
    "originating_ip_headers",  "dns_local_ports_avoid", "reuse",            "redirector_pattern",
    "required_hits",           "spf_level"};
inline constexpr const char* kSAFeatureYesNoTakesArgs = "Mail::SpamAssassin::Conf::feature_yesno_takes_args";

// The rules that count as broken when a message was shortened for the scan.
class TBrokenRules : public TObject {
public:
  TBrokenRules();
  ~TBrokenRules() override;
  TBrokenRules(const TBrokenRules&) = delete;
  TBrokenRules& operator=(const TBrokenRules&) = delete;

  bool IsRuleBrokenWhenShortenedMail(const std::string& RuleName);

private:
  THashObjectCollection ShortenedBrokenList;
};

// The unit's process-wide objects, from its start-up to its finalisation
// (nullptr and 0 outside).
TBrokenRules* SpamAssassinBrokenRules();
std::mutex* SpamAssassinLock();
TXORLock* SpamAssassinXORLock();
TDateTime SpamAssassinStartTime();

void InitializeSpamAssassinUnit();
void FinalizeSpamAssassinUnit();

}  // namespace gs
