/*
 * Takes addresses off mailing lists, gathers the members for a posting and makes their personal
 * copies of it. AddToRemoveList appends addresses to a removal file, and ApplyPendingRemovals
 * later takes them out of the database or the list file. For a posting, LoadDistributionMembers
 * collects the members of a source, notes the fields the message asks for and joins duplicates. A
 * TPersonalizer is loaded once with a message and its fields and then renders a copy from one
 * member's field text at a time, so Load has to succeed before the other two methods are used.
 */
#include "mailflow/MailingListMembers.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/ThreadLocks.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "db/AccountRecords.h"
#include "db/DBMainUnit.h"
#include "db/DBMainUnitLists.h"
#include "mailflow/MailFlowContentSecurity.h"
#include "mime/MimeUnitAddress.h"
#include "runtime/CommandUnitCore.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitNames.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitListMembers.h"

namespace gs {

namespace {

constexpr const char* kVariableMark = "%%";

// The expansion flags of a list's member file: lines keep their fields,
// references are followed through their member files; a group account's
// lines are cut to the member.
constexpr uint32_t kListExpansion = kGroupFirstField | kGroupNestedFiles;
constexpr uint32_t kGroupListExpansion = kListExpansion | kGroupTyped;

std::string BareLower(const std::string& address) { return LowerCaseAscii(ExtractAddress(address, true)); }

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The bare addresses of a removal file's text, lower-cased, each once.
std::set<std::string> RemovalAddresses(const std::string& text) {
  std::set<std::string> addresses;
  for (const std::string& line : SplitFileLines(text)) {
    const std::string bare = BareLower(Trim(line));
    if (!bare.empty()) addresses.insert(bare);
  }
  return addresses;
}

std::string JoinLines(const std::set<std::string>& addresses) {
  std::string text;
  for (const std::string& a : addresses) text += a + "\r\n";
  return text;
}

// Applies the removals to the database; gives the addresses still pending.
std::set<std::string> RemoveFromDatabase(const std::string& source, const std::set<std::string>& addresses) {
  std::string connection, sql;
  ParseListSQLSource(source, connection, sql);
  // Without a delete statement nothing can ever be applied: the file is
  // consumed as it always was.
  if (ListSQLPart(sql, false).find("%s") == std::string::npos) return {};
  std::set<std::string> pending;
  // Without a session all addresses come back as pending, and the caller then leaves the removal
  // file as it is.
  if (!DBThreadSession(true)) return addresses;
  for (const std::string& address : addresses) {
    bool removed = false;
    try {
      removed = DBListDeleteMember(connection, sql, address);
    } catch (const std::exception&) {
      removed = false;
    }
    if (!removed) pending.insert(address);
  }
  DBThreadSession(false);
  return pending;
}

// Drops the lines of the list file whose member is one of the addresses.
bool RemoveFromListFile(const std::string& listFile, const std::set<std::string>& addresses) {
  if (!FileExistsUtf8(listFile, true)) return true;  // no list, nothing to remove
  // The callback answers whether the line stays. A line that yields no address is kept, since it
  // names no member to remove.
  return RewriteListMemberFile(listFile, [&](std::string& line) {
    std::string rights;
    const std::string bare = LowerCaseAscii(ParseListMemberLine(line, rights, true));
    return bare.empty() || addresses.count(bare) == 0;
  });
}

}  // namespace

std::vector<std::string> BareListItems(const std::string& List) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start < List.size()) {
    size_t end = List.find(';', start);
    if (end == std::string::npos) end = List.size();
    const std::string bare = ExtractAddress(Trim(std::string_view(List).substr(start, end - start)), true);
    if (!bare.empty()) items.push_back(bare);
    start = end + 1;
  }
  return items;
}

