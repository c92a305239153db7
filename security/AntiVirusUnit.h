// The antivirus scan driver: decides for one file (a mail attachment, a
// stored groupware attachment) whether it is refused, by the blocked-extension
// rules of "avfilters.dat" (also for names inside archives), the built-in
// engines, the outside filter programs and libraries, and the
// password-protected content switch; and writes the outcome to the antivirus
// log.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "security/ContentSecuritySettings.h"

namespace gs {

struct TSMTPConnection;

// Result codes of a check.
inline constexpr int32_t kAVCodeBlockedExtension = 20;
inline constexpr int32_t kAVCodeEngine = 21;
inline constexpr int32_t kAVCodeExternalFilter = 22;
inline constexpr int32_t kAVCodeSizeUnknown = 23;
inline constexpr int32_t kAVCodePasswordProtected = 24;

inline constexpr const char* kAVFiltersFileName = "avfilters.dat";
inline constexpr const char* kAVNotCheckedName = "File not checked";
inline constexpr int32_t kAVExternalDefaultTimeoutMs = 30000;

// ---- blocked-extension rules ------------------------------------------------

enum TSenderRecipientLocality : uint8_t { srlLocal = 0, srlRemote = 1, srlMixed = 2 };
enum TSenderRecipientFilter : uint8_t { srAll = 0, srLocal = 1, srRemote = 2 };
enum TAVExtensionAction : uint8_t { eaBlock = 0, eaDOntBlock = 1 };

// What one rule check looks at: a top-level name (ArchivedInName empty) or
// an entry of the archive ArchivedInName.
class TShortAttachmentInfo {
public:
  std::string AttachName;
  std::string ArchivedInName;
  TSenderRecipientLocality SenderLocality = srlLocal;
  TSenderRecipientLocality RecipientLocality = srlLocal;

  // Sender is one address, Recipient a ";"-separated list.
  void SetSenderRecipientLocality(const std::string& Sender, const std::string& Recipient);
};

// One rule. Filter values are kept as read (a value beyond the enumeration
// accepts nothing).
class TAvExtensionActionDef {
public:
  std::string ExtensionMask;
  bool CheckArchiveIn = false;
  std::string ArchiveInValue;
  bool CheckSenderRecipient = false;
  uint32_t SenderFilter = srAll;
  uint32_t RecipientFilter = srAll;
  uint32_t Action = eaBlock;

  // A line of the rule file, short or long form; always True.
  bool Deserialize(const std::string& S);
  std::string Serialize() const;
  bool Match(const TShortAttachmentInfo& AttInfo) const;
  const std::string& GetDesc() const { return ExtensionMask; }
};

class TAVExtensionFilters {
public:
  // Replaces the rules by those of the file ("" is "avfilters.dat" in the
  // configuration folder); a missing file leaves none.
  void LoadFromFile(const std::string& FName);
  // Loads the rule file of the configuration folder when it was never
  // loaded or has changed on disk since.
  void ReloadWhenChanged();
  // The rules' lines joined by CR LF.
  std::string Serialize();
  // True (VirusName: the blocked-file-type text) when the first rule that
  // matches blocks.
  bool CheckBlockedFiles(const TShortAttachmentInfo& AttInfo, std::string& VirusName);
  size_t Count();

private:
  void LoadLocked(const std::string& FName);

  std::mutex CS;
  std::vector<std::unique_ptr<TAvExtensionActionDef>> FItems;
  std::string FLoadedStamp;  // what the configured file looked like when loaded
  bool FLoadedDefault = false;
};

// The process-wide rule list (empty until loaded).
TAVExtensionFilters& AVExtensionFilters();

// The blocked-file-type text formatted with Mask.
std::string BlockedFileTypeText(const std::string& Mask);

// ---- archives ----------------------------------------------------------------

// True (VirusName set) when a rule blocks an entry of the archive FileName,
// shown as DisplayName, whose extension picks the reader (".jar" is not
// opened). A listing that fails or passes a bound counts as not blocked.
bool CheckArchiveBlockedFiles(const std::string& DisplayName, TShortAttachmentInfo& AttInfo,
                              const std::string& FileName, std::string& VirusName);
bool CheckZipBlockedFiles(const std::string& DisplayName, TShortAttachmentInfo& AttInfo, const std::string& FileName,
                          std::string& VirusName);
bool CheckPackedBlockedFiles(const std::string& DisplayName, TShortAttachmentInfo& AttInfo,
                             const std::string& FileName, std::string& VirusName);

// ---- outside filters ---------------------------------------------------------

// A filter library's scan entry point.
using TAVFilterEntryPoint = int32_t (*)(const char* FileName, uint32_t Flags, uint32_t* ResultFlags,
                                        char* VirusName);
inline constexpr size_t kAVFilterNameBuffer = 255;

// Lower-cased return values with their "timeout=" entry cut out, and the
// time-out it gave (ms; 0 no limit).
struct TReturnValues {
  std::string List;
  int32_t TimeoutMs = kAVExternalDefaultTimeoutMs;
};
TReturnValues ParseReturnValues(const std::string& ReturnValues);
// True when ExitCode means infected.
bool MatchReturnValues(const std::string& List, int32_t ExitCode);
// The argument vector of a filter program: the configured line split into
// words, FilePath in place of each "%s" (any case), else appended as the
// last argument.
std::vector<std::string> BuildScanCommandLine(const std::string& CommandLine, const std::string& FilePath);

// Runs the configured filters over a copy of the file named with the
// extension of DisplayName (of FileName when empty); True (Flags bit 0 set)
// when one reports it. Unchecked is set when a filter could not check it.
bool RunAVExternalFilters(const std::string& FileName, std::string& VirusName, int32_t& Flags,
                          bool* Unchecked = nullptr, const std::string& DisplayName = std::string());

// ---- the driver ----------------------------------------------------------------

bool AntivirusCheckFile(const std::string& FileName, const std::string& DisplayName, int64_t Size,
                        std::string& VirusName, int32_t& Flags, int32_t& Code, bool CheckExtensions,
                        bool RunExternal, int32_t TimeoutMs, bool CheckArchives, const std::string& Sender,
                        const std::string& Recipients);

// The content filter's test on the connection's antivirus mark.
bool AVCheckedMatches(const TSMTPConnection& Connection, int32_t Bits);

void InitializeAntiVirusUnit();
void FinalizeAntiVirusUnit();

}  // namespace gs
