// Content security's settings as one snapshot, published in one step from
// the server's settings record: what the content filter, the antispam
// decision, the antivirus engines, sender rewriting and signing read that
// the record has no field for. Each keeps the default given here until the
// settings loader hands a value. A published snapshot never changes; a
// reload publishes a new one (see Components/Lib/SettingsSnapshots.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/StructureUnit.h"  // TExecutableType: program, library (both calls alike), URL

namespace gs {

class TMailServer;

// The antivirus engines' library files, each in its engine folder under the
// installation folder.
inline constexpr const char* kDefaultAvastLibrary = "aswengin.so";
inline constexpr const char* kDefaultSymantecLibrary = "symcsapi.so";
inline constexpr const char* kDefaultKasperskyLibrary = "kavi64.so";
// The AVG daemon on this machine.
inline constexpr const char* kDefaultAVGHost = "127.0.0.1";
inline constexpr uint16_t kDefaultAVGPort = 55555;
// The antispam score limit: 100 points.
inline constexpr int32_t kDefaultMaxSpamScore = 10000;

// The match limit of the rules' regular expressions.
inline constexpr int32_t kDefaultContentFilterMatchLimit = 1000000;

// Bayesian word extraction: which parts of a message its words come from.
inline constexpr int32_t kBayesSourceBody = 0x1;
inline constexpr int32_t kBayesSourceHeaders = 0x2;

// The entry point a filter library is asked for when its definition names none.
inline constexpr const char* kDefaultAVFilterEntryPoint = "AVScanFile";

// One outside antivirus filter as configured. For a program, FileName and
// Parameters make its command line ("%s" stands for the scanned file, else it
// is appended); ReturnValues lists the exit codes that mean infected, with an
// optional "timeout=" entry in seconds; with DeleteCheck the program's verdict
// is that it removed or changed the file. For a library, FileName is its
// absolute path, EntryPoint the scan function and LibraryFlags what every
// call is handed.
struct TAVExternalFilterDef {
  std::string FileName;
  std::string Parameters;
  std::string ReturnValues;
  bool DeleteCheck = false;
  TExecutableType ExecType = etExecutable;
  std::string EntryPoint = kDefaultAVFilterEntryPoint;
  uint32_t LibraryFlags = 0;
  bool operator==(const TAVExternalFilterDef&) const = default;
};

struct TContentSecuritySettings {
  // ---- antivirus engines (the Kaspersky switch and its in-process switch
  // are the record's, in the server settings)
  bool AvastEnabled = false;
  bool SymantecEnabled = false;
  bool AVGEnabled = false;
  // Password-protected or encrypted content is refused.
  bool AVRejectPasswordProtected = false;
  // Kaspersky's second option (extra flags at initialisation and scanning)
  // and its scan level (0, 1 or 2; other values count as 0).
  bool KasperskySecondOption = false;
  int32_t KasperskyScanLevel = 0;
  std::string AvastLibrary = kDefaultAvastLibrary;
  std::string SymantecLibrary = kDefaultSymantecLibrary;
  std::string KasperskyLibrary = kDefaultKasperskyLibrary;
  // The AVG daemon and the PARM text sent after its greeting ("" sends none).
  std::string AVGHost = kDefaultAVGHost;
  uint16_t AVGPort = kDefaultAVGPort;
  std::string AVGParm;
  // ---- sender rewriting and NTLM (security/SPFSRSUnit, security/NTLMUnit)
  // Days a rewritten sender's stamp may be old when a bounce comes back.
  int32_t SRSMaxAgeDays = 21;
  // A response of the LM part alone (24 bytes) may answer an NTLM challenge.
  bool NTLMAllowLMOnly = false;

  // ---- Bayesian word extraction (security/BayesianUnit)
  // Words taken from one text at the most, and lines read of it (0 or less:
  // no limit).
  int32_t BayesMaxWords = 1024;
  int32_t BayesMaxLines = 1000;
  // Words in Chinese, Japanese and Korean script cut into pieces of
  // BayesNGramMin to BayesNGramMax characters.
  bool BayesCJK = false;
  int32_t BayesNGramMin = 2;
  int32_t BayesNGramMax = 2;
  // Names with their ": " of the headers whose values are read, ";"-separated.
  std::string BayesHeaders = "Subject: ;From: ";
  // Words (lower case, ";"-separated) never taken.
  std::string BayesSkipWords = "fw;re";
  // Body charsets (lower case, ";"-separated) of which only the first web
  // link is read.
  std::string BayesLinkOnlyCharsets = "gb2312;big5";
  // kBayesSource bits.
  int32_t BayesSources = kBayesSourceBody | kBayesSourceHeaders;
  // Held with the others for the scoring side; the extraction reads none.
  std::string BayesScoring = "7,0,1";