// For a member file the base is the list file's own path, and ApplyPendingRemovals relies on this
// when it passes the base on as the list file. A database list gets a path under its domain and
// first alias: "news;info" gives the folder "news". Other kinds give an empty base, for which
// ApplyPendingRemovals does nothing.
std::string ListRemovalBaseName(const TUserSetting& List, const std::string& Domain) {
  switch (List.Get(ListFields::SendAllLists)) {
    case alListFile:
      return ConfinedConfigFilePath(GetToken(List.Get(ListFields::MailingListFile), 0, ';'));
    case alODBC:
      return FolderWithDelimiter(ServerSettings().MailPath) + Domain + "/" +
             GetToken(List.Get(TUserSetting::Alias), 0, ';') + "/" + kDeadAddressesName;
    default:
      return std::string();
  }
}

bool AddToRemoveList(TSMTPConnection& Connection, const std::string& Addresses) {
  if (Connection.RemoveAddressFile.empty()) return false;
  const std::string file = Connection.RemoveAddressFile + kRemovalFileExtension;
  const std::string& list = Addresses.empty() ? Connection.Recipient : Addresses;
  std::string text;
  for (const std::string& bare : BareListItems(list)) {
    // One address a line: a break inside would remove someone else.
    if (!HoldsLineBreakOrNul(bare)) text += bare + "\r\n";
  }
  // ApplyPendingRemovals holds the same lock while it reads and deletes the file. Without it an
  // address appended in between would be lost.
  TThreadLockGuard lock(kListFilesThreadLock, kRemoveListLockTag);
  ForceDirectory(FolderOf(file), true);
  // O_APPEND adds behind what is already pending, and O_NOFOLLOW makes the open fail when the name
  // is a symbolic link. A new file is open to its owner only.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  // A write may take only part of the text, so the rest is offered again. After an error the part
  // already written stays in the file and the result is false.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // Also true when no address was usable: the text is then empty and nothing was written.
  return done == text.size();
}

void ApplyPendingRemovals(const std::string& BaseName, bool Database, const std::string& Source) {
  if (BaseName.empty()) return;
  const std::string file = BaseName + kRemovalFileExtension;
  if (!FileExistsUtf8(file, true)) return;
  TThreadLockGuard lock(kListFilesThreadLock, kPendingRemovalsLockTag);
  try {
    bool shortRead = false;
    const std::string text = LoadFileToString(file, false, true, true, &shortRead);
    // The file would otherwise be deleted or rewritten without the addresses that were not read.
    if (shortRead) return;
    const std::set<std::string> addresses = RemovalAddresses(text);
    std::set<std::string> pending;
    if (Database) {
      // A database that is not ready keeps the file for a later run.
      if (!addresses.empty() && !DBLibraryInit()) return;
      pending = RemoveFromDatabase(Source, addresses);
    } else if (!RemoveFromListFile(BaseName, addresses)) {
      return;
    }
    // Of five addresses with two still pending, the file is rewritten with those two. With none
    // pending it is deleted, and with all five pending it is left untouched.
    if (pending.empty()) {
      DeleteFileUtf8(file, true);
    } else if (pending.size() != addresses.size()) {
      SaveStringToFile(JoinLines(pending), file, false, false, true, true);
    }
  } catch (const std::exception&) {
    // The file stays for the next run.
  }
}

// Collects the names between kFieldOpen and kFieldClose, each once, in order of first use. A
// marker must open and close on the same line. A file that cannot be opened gives false, like one
// without fields.
bool ScanMessageFields(const std::string& FileName, std::vector<std::string>& Fields) {
  Fields.clear();
  std::ifstream in(FileName, std::ios::binary);
  std::set<std::string> seen;
  for (std::string line; std::getline(in, line);) {
    if (line.find(kFieldOpen) == std::string::npos || line.find(kFieldClose) == std::string::npos) continue;
    size_t at = 0;
    while (true) {
      const size_t open = line.find(kFieldOpen, at);
      if (open == std::string::npos) break;
      const size_t close = line.find(kFieldClose, open + 2);
      if (close == std::string::npos) break;
      std::string name = Trim(std::string_view(line).substr(open + 2, close - open - 2));
      if (name.size() > kFieldNameMax) name.resize(kFieldNameMax);
      if (!name.empty() && seen.insert(name).second) Fields.push_back(name);
      at = close + 2;
    }
  }
  return !Fields.empty();
}

