// Part of unit ContentFilterConditions: the one-pass index. Every body and
// attachment condition of the rules in force becomes an entry of one index
// text; the message file is parsed once, each body text and attachment name
// is fed to every entry of its kind, and each entry keeps its own result in
// its first byte for the lookups that follow.
#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/XMLUnit.h"
#include "Components/Lib/iconvunit.h"
#include "mime/MailParser.h"
#include "mime/MimeHeaderValues.h"
#include "runtime/CommandUnitLog.h"
#include "security/BayesianUnit.h"
#include "security/ContentFilterConditions.h"
#include "security/ContentFilterUnit.h"
#include "security/ContentSecuritySettings.h"
#include "smtp/SMTPUnitConnection.h"

namespace gs {

namespace {

constexpr char kEntryEnd = '\xFF';
// The fixed head of an entry: result, kind, contain type and flags, each
// followed by ";".
constexpr size_t kEntryHead = 8;
// Words gathered past this many are not looked for in further bodies.
constexpr int32_t kBodyWordLimit = 1024;
constexpr const char* kCalendarType = "application/ics";
constexpr const char* kAttachmentDisposition = "attachment";
constexpr const char* kUTF8Charset = "utf-8";
constexpr const char* kUTF8Target = "utf-8//IGNORE";

// One entry of the index as the scan reads it: the pattern prepared once
// for every text of the message, when the first text of its kind comes
// (a message without bodies prepares no body pattern); the result is left
// in the index text.
struct TScanEntry {
  size_t Offset;  // of the entry's result byte in the index
  THeaderType Kind;
  TContainType Contain;
  uint8_t Flags;
  size_t PatternEnd;  // the offset of the entry's end mark
  std::optional<TPreparedPattern> Pattern;
};

struct TScan {
  TSMTPConnection& Connection;
  TContentFilterRecord& Record;
  std::string Charset;
  int32_t Words = 0;
  std::vector<std::string> Queued;  // names for the second pass
  std::vector<TScanEntry> Entries;
};

// The entries of the index, read once per scan: the index text does not
// change its entries while the message is scanned, only their results.
std::vector<TScanEntry> ReadIndexEntries(const std::string& index) {
  std::vector<TScanEntry> entries;
  for (size_t start = 0; start + kEntryHead <= index.size();) {
    const size_t end = index.find(kEntryEnd, start + kEntryHead);
    if (end == std::string::npos) break;
    const auto kind = static_cast<THeaderType>(static_cast<uint8_t>(index[start + 2]));
    const auto contain = static_cast<TContainType>(static_cast<uint8_t>(index[start + 4]));
    const auto flags = static_cast<uint8_t>(index[start + 6]);
    entries.push_back({start, kind, contain, flags, end, std::nullopt});
    start = end + 1;
  }
  return entries;
}

// Offset of the entry whose text after its result byte is body, or npos.
size_t FindEntry(const std::string& index, std::string_view body) {
  for (size_t p = index.find(body, 1); p != std::string::npos; p = index.find(body, p + 1))
    if (p == 1 || index[p - 2] == kEntryEnd) return p - 1;
  return std::string::npos;
}

bool IsStripOrRename(THeaderType kind) { return kind == htStripAttachment || kind == htRenameAttachment; }

// Feeds one text to the entries of its kind. secondPass: the queued names
// of the strip and rename entries, after the file has been read.
void MatchIndexEntries(TScan& scan, const std::string& text, bool attachment, bool html, bool secondPass) {
  std::string& index = scan.Record.Filters;
  for (TScanEntry& e : scan.Entries) {
    uint8_t flags = e.Flags;
    if (!attachment && !html) flags &= static_cast<uint8_t>(~saHTMLToText);
    if (attachment && IsStripOrRename(e.Kind) != secondPass) {
      if (!secondPass && std::find(scan.Queued.begin(), scan.Queued.end(), text) == scan.Queued.end())
        scan.Queued.push_back(text);
      continue;
    }
    if (attachment ? !IsAttachmentHeaderType(e.Kind) : !IsBodyHeaderType(e.Kind)) continue;
    if (!e.Pattern)
      e.Pattern.emplace(index.substr(e.Offset + kEntryHead, e.PatternEnd - e.Offset - kEntryHead), e.Contain, e.Flags);
    const bool test = MatchHeaderCondition(scan.Connection, e.Kind, e.Contain, *e.Pattern, text, flags, -1);
    const bool old = index[e.Offset] == '\x01';
    bool result;
    if (flags & saAny)
      result = old || test;
    else if (flags & saAll)
      result = old && test;
    else
      result = IsNegatedContainType(e.Contain) ? (old && test) : (old || test);
    index[e.Offset] = result ? '\x01' : '\x00';
  }
}

void AddBodyWords(TScan& scan, std::string text, bool html) {
  TWordList& words = *scan.Record.WordList;
  if (scan.Words > kBodyWordLimit) return;
  if (html && text.find('<') != std::string::npos) text = HTMLToPlainText(text, true, false, true);
  const TContentSecuritySettings& settings = ContentSecuritySettings();
  scan.Words += words.LoadWordList(text, settings.BayesMaxWords, settings.BayesMaxLines);
  if (settings.ContentFilterFlagMissingCharset && words.CharactersHigher && scan.Charset.empty())
    words.MissingCharsetHigher = true;
}

bool InCharsetList(const std::string& list, const std::string& charset) {
  TAnsiStringArray items;
  SplitToArray(list, ';', items, true);
  for (const std::string& item : items)
    if (LowerCaseAscii(item) == charset) return true;
  return false;
}

void ScanMimePart(TScan& scan, TMailStructure& part) {
  TContentFilterRecord& r = scan.Record;
  TContentTypeHeader* type = part.ContentType(false);
  if (type && type->IsMultiPart()) {
    for (int32_t i = 0; i < part.PartCount(); ++i)
      if (TMailStructure* sub = part.Part(i)) ScanMimePart(scan, *sub);
    return;
  }
  const std::string name = type ? type->Name() : std::string();
  if (type) {
    scan.Charset = LowerCaseAscii(type->Charset());
    const TContentTransferEncodingHeader* encoding = part.ContentTransferEncoding(false);
    if (encoding && encoding->Encoding() == meBase64 && !type->MatchMimeType(kCalendarType)) ++r.Base64PartsCount;
    if (type->IsTextHtmlPart() && name.empty()) ++r.HasHTMLPart;
    if (type->MatchMimeMainType("image")) r.HasImage = true;
  }
  bool attachment = !name.empty();
  // A part named only in its Content-Disposition goes by that file name (as
  // the attachment list of the mail parser names it): left nameless, every
  // attachment-name rule would be stepped around by leaving out name=.
  std::string attachmentName = name;
  if (!attachment)
    if (const TContentDispositionHeader* disposition = part.ContentDisposition(false)) {
      attachment = disposition->Type_() == kAttachmentDisposition;
      if (attachment) attachmentName = disposition->FileName();
    }
  if (attachment && r.SpamProcess && !attachmentName.empty())
    r.Attachments += LowerCaseAscii(attachmentName) + "\r\n";
  if (attachment && r.IsAttachment) MatchIndexEntries(scan, attachmentName, true, false, false);
  if (!type || (type->IsTextPlainPart() && name.empty())) ++r.HasTextPart;
  const std::string& linkOnly = ContentSecuritySettings().BayesLinkOnlyCharsets;
  if (r.SpamProcess && !scan.Charset.empty() && !linkOnly.empty() && InCharsetList(linkOnly, scan.Charset))
    r.WordList->URLOnly = true;
  if (attachment || (!r.IsBody && !r.SpamProcess)) return;
  std::string text;
  if (part.MimeStream()) part.MimeStream()->SaveToString(text);
  if (!scan.Charset.empty() && scan.Charset != kUTF8Charset) {
    std::string converted = IconvConvert(scan.Charset, kUTF8Target, text);
    if (!converted.empty() || text.empty()) text = std::move(converted);
  }
  const bool html = type && type->IsTextHtmlPart();
  if (r.IsBody) MatchIndexEntries(scan, text, false, html, false);
  if (r.SpamProcess) AddBodyWords(scan, std::move(text), html);
}

}  // namespace

TContentFilterRecord::TContentFilterRecord() = default;
TContentFilterRecord::~TContentFilterRecord() = default;

bool IsIndexedHeaderType(THeaderType HeaderType) {
  return IsAttachmentHeaderType(HeaderType) || IsBodyHeaderType(HeaderType) || HeaderType == htSpamProcess;
}

bool IsAttachmentHeaderType(THeaderType HeaderType) {
  return HeaderType == htAttachment || HeaderType == htHasAttachment || HeaderType == htStripAttachment ||
         HeaderType == htRenameAttachment;
}

bool IsBodyHeaderType(THeaderType HeaderType) { return HeaderType == htBody || HeaderType == htBodyA; }

std::string ConditionIndexEntry(THeaderType HeaderType, TContainType ContainType, const std::string& Pattern,
                                uint8_t Flags) {
  if (!IsIndexedHeaderType(HeaderType)) return std::string();
  bool start;
  if (Flags & saAny)
    start = false;
  else if (Flags & saAll)
    start = true;
  else
    start = IsNegatedContainType(ContainType);
  std::string entry;
  entry.reserve(kEntryHead + Pattern.size() + 1);
  entry += start ? '\x01' : '\x00';
  entry += ';';
  entry += static_cast<char>(HeaderType);
  entry += ';';
  entry += static_cast<char>(ContainType);
  entry += ';';
  entry += static_cast<char>(Flags);
  entry += ';';
  entry += Pattern;
  entry += kEntryEnd;
  return entry;
}

void AddConditionIndexEntries(TContentFilterRecord& Record, const TContentFilterConditions& Conditions) {
  for (const TContentFilterCondition& k : Conditions) {
    const std::string entry = ConditionIndexEntry(k.HeaderType, k.ContainType, k.Contain, k.StringAttrib);
    if (entry.empty()) continue;
    if (IsAttachmentHeaderType(k.HeaderType)) Record.IsAttachment = true;
    if (IsBodyHeaderType(k.HeaderType)) Record.IsBody = true;
    if (k.HeaderType == htSpamProcess) Record.SpamProcess = true;
    // A condition already indexed answers from the first entry anyway: a
    // second copy would only be scanned (and strip) again.
    if (FindEntry(Record.Filters, std::string_view(entry).substr(1)) == std::string::npos) Record.Filters += entry;
  }
}

void AddRuleSetIndexEntries(TContentFilterRecord& Record, const TContentFilters& Filters) {
  for (const TContentFilterItem& filter : Filters)
    if (filter.Active) AddConditionIndexEntries(Record, filter.Conditions);
}

void ScanMessageForIndex(TSMTPConnection& Connection, TContentFilterRecord& Record) {
  TScan scan{Connection, Record, std::string(), 0, {}, {}};
  try {
    scan.Entries = ReadIndexEntries(Record.Filters);
    {
      TRetained<TMailParser> message(TMailParser::ParseFile(Connection.FileName, false));
      if (!message) return;
      if (Record.SpamProcess) {
        if (!Record.WordList) Record.WordList = std::make_unique<TWordList>();
        const TContentSecuritySettings& settings = ContentSecuritySettings();
        for (const std::string& name : Record.WordList->HeaderList)
          scan.Words += Record.WordList->LoadWordList(message->GetHeaderFirstAnsiString(name),
                                                      settings.BayesMaxWords, settings.BayesMaxLines);
      }
      const int32_t headerWords = scan.Words;
      ScanMimePart(scan, *message);
      if (scan.Words > headerWords) Record.AnyBody = true;
    }
    // The parser is gone and the file closed: stripping may rewrite it now.
    for (const std::string& name : scan.Queued) MatchIndexEntries(scan, name, true, false, true);
  } catch (const std::exception& e) {
    LogException(e);
  }
}

void PrepareContentFilterRecord(TSMTPConnection& Connection, TContentFilterRecord& Record) {
  if (Record.Read) return;
  Record.Read = true;
  if (!Record.Bypass) {
    Record.Filters.clear();
    if (Record.Global) {
      TContentFilterInstance rules;
      AddRuleSetIndexEntries(Record, rules.Filters());
    } else if (Record.Conditions) {
      AddConditionIndexEntries(Record, *Record.Conditions);
      // Each list evaluated against this record indexes itself again.
      Record.Read = false;
    }
  }
  if (!Record.Filters.empty() || Record.SpamProcess) ScanMessageForIndex(Connection, Record);
}

bool LookupConditionIndex(TSMTPConnection& Connection, THeaderType HeaderType, TContainType ContainType,
                          uint8_t Flags, const std::string& Pattern, TContentFilterRecord& Record) {
  const bool start = IsNegatedContainType(ContainType);
  PrepareContentFilterRecord(Connection, Record);
  if (HeaderType == htSpamProcess) return start;
  const std::string entry = ConditionIndexEntry(HeaderType, ContainType, Pattern, Flags);
  if (entry.empty()) return start;
  const size_t at = FindEntry(Record.Filters, std::string_view(entry).substr(1));
  return at == std::string::npos ? start : Record.Filters[at] == '\x01';
}

void FreeContentFilterRecord(TContentFilterRecord& Record) {
  Record.WordList.reset();
  Record.Filters.clear();
  Record.Attachments.clear();
}

}  // namespace gs
