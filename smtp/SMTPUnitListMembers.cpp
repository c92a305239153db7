#include "smtp/SMTPUnitListMembers.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "db/AccountRecords.h"
#include "db/DBMainUnit.h"
#include "db/DBMainUnitLists.h"
#include "mime/MimeUnitAddress.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitNames.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {

namespace {

constexpr const char* kUTF8ByteOrderMark = "\xEF\xBB\xBF";

// The expansion flags of member files: lines keep their fields (the rights),
// references are followed through their member files; a group list's lines
// are cut to the member.
constexpr uint32_t kListExpansionFlags = kGroupFirstField | kGroupNestedFiles;
constexpr uint32_t kGroupListExpansionFlags = kListExpansionFlags | kGroupTyped;

std::string ListItem(const std::string& list, int32_t index) { return GetToken(list, index, ';'); }

// Whether the bare member text names a group rather than an address.
bool IsGroupText(std::string_view member) {
  return (member.size() >= 2 && member.front() == '[' && member.back() == ']') ||
         member.find('@') == std::string_view::npos;
}

}  // namespace

std::string ParseListMemberLine(const std::string& Line, std::string& Rights, bool Bare) {
  Rights = GetToken(Line, 1, ';');
  std::string address = Trim(std::string_view(Line).substr(0, Line.find(';')));
  return Bare ? ExtractAddress(address, true) : address;
}

int32_t ListMemberRights(const std::string& Rights, uint8_t DefaultRights) {
  // Read whole and in range: a negative, overlong or partly numeric text
  // must not pass for a set of bits.
  const std::string text = Trim(Rights);
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (!text.empty() && end && *end == '\0' && value > 0 && value <= INT32_MAX) return static_cast<int32_t>(value);
  return DefaultRights != 0 ? DefaultRights : kMemberRightsFallback;
}

bool ListMemberHasRight(const std::string& Rights, int32_t Mask, uint8_t DefaultRights) {
  return (ListMemberRights(Rights, DefaultRights) & Mask) != 0;
}

std::string FormatListMemberRights(int32_t Rights, uint8_t DefaultRights) {
  const int32_t fallback = DefaultRights == 0 ? kMemberRightsFallback : DefaultRights;
  return Rights == fallback ? std::string() : std::to_string(Rights);
}

std::string ListDatabaseSource(const TUserSetting& List) {
  const std::string file = List.Get(ListFields::MailingListFile);
  return GetToken(file, 0, ';') + ";" + GetToken(file, 2, ';');
}

void ParseListSQLSource(const std::string& Source, std::string& Connection, std::string& SQL) {
  const size_t semi = Source.find(';');
  const std::string first = Source.substr(0, semi);
  const std::string rest = semi == std::string::npos ? std::string() : Source.substr(semi + 1);
  Connection.clear();
  for (int32_t i = 0; i < 3; ++i) Connection += GetToken(first, i, ',') + ";";
  for (int32_t i = 0; i < 3; ++i) Connection += GetToken(rest, i, ',') + (i < 2 ? ";" : "");
  SQL = GetToken(first, 3, ',', true);
}

bool FindInMemberFile(const std::string& FileName, const std::string& Address, bool CountAll, int32_t& LineCount) {
  LineCount = 0;
  if (FileName.empty()) return false;
  const std::string address = ExtractAddress(Address, true);
  bool shortRead = false;
  const std::string text = LoadFileToString(FileName, false, true, true, &shortRead);
  if (text.empty() || shortRead) return false;
  ISMTPAccountServices& accounts = SMTPAccountServices();
  bool found = false;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!eol) eol = end;
    std::string_view line(p, static_cast<size_t>(eol - p));
    p = eol + 1;
    ++LineCount;
    if (found) continue;  // counting the rest
    if (line.size() > kMemberLineMax) line = line.substr(0, kMemberLineMax);
    std::string_view member = TrimView(line.substr(0, line.find(';')));
    if (member.empty()) continue;
    std::string bare;
    if (member.find('<') != std::string_view::npos) {
      bare = ExtractAddress(std::string(member), true);
      member = bare;
    } else if (member.back() == '.') {
      member.remove_suffix(1);
    }
    if (IsGroupText(member)) {
      found = !member.empty() && accounts.ExpandGroupMembers(std::string(member), address, false);
    } else {
      found = member.size() == address.size() && strncasecmp(member.data(), address.data(), member.size()) == 0;
    }
    if (found && !CountAll) break;
  }
  return found;
}