// Looks for "&Name=" in any letter case; the first hit wins. In "&name=Ann&city=Oslo" the name
// "City" is found at position 9, and its value runs from 15 to the end, "Oslo". The "&" in the key
// keeps "name" from matching inside "surname=", so the first field needs a leading "&" too.
std::string MemberFieldValue(TSMTPConnection& Send, const std::string& MemberFields, const std::string& Name) {
  // A posted message names these: never with file or program access.
  if (Name.find(kVariableMark) != std::string::npos)
    return MailFlowContentSecurity().ExpandVariables(Send, Name, true);
  const std::string key = "&" + Name + "=";
  if (MemberFields.size() < key.size()) return std::string();
  for (size_t i = 0; i + key.size() <= MemberFields.size(); ++i) {
    if (strncasecmp(MemberFields.data() + i, key.data(), key.size()) != 0) continue;
    const size_t start = i + key.size();
    const size_t end = MemberFields.find('&', start);
    return URLDecode(MemberFields.substr(start, end == std::string::npos ? std::string::npos : end - start));
  }
  return std::string();
}

bool TPersonalizer::Load(const std::string& FileName, const std::vector<std::string>& Fields) {
  bool shortRead = false;
  if (!FileExistsUtf8(FileName, true)) return false;
  std::string text = LoadFileToString(FileName, false, true, false, &shortRead);
  if (shortRead) return false;
  FFields = Fields;
  // Starts as one constant segment. Field -1 marks constant text, and any other value is an index
  // into FFields.
  FSegments.assign(1, TSegment{std::move(text), -1});
  // Each field in turn cuts the constant segments at its markers.
  for (size_t f = 0; f < FFields.size(); ++f) {
    const std::string marker = std::string(kFieldOpen) + FFields[f] + kFieldClose;
    std::vector<TSegment> next;
    for (TSegment& s : FSegments) {
      if (s.Field >= 0) {
        next.push_back(std::move(s));
        continue;
      }
      size_t at = 0;
      for (size_t hit = s.Text.find(marker); hit != std::string::npos; hit = s.Text.find(marker, at)) {
        // Empty pieces are left out: "Hi ", a marker and "!" give three segments, while a marker
        // at the very start has no segment before it.
        if (hit > at) next.push_back(TSegment{s.Text.substr(at, hit - at), -1});
        next.push_back(TSegment{std::string(), static_cast<int32_t>(f)});
        at = hit + marker.size();
      }
      if (at < s.Text.size()) next.push_back(TSegment{s.Text.substr(at), -1});
    }
    FSegments = std::move(next);
  }
  return true;
}

// Leaves the segments unchanged, so one loaded object can render for many members. A field's value
// is worked out at its first use and kept for its later places in the same call.
std::string TPersonalizer::Render(TSMTPConnection& Send, const std::string& MemberFields) const {
  std::vector<std::string> values(FFields.size());
  std::vector<bool> known(FFields.size(), false);
  size_t size = 0;
  for (const TSegment& s : FSegments) size += s.Text.size();
  std::string out;
  out.reserve(size + 256);
  for (const TSegment& s : FSegments) {
    if (s.Field < 0) {
      out += s.Text;
      continue;
    }
    const size_t f = static_cast<size_t>(s.Field);
    if (!known[f]) {
      values[f] = MemberFieldValue(Send, MemberFields, FFields[f]);
      known[f] = true;
    }
    out += values[f];
  }
  return out;
}

// The caller gets the path of a new temporary file and has to delete it. After a failed write the
// file is removed here and the path is empty.
std::string TPersonalizer::PersonalizeMessage(TSMTPConnection& Send, const std::string& MemberFields) const {
  const std::string file = ServiceTempFileName(".tmp", false);
  if (file.empty()) return std::string();
  if (!SaveStringToFile(Render(Send, MemberFields), file, false, false, true, false)) {
    DeleteFileUtf8(file, true);
    return std::string();
  }
  return file;
}

