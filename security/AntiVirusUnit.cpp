/*
 * Decides whether a file counts as infected or blocked. AntivirusCheckFile takes it through the
 * name rules, the names inside an archive, the built-in engine and the outside filters, and a
 * stage that finds something keeps the following ones from running. Two process-wide objects carry
 * the state: gFilters holds the name rules and gExternal the outside filters with their loaded
 * libraries, each behind its own mutex. InitializeAntiVirusUnit creates both and
 * FinalizeAntiVirusUnit deletes both, so checks belong between those two calls. Outside filters
 * work on temporary copies, and their Unchecked verdict travels up to the driver, where a setting
 * decides whether it means refusal.
 */
#include "security/AntiVirusUnit.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <exception>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/UtilsUnitProcess.h"
#include "Components/Lib/iconvunit.h"
#include "accounts/DomainUnit.h"
#include "crypto/DataUnit.h"
#include "db/StructureUnitTexts.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitText.h"
#include "platform/LibraryLoader.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitNames.h"
#include "security/AVEngineShared.h"
#include "security/AVPluginUnit.h"
#include "security/PackedArchiveList.h"
#include "smtp/SMTPUnitConnection.h"

namespace gs {

namespace {

constexpr const char* kArchiveCheckingText = "Antivirus blocked extensions archive check - checking file '%s'";
constexpr const char* kArchiveErrorText = "Antivirus - archive checking error: '%s'";
constexpr const char* kArchiveLimitText = "Antivirus - archive not checked, listing passed its limits: '%s'";
constexpr const char* kArchiveFoundText = "%s, %s (%s)";
constexpr const char* kSkippedText = "File '%s' skipped, too big (%skB)";
constexpr const char* kNoVirusText = "No virus in '%s' (%skB)";
constexpr const char* kBlockedFoundText = "%s found in '%s' (%skB)";
constexpr const char* kVirusFoundText = "Virus '%s' found in '%s' (%skB)";
constexpr const char* kFilterPrefix = "Antivirus - ";
constexpr const char* kCheckingText = "Checking '%s'";
constexpr const char* kExitCodeText = "Exit code: %s, Status: %s";
constexpr const char* kNotCheckedText = "Antivirus - file '%s' not checked by '%s': %s";
constexpr const char* kNoEngineNotCheckedText = "Antivirus - file '%s' not checked: no engine available";
constexpr const char* kTimeoutEntry = "timeout=";
// Field order of a stored rule: mask, archive switch, archive mask, sender/recipient switch,
// sender filter, recipient filter, action. Deserialize reads the fields by these positions, so
// both have to change together.
constexpr const char* kLongFormFormat = "%s&%s&%s&%s&%u&%u&%u";

// Null before initialization and after finalization. AntivirusCheckFile then skips the name rules,
// whereas AVExtensionFilters() dereferences the pointer without a test.
TAVExtensionFilters* gFilters = nullptr;
// Set by the first archive error that occurs while the archive library is not loaded, so the error
// log gets that line once and not for every mail.
std::atomic<bool> gArchiveErrorLogged{false};

// Asked before the result lines of AntivirusCheckFile; the other AVLog calls in this unit go out
// without it.
bool LogOn() { return ServerSettings().Log[lsAVLogMode] != 0; }

void AVLog(const std::string& line, uint8_t level) { WriteLog(ltAV, kLogSystemSource, line, level, 0); }

// The name after the last "/" or "\".
std::string FilePart(const std::string& path) {
  const size_t at = path.find_last_of("/\\");
  return at == std::string::npos ? path : path.substr(at + 1);
}

// The extension with its dot ("" when the name part has none).
std::string FileExtension(const std::string& path) {
  const std::string name = FilePart(path);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string SizeKB(int64_t size) { return FloatToStrDec(static_cast<double>(size) / 1024.0, 2); }

// A mixed recipient list counts as local, so srRemote accepts only a purely remote side. A number
// that is none of the three filters accepts nothing.
bool FilterAccepts(uint32_t filter, TSenderRecipientLocality locality) {
  switch (filter) {
    case srAll:
      return true;
    case srLocal:
      return locality == srlLocal || locality == srlMixed;
    case srRemote:
      return locality == srlRemote;
    default:
      return false;
  }
}

// The whole trimmed text has to be one decimal number within 32 bits: "30" gives 30, while "30s",
// an empty text or 3000000000 give the fallback.
int32_t IntOr(const std::string& text, int32_t fallback) {
  const std::string t = Trim(text);
  if (t.empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(t.c_str(), &end, 10);
  if (*end != 0 || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return fallback;
  return static_cast<int32_t>(v);
}

// A stored filter or action number: what is written as unsigned reads
// back the same, and a negative 32-bit number keeps its bits.
uint32_t StoredNumber(const std::string& text) {
  const std::string t = Trim(text);
  if (t.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(t.c_str(), &end, 10);
  if (*end != 0 || errno == ERANGE || v < INT32_MIN || v > static_cast<long long>(UINT32_MAX)) return 0;
  // The cast keeps the low 32 bits: "-1" becomes 4294967295, and "4294967295" gives the same
  // number. Values outside the range were turned into 0 above.
  return static_cast<uint32_t>(v);
}

// The walk of one archive's names against the rules; LimitPassed once the
// count or a name passes the bounds.
class TEntryJudge {
public:
  // Only references are kept, so the display name, the info and the virus name have to outlive the
  // judge.
  TEntryJudge(const std::string& displayName, TShortAttachmentInfo& info, std::string& virusName)
      : FDisplay(displayName), FInfo(info), FVirusName(virusName) {}

  // True when the entry is blocked (ends the walk).
  bool Judge(const std::string& name) {
    // Overwrites the name of the outer file with that of the entry. ArchivedInName stays as
    // CheckArchiveBlockedFiles set it, which is what lets rules with an archive condition match
    // here.
    FInfo.AttachName = name;
    std::string ruleText;
    if (!AVExtensionFilters().CheckBlockedFiles(FInfo, ruleText)) return false;
    FVirusName = FormatAnsi(kArchiveFoundText,
                            {ruleText, NonAsciiToQuestionMark(name), NonAsciiToQuestionMark(FDisplay)});
    // CheckPackedBlockedFiles reads its answer from this flag, because it uses the walk's own
    // result only to see whether a limit was passed.
    Found = true;
    return true;
  }
  bool Found = false;

private:
  const std::string& FDisplay;
  TShortAttachmentInfo& FInfo;
  std::string& FVirusName;
};

// Plain ASCII bytes are the same in UTF-8 and Windows-1252, so such names can skip the conversion.
bool IsAscii(const std::string& text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

void ArchiveLimitPassed(const std::string& displayName) {
  AVLog(FormatAnsi(kArchiveLimitText, {displayName}), 1);
}

// ---- outside filters ---------------------------------------------------------

// One filter as the driver runs it: the definition and, for a library, its
// loaded entry point.
struct TAVExternalFilter {
  TAVExternalFilterDef Def;
  // Func points into this library, so the two have to live equally long. It stays empty when
  // loading or binding failed, and LoadError then holds the reason.
  std::shared_ptr<TLoadedLibrary> Library;
  TAVFilterEntryPoint Func = nullptr;
  std::string LoadError;
};

// The filters built from one list of definitions; scans keep the list they
// started with, so a change never unloads a library under a running call.
struct TAVExternalFilterList {
  // The definitions the items were built from, kept so that ExternalFilters can compare them with
  // the published settings.
  std::vector<TAVExternalFilterDef> Defs;
  std::vector<TAVExternalFilter> Items;
};

// Lock guards only the exchange of Current. The list behind it is const, so a scan that holds its
// own shared pointer reads it without the lock.
struct TExternalState {
  std::mutex Lock;
  std::shared_ptr<const TAVExternalFilterList> Current;
};
TExternalState* gExternal = nullptr;

// A library that cannot be loaded keeps its place in the list together with its LoadError, so
// every scan reports it as unchecked instead of silently going on without it. ExternalFilters
// calls this under its lock, so other scans wait while libraries load.
std::shared_ptr<const TAVExternalFilterList> Build(const std::vector<TAVExternalFilterDef>& defs) {
  auto list = std::make_shared<TAVExternalFilterList>();
  list->Defs = defs;
  for (const TAVExternalFilterDef& def : defs) {
    TAVExternalFilter filter;
    filter.Def = def;
    // Only the two library kinds need anything loaded in advance; a program is started anew for
    // each file by RunProgram.
    if (def.ExecType == etStdCall || def.ExecType == etCdecl) {
      // Only an absolute path is loaded, never a name the loader searches for.
      if (def.FileName.empty() || def.FileName[0] != '/') {
        filter.LoadError = "library path is not absolute";
      } else {
        auto library = std::make_shared<TLoadedLibrary>();
        if (!library->Load({def.FileName})) {
          filter.LoadError = library->LastError();
        } else if (!library->Bind(filter.Func, def.EntryPoint.c_str())) {
          filter.LoadError = "missing entry point " + def.EntryPoint;
        } else {
          filter.Library = std::move(library);
        }
        if (!filter.LoadError.empty()) AVLog(std::string(kFilterPrefix) + def.FileName + ": " + filter.LoadError, 1);
      }
    }
    list->Items.push_back(std::move(filter));
  }
  return list;
}

// The filter list for the published settings, rebuilt when they changed.
std::shared_ptr<const TAVExternalFilterList> ExternalFilters() {
  if (!gExternal) return nullptr;
  const std::vector<TAVExternalFilterDef>& defs = ContentSecuritySettings().AVExternalFilters;
  std::lock_guard<std::mutex> guard(gExternal->Lock);
  // The definitions are compared by content, so publishing equal settings again loads nothing. A
  // replaced list and its libraries go away once the last scan holding it has finished.
  if (!gExternal->Current || gExternal->Current->Defs != defs) gExternal->Current = Build(defs);
  return gExternal->Current;
}

// A server-made copy of the file under a temporary name carrying the
// original extension only (a tidy one: letters, digits, "_" and "-").
std::string TemporaryCopy(const std::string& fileName, const std::string& displayName) {
  std::string ext = FileExtension(displayName);
  // Starts at 1 to pass over the dot. One unfit character drops the whole extension: "a.exe" keeps
  // ".exe", while "a.e$e" gets a temporary name without any.
  for (size_t i = 1; i < ext.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(ext[i]);
    if (!std::isalnum(c) && c != '_' && c != '-') {
      ext.clear();
      break;
    }
  }
  if (ext.size() > 32) ext.clear();
  const std::string temp = ServiceTempFileName(ext, false);
  if (temp.empty()) return std::string();
  // A failed copy may leave part of a file behind, so it is removed before the empty result tells
  // the caller that there is no copy.
  if (!CopyFileUtf8(fileName, temp, false, true, false)) {
    DeleteFileUtf8(temp, true);
    return std::string();
  }
  return temp;
}

// A line RunProcess splits back into exactly these words.
bool QuotedCommandLine(const std::vector<std::string>& argv, std::string& line) {
  // Each word is put in quotes with no escaping, so a word that itself holds a quote, a bar or a
  // control character is refused. The words scan and /tmp/a b become "scan" "/tmp/a b". An empty
  // list fails too.
  line.clear();
  for (const std::string& word : argv) {
    for (const char c : word)
      if (c == '"' || c == '|' || static_cast<unsigned char>(c) < 32) return false;
    if (!line.empty()) line += ' ';
    line += '"' + word + '"';
  }
  return !argv.empty();
}

// Unchecked is kept apart from Clean so that a filter that could not do its work can still lead to
// refusal under AVRefuseUnchecked.
enum class TFilterVerdict { Clean, Infected, Unchecked };

TFilterVerdict RunProgram(const TAVExternalFilter& filter, const std::string& temp, const TReturnValues& values,
                          std::string& reason) {
  // Program and parameters are joined before the split, so a %s in either of them receives the
  // path of the copy.
  const std::vector<std::string> argv = BuildScanCommandLine(filter.Def.FileName + " " + filter.Def.Parameters, temp);
  std::string line;
  std::string shown;
  for (const std::string& word : argv) shown += (shown.empty() ? "" : " ") + word;
  AVLog(kFilterPrefix + FormatAnsi(kCheckingText, {shown}), 1);
  if (!QuotedCommandLine(argv, line)) {
    reason = "command line holds quotes, bars or control characters";
    return TFilterVerdict::Unchecked;
  }
  // Has to be taken before the program runs, as DeleteCheck compares the size afterwards with this
  // one.
  const int64_t sizeBefore = FileSizeByNameUtf8(temp, true);
  int32_t exitCode = -1;
  // ParseReturnValues leaves 0 when there is no usable timeout entry; RunProcess gets -1 in that
  // case.
  if (!RunProcess(line, exitCode, kShowHidden, values.TimeoutMs == 0 ? -1 : values.TimeoutMs)) {
    reason = "the program could not be started";
    WriteLog(ltError, kLogSystemSource, kFilterPrefix + reason + ": " + shown, 1, 0);
    return TFilterVerdict::Unchecked;
  }
  bool infected;
  // With DeleteCheck the file itself is the answer: a copy that is gone or has another size means
  // infected, and the exit code is only logged. Otherwise the exit code is looked up in the
  // configured list.
  if (filter.Def.DeleteCheck) {
    infected = !FileExistsUtf8(temp, true) || FileSizeByNameUtf8(temp, true) != sizeBefore;
  } else {
    infected = MatchReturnValues(values.List, exitCode);
  }
  AVLog(kFilterPrefix + FormatAnsi(kExitCodeText, {std::to_string(exitCode), infected ? "1" : "0"}), 1);
  return infected ? TFilterVerdict::Infected : TFilterVerdict::Clean;
}

TFilterVerdict CallLibrary(const TAVExternalFilter& filter, const std::string& temp, std::string& virusName,
                           std::string& reason) {
  if (!filter.Func) {
    reason = filter.LoadError;
    return TFilterVerdict::Unchecked;
  }
  uint32_t resultFlags = 0;
  // One byte longer than kAVFilterNameBuffer. The last byte is set to zero after the call, so a
  // name that fills the whole buffer without a terminator still ends inside the array.
  char name[kAVFilterNameBuffer + 1] = {};
  int32_t rc;
  try {
    rc = filter.Func(temp.c_str(), filter.Def.LibraryFlags, &resultFlags, name);
  } catch (const std::exception& e) {
    reason = std::string("exception: ") + e.what();
    return TFilterVerdict::Unchecked;
  } catch (...) {
    reason = "exception";
    return TFilterVerdict::Unchecked;
  }
  // Infected takes both a return value of 0 and the lowest bit of the result flags.
  if (rc != 0 || (resultFlags & 1) == 0) return TFilterVerdict::Clean;
  name[kAVFilterNameBuffer] = 0;
  virusName = name;
  return TFilterVerdict::Infected;
}

// One filter over the file; Clean, Infected (VirusName set) or Unchecked.
TFilterVerdict RunAVExternalFilter(const TAVExternalFilter& filter, const std::string& fileName,
                                   const std::string& displayName, std::string& virusName) {
  virusName.clear();
  const TReturnValues values = ParseReturnValues(filter.Def.ReturnValues);
  std::string reason;
  TFilterVerdict verdict = TFilterVerdict::Clean;
  const TExecutableType kind = filter.Def.ExecType;
  // URL entries take no part in file scans: no copy is made and nothing is logged.
  if (kind == etURL) return TFilterVerdict::Clean;
  if (kind != etExecutable && kind != etStdCall && kind != etCdecl) {
    reason = "unknown filter kind " + std::to_string(static_cast<int>(kind));
    verdict = TFilterVerdict::Unchecked;
  } else {
    // Each filter gets a fresh copy, so one that cleans or deletes its file changes neither the
    // original nor what the next filter sees.
    const std::string temp = TemporaryCopy(fileName, displayName);
    if (temp.empty()) {
      reason = "no temporary copy could be made";
      verdict = TFilterVerdict::Unchecked;
    } else {
      verdict = kind == etExecutable ? RunProgram(filter, temp, values, reason)
                                     : CallLibrary(filter, temp, virusName, reason);
      // Only after the verdict, because the DeleteCheck test in RunProgram looks at whether the
      // copy is still there.
      DeleteFileUtf8(temp, true);
    }
  }
  if (verdict == TFilterVerdict::Unchecked)
    AVLog(FormatAnsi(kNotCheckedText, {fileName, filter.Def.FileName, reason}), 1);
  // RunProgram has no way to report a name and a library may leave its buffer empty, so an
  // infection gets the general name here.
  if (verdict == TFilterVerdict::Infected && virusName.empty()) virusName = kAVUnknownVirus;
  return verdict;
}

}  // namespace

// ---- rules ------------------------------------------------------------------------

void TShortAttachmentInfo::SetSenderRecipientLocality(const std::string& Sender, const std::string& Recipient) {
  // An empty sender counts as local. Recipients are split at ";" and empty items are skipped: one
  // local and one remote give srlMixed, only remote ones give srlRemote, and a list without any
  // address gives srlLocal.
  SenderLocality = Sender.empty() || IsLocalDomain(GetAddressDomain(Sender)) ? srlLocal : srlRemote;
  bool local = false, remote = false;
  size_t from = 0;
  while (from <= Recipient.size()) {
    size_t end = Recipient.find(';', from);
    if (end == std::string::npos) end = Recipient.size();
    const std::string item = Recipient.substr(from, end - from);
    if (!item.empty()) (IsLocalDomain(GetAddressDomain(item)) ? local : remote) = true;
    from = end + 1;
  }
  RecipientLocality = local && remote ? srlMixed : remote ? srlRemote : srlLocal;
}

// Resets the rule first, so nothing of an earlier one remains. A line without "&" is the short
// form, a bare extension: ".EXE" becomes the mask "*.exe" with all other fields at their defaults.
bool TAvExtensionActionDef::Deserialize(const std::string& S) {
  *this = TAvExtensionActionDef();
  if (S.find('&') == std::string::npos) {
    ExtensionMask = "*" + LowerCaseAscii(S);
    return true;
  }
  const auto field = [&](int32_t i) { return GetToken(S, i, '&'); };
  ExtensionMask = LowerCaseAscii(URLDecode(field(0)));
  CheckArchiveIn = field(1) == "1";
  ArchiveInValue = LowerCaseAscii(URLDecode(field(2)));
  CheckSenderRecipient = field(3) == "1";
  SenderFilter = StoredNumber(field(4));
  RecipientFilter = StoredNumber(field(5));
  Action = StoredNumber(field(6));
  return true;
}

// Uses the short form only when the mask starts with "*." and nothing else is set, so "*.exe" is
// written as ".exe" and Deserialize puts the star back. In the long form the two masks are
// URL-encoded, because "&" separates the fields.
std::string TAvExtensionActionDef::Serialize() const {
  const std::string mask = LowerCaseAscii(ExtensionMask);
  if (!CheckArchiveIn && !CheckSenderRecipient && SenderFilter == 0 && RecipientFilter == 0 && Action == 0 &&
      ArchiveInValue.empty() && mask.rfind("*.", 0) == 0)
    return mask.substr(1);
  return FormatAnsi(kLongFormFormat, {URLEncode(mask), CheckArchiveIn ? "1" : "0",
                                      URLEncode(LowerCaseAscii(ArchiveInValue)), CheckSenderRecipient ? "1" : "0",
                                      SenderFilter, RecipientFilter, Action});
}

bool TAvExtensionActionDef::Match(const TShortAttachmentInfo& AttInfo) const {
  // Masks are kept in lower case but names come as senders wrote them: a
  // case-sensitive match would let SETUP.EXE past a rule for *.exe.
  if (!WildcardMatch(AttInfo.AttachName, ExtensionMask, false)) return false;
  // ArchivedInName is empty for a file that is not inside an archive, so a rule with this
  // condition applies only to archive entries. With the value "*.zip" it can match a.exe in
  // pack.zip but not a.exe on its own.
  if (CheckArchiveIn &&
      (AttInfo.ArchivedInName.empty() || !WildcardMatch(AttInfo.ArchivedInName, ArchiveInValue, false)))
    return false;
  if (CheckSenderRecipient &&
      (!FilterAccepts(SenderFilter, AttInfo.SenderLocality) ||
       !FilterAccepts(RecipientFilter, AttInfo.RecipientLocality)))
    return false;
  return true;
}

// The caller holds CS. Rules keep the order of their lines, and that order matters because
// CheckBlockedFiles stops at the first match. Trim also removes the "\r" of the line ends that
// Serialize writes.
void TAVExtensionFilters::LoadLocked(const std::string& FName) {
  const std::string text = LoadFileToString(FName, false, true, true);
  FItems.clear();
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    const std::string line = Trim(std::string_view(text).substr(from, end - from));
    from = end + 1;
    if (line.empty()) continue;
    auto rule = std::make_unique<TAvExtensionActionDef>();
    rule->Deserialize(line);
    FItems.push_back(std::move(rule));
  }
}

namespace {

std::string DefaultRuleFile() { return ConfigPath() + kAVFiltersFileName; }

// Modification time and size: enough to see a rewrite of the file.
std::string FileStamp(const std::string& path) {
  struct stat st{};
  // A missing file has a stamp of its own, so both its removal and its return are seen as a
  // change.
  if (stat(path.c_str(), &st) != 0) return "-";
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
         std::to_string(st.st_size);
}

}  // namespace

void TAVExtensionFilters::LoadFromFile(const std::string& FName) {
  const std::string name = FName.empty() ? DefaultRuleFile() : FName;
  std::lock_guard<std::mutex> guard(CS);
  // The stamp is taken before the text is read. If the file is rewritten in between, the stored
  // stamp is the older one and the next ReloadWhenChanged loads again; the other way round, that
  // change would go unnoticed.
  FLoadedStamp = FileStamp(name);
  FLoadedDefault = FName.empty() || name == DefaultRuleFile();
  LoadLocked(name);
}

void TAVExtensionFilters::ReloadWhenChanged() {
  const std::string name = DefaultRuleFile();
  const std::string stamp = FileStamp(name);
  std::lock_guard<std::mutex> guard(CS);
  // Costs a single stat when nothing changed, which matters because every check with name rules
  // comes through here. Rules loaded from a file other than the default one are replaced at this
  // point, as FLoadedDefault is false for them.
  if (FLoadedDefault && stamp == FLoadedStamp) return;
  FLoadedStamp = stamp;
  FLoadedDefault = true;
  LoadLocked(name);
}

std::string TAVExtensionFilters::Serialize() {
  std::lock_guard<std::mutex> guard(CS);
  std::string out;
  for (const auto& rule : FItems) {
    if (!out.empty()) out += "\r\n";
    out += rule->Serialize();
  }
  return out;
}

bool TAVExtensionFilters::CheckBlockedFiles(const TShortAttachmentInfo& AttInfo, std::string& VirusName) {
  VirusName.clear();
  std::lock_guard<std::mutex> guard(CS);
  for (const auto& rule : FItems) {
    if (!rule->Match(AttInfo)) continue;
    // The first matching rule decides, even when it does not block. A rule for "setup.exe" with
    // another action, placed before a blocking "*.exe", therefore lets setup.exe through; in the
    // opposite order it would have no effect.
    if (rule->Action != eaBlock) return false;
    VirusName = BlockedFileTypeText(rule->GetDesc());
    return true;
  }
  return false;
}

size_t TAVExtensionFilters::Count() {
  std::lock_guard<std::mutex> guard(CS);
  return FItems.size();
}

TAVExtensionFilters& AVExtensionFilters() { return *gFilters; }

std::string BlockedFileTypeText(const std::string& Mask) { return FormatAnsi(kMsgBlockedFileType, {Mask}); }

// ---- archives ----------------------------------------------------------------

bool CheckZipBlockedFiles(const std::string& DisplayName, TShortAttachmentInfo& AttInfo, const std::string& FileName,
                          std::string& VirusName) {
  // Listed as UTF-8 and converted name by name: the rules compare
  // Windows-1252 names, and most names need no conversion at all.
  TAnsiStringList entries;
  // The exception is caught in CheckArchiveBlockedFiles, which logs it and reports nothing
  // blocked.
  if (!ListArchiveEntries(FileName, &entries, true)) throw EPackedArchiveError("cannot open " + DisplayName);
  TEntryJudge judge(DisplayName, AttInfo, VirusName);
  const int32_t count = entries.Count();
  for (int32_t i = 0; i < count; ++i) {
    const std::string line = entries.Get(i);
    // The name is the part of the line before the first ";", or the whole line when there is none.
    std::string name = line.substr(0, line.find(';'));
    if (!IsAscii(name)) name = IconvConvert("utf-8", "windows-1252//IGNORE", name);
    // The first MaxEntries names are judged and the next one ends the walk, so a blocked name
    // among them is still found. The length is measured after the conversion.
    if (i >= kArchiveLimits.MaxEntries || name.size() > kArchiveLimits.MaxNameLength) {
      ArchiveLimitPassed(DisplayName);
      return false;
    }
    if (judge.Judge(name)) return true;
  }
  return false;
}

bool CheckPackedBlockedFiles(const std::string& DisplayName, TShortAttachmentInfo& AttInfo,
                             const std::string& FileName, std::string& VirusName) {
  TEntryJudge judge(DisplayName, AttInfo, VirusName);
  // The judge's True ends the walk at the first blocked name, so VirusName describes that entry.
  const TArchiveWalk walk =
      ListPackedArchive(FileName, kArchiveLimits, [&](const std::string& name) { return judge.Judge(name); });
  if (walk == TArchiveWalk::LimitPassed) ArchiveLimitPassed(DisplayName);
  return judge.Found;
}

// Any name that ends in neither .jar nor .zip goes to the packed lister, whether or not it looks
// like an archive. AttInfo is changed on the way: it ends up with the archive's name and that of
// the last entry judged.
bool CheckArchiveBlockedFiles(const std::string& DisplayName, TShortAttachmentInfo& AttInfo,
                              const std::string& FileName, std::string& VirusName) {
  AVLog(FormatAnsi(kArchiveCheckingText, {DisplayName}), 4);
  AttInfo.ArchivedInName = DisplayName;
  const std::string ext = LowerCaseAscii(FileExtension(DisplayName));
  if (ext == ".jar") return false;
  try {
    if (ext == ".zip") return CheckZipBlockedFiles(DisplayName, AttInfo, FileName, VirusName);
    return CheckPackedBlockedFiles(DisplayName, AttInfo, FileName, VirusName);
  } catch (const std::exception& e) {
    const std::string line = FormatAnsi(kArchiveErrorText, {std::string(e.what())});
    AVLog(line, 1);
    // The flag is exchanged only when the library is missing, so errors from single broken
    // archives do not use up the one line for the error log.
    if (!PackedArchiveLibraryLoaded() && !gArchiveErrorLogged.exchange(true))
      WriteLog(ltError, kLogSystemSource, line, 2, 0);
    VirusName.clear();
    return false;
  }
}

// ---- outside filters ---------------------------------------------------------

TReturnValues ParseReturnValues(const std::string& ReturnValues) {
  // Brings the setting into one form, lower case with ";" after each entry, and takes the timeout
  // out. "1,2-5,timeout=30" gives the list "1;2-5;" and 30000 ms; an empty setting gives ";".
  TReturnValues out;
  std::string list = LowerCaseAscii(Trim(ReturnValues)) + ";";
  for (char& c : list)
    if (c == ',') c = ';';
  const size_t at = list.find(kTimeoutEntry);
  if (at != std::string::npos) {
    const size_t valueAt = at + std::strlen(kTimeoutEntry);
    const size_t end = list.find(';', valueAt);
    const int32_t seconds = IntOr(list.substr(valueAt, end - valueAt), 0);
    // Seconds above 2147483 would overflow 32 bits when multiplied by 1000, so they are capped at
    // INT32_MAX.
    out.TimeoutMs = seconds <= 0 ? 0 : seconds > INT32_MAX / 1000 ? INT32_MAX : seconds * 1000;
    list.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
  out.List = list;
  return out;
}

// The list comes from ParseReturnValues. A bare ";" means that no codes were configured, and then
// every exit code except 0 counts as infected. With "1;2-5;" the exit code 3 matches through the
// range 2 to 5, and 6 matches nothing.
bool MatchReturnValues(const std::string& List, int32_t ExitCode) {
  if (List == ";") return ExitCode != 0;
  const std::string code = std::to_string(ExitCode);
  size_t from = 0;
  while (from < List.size()) {
    size_t end = List.find(';', from);
    if (end == std::string::npos) end = List.size();
    const std::string entry = List.substr(from, end - from);
    from = end + 1;
    if (entry.empty()) continue;
    if (entry == code) return true;
    const size_t dash = entry.find('-');
    // A leading "-" is the sign of a single negative code, not a range.
    if (dash == std::string::npos || dash == 0) continue;
    const int32_t low = IntOr(entry.substr(0, dash), -1), high = IntOr(entry.substr(dash + 1), -1);
    if (low <= ExitCode && ExitCode <= high) return true;
  }
  return false;
}

// The path is put in after the split, so blanks in it cannot break it into several words. "scan -q
// %s" with /tmp/x gives scan, -q and /tmp/x; "scan -q" gives the same, because a path that was not
// placed is appended.
std::vector<std::string> BuildScanCommandLine(const std::string& CommandLine, const std::string& FilePath) {
  std::vector<std::string> argv;
  bool placed = false;
  std::string token;
  for (size_t pos = NextCmdLineToken(CommandLine, 0, token); !token.empty();
       pos = NextCmdLineToken(CommandLine, pos, token)) {
    std::string word;
    for (size_t i = 0; i < token.size(); ++i) {
      if (token[i] == '%' && i + 1 < token.size() && (token[i + 1] == 's' || token[i + 1] == 'S')) {
        word += FilePath;
        placed = true;
        ++i;
      } else {
        word += token[i];
      }
    }
    argv.push_back(std::move(word));
  }
  if (!placed) argv.push_back(FilePath);
  return argv;
}

// Stops at the first filter that reports an infection, while an unchecked one does not keep the
// others from running. Unchecked is only ever set to true, so the caller has to start it at false.
bool RunAVExternalFilters(const std::string& FileName, std::string& VirusName, int32_t& Flags, bool* Unchecked,
                          const std::string& DisplayName) {
  // This shared pointer keeps the list and its libraries alive until the loop ends, even if the
  // settings change meanwhile.
  const auto filters = ExternalFilters();
  if (!filters) return false;
  for (const TAVExternalFilter& filter : filters->Items) {
    const TFilterVerdict verdict =
        RunAVExternalFilter(filter, FileName, DisplayName.empty() ? FileName : DisplayName, VirusName);
    if (verdict == TFilterVerdict::Unchecked && Unchecked) *Unchecked = true;
    if (verdict == TFilterVerdict::Infected) {
      Flags |= kAVFlagVirus;
      return true;
    }
  }
  VirusName.clear();
  return false;
}

// ---- the driver ----------------------------------------------------------------

bool AntivirusCheckFile(const std::string& FileName, const std::string& DisplayName, int64_t Size,
                        std::string& VirusName, int32_t& Flags, int32_t& Code, bool CheckExtensions,
                        bool RunExternal, int32_t TimeoutMs, bool CheckArchives, const std::string& Sender,
                        const std::string& Recipients) {
  const TContentSecuritySettings& settings = ContentSecuritySettings();
  const std::string prefix = !Sender.empty() && !Recipients.empty() ? Sender + " " + Recipients + " " : "";
  const std::string shown = FilePart(DisplayName);
  // The limit itself is already too big: with 10 kB a file of 10240 bytes is skipped and one of
  // 10239 is checked; 0 turns the limit off. The skip comes before the name rules too and leaves
  // Code and VirusName as the caller passed them.
  if (settings.AVMaxFileSizeKB > 0 && Size >= static_cast<int64_t>(settings.AVMaxFileSizeKB) * 1024) {
    if (LogOn()) AVLog(prefix + FormatAnsi(kSkippedText, {shown, SizeKB(Size)}), 1);
    return false;
  }
  try {
    bool found = false;
    Code = kAVCodeEngine;
    VirusName.clear();
    if (CheckExtensions && gFilters) {
      TShortAttachmentInfo info;
      info.AttachName = DisplayName;
      info.SetSenderRecipientLocality(Sender, Recipients);
      gFilters->ReloadWhenChanged();
      if (gFilters->CheckBlockedFiles(info, VirusName)) {
        found = true;
        Code = kAVCodeBlockedExtension;
      }
      // The archive is opened only when its own name passed the rules.
      if (CheckArchives && !found && CheckArchiveBlockedFiles(DisplayName, info, FileName, VirusName)) {
        found = true;
        Code = kAVCodeBlockedExtension;
      }
    }
    // A negative size means unknown: the name rules have run by now, but neither the engine nor
    // the outside filters do, and Code reports this when nothing was found.
    if (Size >= 0) {
      // The code a refusal of an unchecked file reports (0: it was checked).
      int32_t uncheckedCode = 0;
      if (settings.AVBuiltInEnabled && !found) {
        VirusName.clear();
        found = AVScanFile(FileName, VirusName, Flags, TimeoutMs, &Code, nullptr, Sender);
        if (!found && Code == kAVCodeNoEngine) {
          AVLog(FormatAnsi(kNoEngineNotCheckedText, {shown}), 1);
          uncheckedCode = kAVCodeNoEngine;
        }
      }
      if (RunExternal && !found) {
        bool filterUnchecked = false;
        if (RunAVExternalFilters(FileName, VirusName, Flags, &filterUnchecked, DisplayName)) {
          found = true;
          Code = kAVCodeExternalFilter;
        } else if (filterUnchecked && uncheckedCode == 0) {
          uncheckedCode = kAVCodeExternalFilter;
        }
      }
      // Clean outside filters do not make up for a missing engine, as uncheckedCode stays set;
      // only a real finding takes precedence over it.
      if (uncheckedCode != 0 && !found && settings.AVRefuseUnchecked) {
        found = true;
        Code = uncheckedCode;
        VirusName = kAVNotCheckedName;
      }
    } else if (!found) {
      Code = kAVCodeSizeUnknown;
    }
    // Comes last and replaces the code and name of any earlier finding. Flags is not cleared here,
    // so a bit the caller passed in counts as well.
    if ((Flags & kAVFlagPasswordProtected) != 0 && settings.AVRejectPasswordProtected) {
      found = true;
      Code = kAVCodePasswordProtected;
      VirusName = kAVPasswordProtected;
    }
    if (!found) {
      if (LogOn()) AVLog(FormatAnsi(kNoVirusText, {shown, SizeKB(Size)}), 1);
      return false;
    }
    if (VirusName.empty()) VirusName = kAVUnknownVirus;
    if (LogOn())
      AVLog(prefix + FormatAnsi(Code == kAVCodeBlockedExtension ? kBlockedFoundText : kVirusFoundText,
                                {VirusName, shown, SizeKB(Size)}),
            2);
    return true;
  } catch (const std::exception& e) {
    if (LogOn()) WriteLogException(ltAV, kLogSystemSource, e, 1, 0);
    return false;
  }
}

// Bit 0 of AVChecked has to be set in any case, and Bits 0 asks for nothing more. Otherwise one
// shared bit among 0x1E is enough: AVChecked 0x5 matches Bits 0x4 but not 0x2.
bool AVCheckedMatches(const TSMTPConnection& Connection, int32_t Bits) {
  if ((Connection.AVChecked & 1) == 0) return false;
  if (Bits == 0) return true;
  return (Connection.AVChecked & Bits & 0x1E) != 0;
}

void InitializeAntiVirusUnit() {
  gFilters = new TAVExtensionFilters;
  gExternal = new TExternalState;
  gArchiveErrorLogged.store(false);
}

// No check may still be running: a scan keeps its filter list through its shared pointer, but
// gFilters and the mutex in gExternal are used directly.
void FinalizeAntiVirusUnit() {
  delete gExternal;
  gExternal = nullptr;
  delete gFilters;
  gFilters = nullptr;
}

}  // namespace gs
