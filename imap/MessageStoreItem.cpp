#include "imap/MessageStoreItem.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "imap/IMAPStoreRecords.h"
#include "imap/IMAPStoreSettings.h"
#include "imap/IMAPUnit.h"
#include "imap/UIDSequences.h"
#include "mime/MimeUnitText.h"

namespace gs {

namespace {

constexpr size_t kMaxKeyLength = 255;
constexpr size_t kIndexFields = 8;
constexpr size_t kFlagDigits = 8;

// A number field read as the lenient text readers read it; the common plain
// decimal case without building a string.
template <class T>
T ReadField(std::string_view field, T (*slow)(const std::string&)) {
  if (field.empty()) return 0;
  const char* p = field.data();
  const char* const end = p + field.size();
  const char* digits = (*p == '-' && std::is_signed_v<T>) ? p + 1 : p;
  if (digits < end && static_cast<unsigned>(*digits - '0') <= 9) {
    T value{};
    if (std::from_chars(p, end, value).ec == std::errc()) return value;
  }
  return slow(std::string(field));
}

int32_t ReadInt32(std::string_view field) { return ReadField<int32_t>(field, AnsiToLongInt); }
int64_t ReadInt64(std::string_view field) { return ReadField<int64_t>(field, AnsiToInt64); }
uint32_t ReadFlags(std::string_view field) { return ReadField<uint32_t>(field, AnsiToCardinal); }

template <class T>
void AppendDecimal(std::string& out, T value) {
  char buffer[24];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

// The fields of an index line, split at every "," (none at the very end);
// fields beyond the eighth are not looked at, missing ones are empty.
std::array<std::string_view, kIndexFields> SplitIndexLine(std::string_view s) {
  std::array<std::string_view, kIndexFields> fields{};
  size_t start = 0;
  for (size_t i = 0; i < kIndexFields && start < s.size(); ++i) {
    const size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) {
      fields[i] = s.substr(start);
      break;
    }
    fields[i] = s.substr(start, comma - start);
    start = comma + 1;
  }
  return fields;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A line from a file as a log line may show it: control characters as "?",
// at most 255 bytes.
std::string Printable(std::string_view s) {
  std::string out(s.substr(0, kMaxKeyLength));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < ' ' || c == '\x7f') c = '?';
  return out;
}

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::string IMAPFlagsSuffix(uint32_t Flags) {
  return IntToHex8(static_cast<int64_t>(Flags & ~static_cast<uint32_t>(kFlagRecent)));
}

bool IsPlainIMAPFileName(std::string_view Name) {
  // The bytes no plain name holds: the controls, DEL and both slashes.
  static constexpr std::array<bool, 256> kBarred = [] {
    std::array<bool, 256> barred{};
    for (size_t c = 0; c < 0x20; ++c) barred[c] = true;
    barred[0x7f] = barred['/'] = barred['\\'] = true;
    return barred;
  }();
  if (Name.empty() || Name.find("..") != std::string_view::npos) return false;
  for (const char c : Name)
    if (kBarred[static_cast<unsigned char>(c)]) return false;
  return true;
}

bool IndexedFileNameReadsBack(std::string_view Name) {
  const std::string_view ext = kIMAPFileExt;
  if (!IsPlainIMAPFileName(Name) || Name.size() <= ext.size() || Name.substr(Name.size() - ext.size()) != ext)
    return false;
  // The field as ExportString writes it; a base ending in "." is no plain
  // name already (it meets the extension as "..").
  const std::string_view field = IMAPStoreSettings().FlagsInFileNames
                                     ? Name.substr(0, std::min(Name.find('-'), Name.size() - ext.size()))
                                     : Name.substr(0, Name.size() - ext.size());
  return !field.empty() && static_cast<unsigned char>(field.front()) > ' ' && field.find(',') == std::string_view::npos;
}

bool AcceptIndexedFileName(const std::string& Folder, std::string_view Name) {
  const bool ok = IndexedFileNameReadsBack(Name);
  if (!ok) IMAPStoreError(FormatAnsi(kMessageFileRefused, {Folder + Printable(Name)}));
  return ok;
}

// ---- life and indexes ---------------------------------------------------------------

TMessageStoreItem::TMessageStoreItem(IMessageStoreParent* Parent, std::string_view Key)
    : FParent(Parent), FName(Key.substr(0, kMaxKeyLength)) {
  if (FParent) FParent->AddNameKey(FName, this);
}

TMessageStoreItem::~TMessageStoreItem() {
  if (!FParent) return;
  FParent->DeleteNameKey(FName);
  if (!FFull.empty()) FParent->DeleteFullKey(FFull);
}

void TMessageStoreItem::SetFull(const std::string& Value) { SetFullParts(Value, std::string_view()); }

void TMessageStoreItem::SetFullParts(std::string_view Base, std::string_view Suffix) {
  if (FFull.size() == Base.size() + Suffix.size() && FFull.compare(0, Base.size(), Base) == 0 &&
      FFull.compare(Base.size(), Suffix.size(), Suffix) == 0)
    return;
  // The index holds the key as the item's own text: it leaves before the
  // text changes and comes back with the new one.
  if (FParent && !FFull.empty()) FParent->DeleteFullKey(FFull);
  FFull.assign(Base);
  FFull.append(Suffix);
  if (FParent) FParent->AddFullKey(FFull, this);
}

void TMessageStoreItem::NewModSeq() {
  if (FParent) FModSeq = FParent->NextModSeq();
}

void TMessageStoreItem::SetFlags(uint32_t Value) {
  if (Value != FFlags) NewModSeq();
  FFlags = Value;
  if (IMAPStoreSettings().FlagsInFileNames) RenameForFlags();
}

void TMessageStoreItem::RenameForFlags() {
  if (!FParent || FParent->GWMode() || !EndsWith(FFull, kIMAPFileExt)) return;
  const std::string wanted = FName + "-" + IMAPFlagsSuffix(FFlags) + kIMAPFileExt;
  if (wanted == FFull) return;
  const std::string folder = FParent->FolderPath();
  // Both names stay inside the folder; the index line check keeps them so.
  if (!IsPlainIMAPFileName(FFull) || !IsPlainIMAPFileName(FName)) {
    IMAPStoreError(FormatAnsi(kFlagRenameFailed, {folder + FFull, folder + wanted}));
    return;
  }
  // On failure the item keeps the name that is on disk, so the index never
  // names a missing file; the next import of the file tries again.
  if (MoveFileWriteThrough(folder + FFull, folder + wanted, true))
    SetFull(wanted);
  else
    IMAPStoreError(FormatAnsi(kFlagRenameFailed, {folder + FFull, folder + wanted}));
}

// ---- keywords -------------------------------------------------------------------

std::string TMessageStoreItem::CreateRawKeywords(const TAnsiStrings* Keys) {
  std::string text = kNoKeywords;
  if (!Keys) return text;
  for (int32_t i = 0; i < Keys->GetCount(); ++i) text += URLEncode(Keys->Get(i)) + "&";
  return text;
}

void TMessageStoreItem::AddKeywords(const TAnsiStrings* Keys, bool DoMod) {
  if (!Keys) return;
  const std::string before = FKeywords;
  for (int32_t i = 0; i < Keys->GetCount(); ++i) {
    const std::string encoded = URLEncode(Keys->Get(i));
    if (FKeywords.find("&" + encoded + "&") == std::string::npos) FKeywords += encoded + "&";
  }
  if (DoMod && FKeywords != before) NewModSeq();
}

void TMessageStoreItem::SetKeywords(const TAnsiStrings* Keys, bool DoMod) {
  const std::string before = FKeywords;
  FKeywords = kNoKeywords;
  AddKeywords(Keys, false);
  if (DoMod && FKeywords != before) NewModSeq();
}

void TMessageStoreItem::DeleteKeywords(const TAnsiStrings* Keys, bool DoMod) {
  if (!Keys) return;
  const std::string before = FKeywords;
  for (int32_t i = 0; i < Keys->GetCount(); ++i) {
    const std::string needle = "&" + URLEncode(Keys->Get(i)) + "&";
    for (size_t at = FKeywords.find(needle); at != std::string::npos; at = FKeywords.find(needle, at))
      FKeywords.replace(at, needle.size(), kNoKeywords);
  }
  if (DoMod && FKeywords != before) NewModSeq();
}

std::string TMessageStoreItem::GetKeywords() const {
  std::string out;
  size_t start = 0;
  while (start <= FKeywords.size()) {
    size_t amp = FKeywords.find('&', start);
    if (amp == std::string::npos) amp = FKeywords.size();
    if (amp > start) {
      if (!out.empty()) out += ' ';
      out += URLDecode(FKeywords.substr(start, amp - start), false);
    }
    start = amp + 1;
  }
  return out;
}

bool TMessageStoreItem::HasKeywordUrlEncoded(const std::string& Key) const {
  return LowerAscii(FKeywords).find("&" + Key + "&") != std::string::npos;
}

// ---- the index line ---------------------------------------------------------------

bool TMessageStoreItem::ImportString(std::string_view S, bool Update, intptr_t SeqNum, int32_t Counter,
                                     bool GWMode) {
  while (!S.empty() && (S.back() == '\n' || S.back() == '\r')) S.remove_suffix(1);
  const auto fields = SplitIndexLine(S);
  const uint32_t flags = ReadFlags(fields[2]);
  const uint32_t newFlags = Update ? flags | (FFlags & kFlagRecent) : flags;
  // The file name first: a line that names no plain file changes nothing.
  // It is a base and a suffix, compared with the name held before a new
  // one is built, so that re-reading an index allocates nothing.
  std::string flagged;
  std::string_view base, suffix;
  if (GWMode) {
    // The second "|"-separated part of the key: the groupware item id.
    const size_t bar = FName.find('|');
    if (bar != std::string::npos) {
      const std::string_view rest = std::string_view(FName).substr(bar + 1);
      base = TrimBlanks(rest.substr(0, rest.find('|')));
    }
  } else if (IMAPStoreSettings().FlagsInFileNames) {
    if (IsPlainIMAPFileName(FName)) {
      flagged = FName + "-" + IMAPFlagsSuffix(newFlags) + kIMAPFileExt;
      base = flagged;
    }
  } else if (!TrimBlanks(fields[0]).empty()) {
    base = fields[0];
    suffix = kIMAPFileExt;
  }
  // The name checked is the name stored: a base ending in "." and the
  // extension would join into "..".
  if (!IsPlainIMAPFileName(base) || (!suffix.empty() && (base.back() == '.' || !IsPlainIMAPFileName(suffix)))) {
    IMAPStoreError(FormatAnsi(kIndexLineRefused, {Printable(S)}));
    return false;
  }

  if (!Update) {
    FTempSeqNumber = SeqNum;
    FTitle.clear();
  }
  FFlags = newFlags;
  FUID = ReadUID(fields[1]);
  FKeywords.assign(fields[3]);
  FKeywords += '&';
  FSize = ReadInt64(fields[4]);
  FTime = ReadInt32(fields[5]);
  FModSeq = ReadModSeq(fields[6]);
  FExtendedFlags = ReadInt32(fields[7]);
  SetFullParts(base, suffix);
  FCounter = Counter;
  return true;
}

void TMessageStoreItem::AppendExportString(std::string& Out, bool KeepRecent, bool GWMode) const {
  if (GWMode || IMAPStoreSettings().FlagsInFileNames) {
    Out += FName;
  } else {
    const size_t dot = FFull.rfind('.');
    Out.append(FFull, 0, dot == std::string::npos ? FFull.size() : dot);
  }
  Out += ',';
  AppendDecimal(Out, FUID);
  Out += ',';
  AppendDecimal(Out, KeepRecent ? FFlags : FFlags & ~static_cast<uint32_t>(kFlagRecent));
  Out += ',';
  if (!FKeywords.empty()) Out.append(FKeywords, 0, FKeywords.size() - 1);
  Out += ',';
  AppendDecimal(Out, FSize);
  Out += ',';
  AppendDecimal(Out, FTime);
  Out += ',';
  AppendDecimal(Out, FModSeq);
  Out += ',';
  AppendDecimal(Out, FExtendedFlags);
}

std::string TMessageStoreItem::ExportString(bool KeepRecent, bool GWMode) const {
  std::string line;
  line.reserve(FName.size() + FFull.size() + FKeywords.size() + 64);
  AppendExportString(line, KeepRecent, GWMode);
  return line;
}

// ---- filling from the folder ------------------------------------------------------

bool TMessageStoreItem::ImportFile(const TSearchRecUTF8& SearchRec, bool Update, intptr_t SeqNum, uint32_t UID,
                                   int32_t Counter, uint32_t Flags, const std::string& RawKeywords) {
  bool changed = false;
  if (!Update) {
    FTempSeqNumber = SeqNum;
    FUID = UID;
    FTitle.clear();
    FKeywords = RawKeywords;
    FFlags = Flags;
    NewModSeq();
    changed = true;
  }
  const int64_t size = SearchRecSize(SearchRec);
  if (size != FSize) {
    FSize = size;
    changed = true;
  }
  const int32_t time = SearchRecTime(SearchRec);
  if (time != FTime) {
    FTime = time;
    changed = true;
  }
  if (SearchRec.Name != FFull) SetFull(SearchRec.Name);
  FCounter = Counter;
  if (!Update) {
    const size_t dash = SearchRec.Name.find('-');
    if (dash != std::string::npos)
      FFlags = static_cast<uint32_t>(HexToInt(SearchRec.Name.substr(dash + 1, kFlagDigits)));
  }
  if (IMAPStoreSettings().FlagsInFileNames) RenameForFlags();
  if (!Update && FFlags == 0) FFlags = kFlagRecent;
  return changed;
}

void TMessageStoreItem::ImportGW(const TGWFolderItem& FolderItem, bool Update, intptr_t SeqNum, uint32_t UID,
                                 int32_t Counter, const std::string& RawKeywords) {
  if (!Update) {
    FTempSeqNumber = SeqNum;
    FUID = UID;
    FKeywords = RawKeywords;
    FSize = FolderItem.size;
    FTime = 0;
    FFlags = kFlagSeen;
    NewModSeq();
  }
  FCounter = Counter;
  SetFull(FolderItem.gw_uid);
  FTitle = FolderItem.Title;
  FIMIPUID = FolderItem.imip_uid;
  FTKFlags = FolderItem.tk_flags;
}

}  // namespace gs