  // ---- the antivirus scan driver
  // Files of this many kB or more are not checked (0 or less: no limit).
  int32_t AVMaxFileSizeKB = 0;
  // The built-in engines above are asked.
  bool AVBuiltInEnabled = false;
  // A file that could not be checked (a filter program that does not start,
  // a filter library that fails, an unknown filter kind, no engine to ask) is
  // refused instead of passed.
  bool AVRefuseUnchecked = false;
  // The outside filters, run in this order; the only source of the driver's
  // filter list.
  std::vector<TAVExternalFilterDef> AVExternalFilters;

  // The four below come from the record (MaxSpamScore, ExecTimeoutSeconds,
  // ShortenerURL, ShortenerCAFile) when it sets them.
  // ---- antispam score (security/AntiSpamUnit)
  // The highest score a message can have, in hundredths.
  int32_t MaxSpamScore = kDefaultMaxSpamScore;

  // ---- the per-recipient antispam decision (security/AntiSpamUnit), all
  // from the record's fields of the same names
  // The server's thresholds (their Enabled is not read).
  TAntiSpamTresholds AntiSpamTresholds;
  // Only local recipients are checked; remote ones are passed.
  bool ASLocalRecipientsOnly = false;
  // Remote recipients that the message is only handed on to (Distributivity
  // 1) are checked too.
  bool ASDistributive = false;
  // 1: spam over the delete threshold is rejected, else deleted.
  uint8_t ASDeleteMode = 0;
  // Quarantine is on, server-wide.
  bool QuarantineEnabled = false;
  // Mail of local senders may be quarantined: 0 never, 1 always, other
  // values only when sender and recipient domains differ.
  uint8_t QuarantineLocalSenders = 0;
  // Accounts other than users have no antispam, or no challenge response.
  bool ASExcludeNonUsers = false;
  bool CRExcludeNonUsers = false;
  // Of the addresses without an account only the postmaster names are
  // checked.
  bool ASPostmasterOnly = false;
  // Members (";"-separated, groups expanded) checked whatever their domain
  // and account say: for antispam, for challenge response.
  std::string ASGroup;
  std::string CRGroup;
  // The antispam database (connection: the record's AntispamDBConnection)
  // keeps the senders of challenge response.
  bool AntispamDB = false;

  // ---- content-filter conditions (security/ContentFilterConditions), from
  // the record's ContentFilterMatchLimit when it sets one
  // The work one regular expression of a rule may do on one text (PCRE2's
  // match limit): a message cannot make a condition run without end.
  int32_t ContentFilterMatchLimit = kDefaultContentFilterMatchLimit;
  // The one-pass index marks a message whose body words have bytes of 128
  // or more but whose part names no charset (TWordList::MissingCharsetHigher).
  bool ContentFilterFlagMissingCharset = false;

  // ---- variables and directives (security/SystemVariableUnit)
  // Milliseconds a program started by "%%exec" or "$$exec" may run before it
  // is stopped; -1: no limit.
  int32_t ExecTimeoutMs = -1;

  // ---- link shortening (security/VcardBufferUnit)
  // The shortening service, scheme and host ("https://short.example"); the
  // path "/api/shorten" is put after it. Empty: links stay as they are.
  std::string ShortenerURL;
  // Trust anchors for the service's certificate in place of the system
  // store; empty: the system store.
  std::string ShortenerCAFile;

  // ---- attachment links (security/ParcelLinkUnit), all from the record
  // The action works at all (off: result code 3).
  bool ParcelLinkEnabled = false;
  // Download links and the ZIP link are shortened through the service above.
  // Off by default: a shortened ticket link hands a bearer ticket to the
  // shortening service.
  bool ParcelLinkShorten = false;
  // The key of the link headers' HMAC. A secret: never logged.
  std::string ParcelLinkSecret;
  // Link headers hashed the old way (MD5 of secret and value), as the server
  // wrote them before, are still trusted.
  bool ParcelLinkLegacyMD5 = true;
};

// The current snapshot; the defaults before the first publication and after
// the finalisation.
const TContentSecuritySettings& ContentSecuritySettings();

// Publishes the snapshot: Unrecorded carries the settings the record has no
// field for (as the settings loader read them), completed from the record.
// Run at load and at every reload.
void PublishContentSecuritySettings(const TMailServer& record,
                                    const TContentSecuritySettings& Unrecorded = TContentSecuritySettings());

// The unit: publishes the defaults (reading no file); the finalisation frees
// every snapshot.
void InitializeContentSecuritySettings();
void FinalizeContentSecuritySettings();

}  // namespace gs