std::vector<std::string> SplitFileLines(const std::string& Text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < Text.size()) {
    size_t end = Text.find('\n', start);
    if (end == std::string::npos) end = Text.size();
    std::string line = Text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

bool AppendListMemberLine(const std::string& MemberFile, const std::string& Line) {
  // One member, one line: a break inside would add a member of its own,
  // the readers cut a longer line, and a byte-order mark in front would be
  // taken for the file's own in an empty file.
  if (HoldsLineBreakOrNul(Line) || Line.size() > kMemberLineMax || Line.starts_with(kUTF8ByteOrderMark))
    return false;
  bool shortRead = false;
  std::string text = LoadFileToString(MemberFile, false, true, false, &shortRead);
  if (shortRead) return false;
  // A last line ended by a lone CR gets its LF, so that the CR stays the
  // line end it was and does not become part of the line.
  // A file holding its byte-order mark alone has no line to end.
  if (!text.empty() && text.back() != '\n' && text != kUTF8ByteOrderMark)
    text += text.back() == '\r' ? "\n" : "\r\n";
  return SaveStringToFile(text + Line + "\r\n", MemberFile, false, false, true, true);
}

bool RewriteListMemberFile(const std::string& MemberFile, const std::function<bool(std::string& Line)>& Edit) {
  if (!FileExistsUtf8(MemberFile, true)) return false;
  bool shortRead = false;
  std::string text = LoadFileToString(MemberFile, false, true, false, &shortRead);
  if (shortRead) return false;
  // The edits see the first member without a byte-order mark; the file
  // keeps it.
  const size_t before = text.size();
  StripUTF8BOM(text);
  std::string out = before != text.size() ? std::string(kUTF8ByteOrderMark) : std::string();
  out.reserve(out.size() + text.size());
  bool changed = false;
  for (std::string& line : SplitFileLines(text)) {
    const std::string before = line;
    if (!Edit(line)) {
      changed = true;
      continue;
    }
    changed = changed || line != before;
    // A line that comes first and starts with a mark of its own would give
    // it up to the readers as the file's: the file gets one in front.
    if (out.empty() && line.starts_with(kUTF8ByteOrderMark)) out = kUTF8ByteOrderMark;
    out += line + "\r\n";
  }
  // A file no edit touched stays as it is.
  return !changed || SaveStringToFile(out, MemberFile, false, false, true, true);
}

void LoadListMembers(const TUserSetting& List, const std::string& Domain, TAnsiStrings* Members) {
  if (!Members) return;
  const TAllList source = List.Get(ListFields::SendAllLists);
  const bool group = List.Get(TUserSetting::Attribute) == aaGroup;
  TGroupExpansion x;
  x.List = Members;
  x.IsFile = true;
  x.UseVisited = true;
  x.Flags = group ? kGroupListExpansionFlags : kListExpansionFlags;
  switch (source) {
    case alDomain:
    case alAll:
    case alDomainAdmins:
    case alAdmins:
      CollectDomainAccounts(Domain, Members, static_cast<int32_t>(source) - static_cast<int32_t>(alDomain),
                            std::string(), true, 0, 0, 0, false);
      return;
    case alListFile:
      x.Group = ConfinedConfigFilePath(ListItem(List.Get(ListFields::MailingListFile), 0));
      if (!x.Group.empty()) ExpandGroupMembers(x);
      return;
    case alODBC:
      x.Group = ExportDatabaseListMembers(List);
      ExpandGroupMembers(x);
      DeleteFileUtf8(x.Group, true);
      return;
  }
}

std::string ExportDatabaseListMembers(const TUserSetting& List) {
  std::string connection, sql;
  ParseListSQLSource(ListDatabaseSource(List), connection, sql);
  const std::string file = ServiceTempFileName(".tmp", false);
  if (DBLibraryInit() && DBThreadSession(true)) {
    try {
      DBExportListMembers(connection, sql, file, nullptr);
    } catch (const std::exception&) {
      // An export that failed leaves an empty member list.
    }
    DBThreadSession(false);
  }
  return file;
}

}  // namespace gs
