// Folder item filters from outside bytes: the first byte gives the flags
// and rights, then lines: the caller's WHERE text, the owner id, the folder
// id and the member group ids of a virtual folder. Outside its literals the
// built text holds only the filter's own words, so no id stands unquoted,
// and the caller's WHERE text is only ever wrapped, never cut into.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz/FuzzHarness.h"
#include "groupware/records/GWFolderFilters.h"

namespace {

// Resolves member "m<n>" to entry n of the one session.
class TMembers final : public gs::IGroupwareAPI {
public:
  gs::TGWSessionObject* Session = nullptr;
  bool GetGroupSession(const std::string& GroupSessionID, gs::TGWSessionObject*& Out, size_t& Index) override {
    if (GroupSessionID.size() != 2 || GroupSessionID[0] != 'm') return false;
    Out = Session;
    Index = static_cast<size_t>(GroupSessionID[1] - '0');
    return true;
  }
};

// The text outside single-quoted literals, each literal replaced by "?";
// False when a literal is left open.
bool OutsideLiterals(const std::string& sql, std::string& outside) {
  bool inside = false;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] != '\'') {
      if (!inside) outside += sql[i];
      continue;
    }
    if (inside && i + 1 < sql.size() && sql[i + 1] == '\'') {
      ++i;
      continue;
    }
    inside = !inside;
    if (!inside) outside += '?';
  }
  return !inside;
}

// Every word outside the literals is one the filter writes itself.
bool OnlyOwnWords(const std::string& sql) {
  static const std::set<std::string> kWords = {
      "Or",        "And",       "Not",       "In",          "EvnFolder",  "ItmFolder", "EVNOWN_ID",
      "ITMOWN_ID", "EVNGRP_ID", "ITMGRP_ID", "TAGGRP_ID",   "EvnFlags",   "EvnClass",  "ItmClass",
      "EvnShareType", "ItmShareType", "1", "0", "4"};
  std::string outside;
  if (!OutsideLiterals(sql, outside)) return false;
  std::string word;
  for (const char c : outside + " ") {
    const bool wordChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (wordChar) {
      word += c;
      continue;
    }
    if (!word.empty() && !kWords.contains(word)) return false;
    word.clear();
    if (std::string(" ()=<>&?,").find(c) == std::string::npos) return false;
  }
  return true;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', start)) {
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const std::vector<std::string> lines = Lines(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  auto line = [&](size_t n) { return n < lines.size() ? lines[n] : std::string(); };

  TGWSessionObject session;
  session.OwnerID = line(1);
  session.GroupSessions.resize(3);
  TGroupSession& folder = session.GroupSessions[0];
  folder.GroupType = gtFolder;
  folder.GroupFolder = line(2);
  folder.FolderType = std::string(1, static_cast<char>('A' + (control >> 4)));
  SetGroupRightsLevel(folder.Rights, (control >> 4) & 3, false);
  TGroupSession& virtualFolder = session.GroupSessions[1];
  virtualFolder.GroupType = gtFolder;
  virtualFolder.VirtualFolder = true;
  for (size_t n = 3; n < lines.size() && n < 12; ++n)
    virtualFolder.Folders.push_back({line(2), lines[n], "m" + std::to_string(n % 3)});
  session.GroupSessions[2].GroupType = gtPrimary;

  TMembers members;
  members.Session = &session;
  IGroupwareAPI* previous = SetGroupwareAPI(&members);
  const std::string where = line(0);
  const int32_t flags = control & 0xF;
  for (const bool isEvent : {true, false}) {
    for (size_t index = 0; index < 3; ++index) {
      std::string alone, wrapped = where;
      const bool isFolder = AddFolderFilter(&session, index, isEvent, alone, flags);
      FUZZ_CHECK(isFolder == (index < 2));
      FUZZ_CHECK(AddFolderFilter(&session, index, isEvent, wrapped, flags) == isFolder);
      if (!isFolder) {
        FUZZ_CHECK(alone.empty() && wrapped == (where.empty() ? where : "(" + where + ")"));
        continue;
      }
      FUZZ_CHECK(OnlyOwnWords(alone));
      if (where.empty()) {
        FUZZ_CHECK(wrapped == alone);
      } else if (index == 0) {
        FUZZ_CHECK(wrapped == alone + " And (" + where + ")");
      } else {
        const std::string head = "(1=0) Or (";
        FUZZ_CHECK(alone.starts_with(head) && alone.back() == ')');
        FUZZ_CHECK(wrapped == alone.substr(0, alone.size() - 1) + " And (" + where + "))");
      }
    }
  }
  SetGroupwareAPI(previous);
  return 0;
}