void MergeListMembers(TAnsiStringList& Members) {
  struct TEntry {
    std::string Line;
    int32_t Level = 0;
  };
  std::vector<TEntry> merged;
  std::unordered_map<std::string, size_t> byKey;
  for (int32_t i = 0; i < Members.GetCount(); ++i) {
    const std::string line = Members.Get(i);
    const auto* info = dynamic_cast<const TMemberInfo*>(Members.GetObject(i));
    const int32_t level = info ? info->FLevel : 0;
    std::string rights;
    const std::string address = ParseListMemberLine(line, rights, false);
    const std::string key = BareLower(address);
    const auto found = byKey.find(key);
    if (found == byKey.end()) {
      byKey.emplace(key, merged.size());
      merged.push_back(TEntry{line, level});
      continue;
    }
    TEntry& stored = merged[found->second];
    std::string storedRights;
    const std::string storedAddress = ParseListMemberLine(stored.Line, storedRights, false);
    const bool newIsLonger = address.size() > storedAddress.size();
    const std::string& chosen = newIsLonger ? address : storedAddress;
    if (level < stored.Level) {
      stored.Line = chosen + ";" + rights;
      stored.Level = level;
    } else if (newIsLonger) {
      stored.Line = chosen + ";" + storedRights;
      stored.Level = level;
    }
  }
  // The lines were copied into merged before this. The list is refilled with text only, without
  // level objects.
  Members.ClearAndFree();
  for (const TEntry& e : merged) Members.Add(e.Line);
}

void LoadDistributionMembers(const TMemberSource& Source, const std::string& MessageFile, bool& Personalize,
                             std::vector<std::string>& Fields, TAnsiStringList& Members) {
  Fields.clear();
  std::string file = GetToken(Source.Source, 0, ';');
  switch (Source.Kind) {
    case alODBC: {
      file.clear();
      if (!DBLibraryInit()) {
        Personalize = false;
        break;
      }
      file = ServiceTempFileName(".tmp", false);
      std::string connection, sql;
      ParseListSQLSource(Source.Source, connection, sql);
      std::string asked;
      if (Personalize) {
        Personalize = ScanMessageFields(MessageFile, Fields);
        // Names with "%%" are not asked of the database, because MemberFieldValue expands them
        // itself: "city" and "%%x%%" give "city;".
        for (const std::string& name : Fields)
          if (name.find(kVariableMark) == std::string::npos) asked += name.substr(0, kDatabaseFieldNameMax) + ";";
      }
      if (DBThreadSession(true)) {
        try {
          DBExportListMembers(connection, sql, file, asked.empty() ? nullptr : asked.c_str());
        } catch (const std::exception&) {
          // A failed export gives no members.
        }
        DBThreadSession(false);
      }
      break;
    }
    case alDomain:
    case alAll:
    case alDomainAdmins:
    case alAdmins:
      if (Personalize) Personalize = ScanMessageFields(MessageFile, Fields);
      // The kind is passed as its distance from alDomain, which itself gives 0, so the order of
      // these enumerators matters.
      CollectDomainAccounts(Source.Domain, &Members, static_cast<int32_t>(Source.Kind) - static_cast<int32_t>(alDomain),
                            std::string(), true, 0, 0, 0, false);
      file.clear();
      break;
    case alListFile:
      if (Personalize) Personalize = ScanMessageFields(MessageFile, Fields);
      break;
  }
  if (!file.empty()) {
    TGroupExpansion x;
    x.Group = file;
    x.List = &Members;
    x.IsFile = true;
    x.UseVisited = true;
    x.WithLevel = true;
    x.Flags = Source.Group ? kGroupListExpansion : kListExpansion;
    ExpandGroupMembers(x);
    DeleteFileUtf8(file, true);
  }
  if (!Personalize) Fields.clear();
  // Runs over the whole list, so lines that were already in Members on entry are joined as well.
  MergeListMembers(Members);
}

}  // namespace gs
