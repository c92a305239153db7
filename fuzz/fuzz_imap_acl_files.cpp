// "acl.dat" and "sharedimap.dat" as any bytes, cut at "\n--\n": the access
// list's values stay within the rights bits, its written form is one line
// an identifier and reads back to the same entries and rights, and lookups
// end for any folder; the group-share entries are complete, and their lines read
// back to the same entries.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzHarness.h"
#include "imap/IMAPACL.h"
#include "imap/SharedMailboxes.h"

GS_FUZZ_START_UNITS()

namespace {

using namespace gs;

bool SameEntries(const std::vector<MailboxInfo::TGeneralMailboxInfo>& a,
                 const std::vector<MailboxInfo::TGeneralMailboxInfo>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].OwnerEmail != b[i].OwnerEmail || a[i].FFolder != b[i].FFolder ||
        a[i].FImaginaryMailbox != b[i].FImaginaryMailbox || a[i].FDomain != b[i].FDomain ||
        a[i].RootInselectable != b[i].RootInselectable)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::vector<std::string> parts =
      fuzz::CutAtMarks(std::string(reinterpret_cast<const char*>(data), size), 2);

  TACLMap acl;
  ParseACLText(parts[0], acl);
  size_t entries = 0;
  for (const TACLMap::TFolder& folder : acl.Folders()) {
    FUZZ_CHECK(!folder.Entries.empty());
    for (const auto& [id, value] : folder.Entries) {
      FUZZ_CHECK(value >= 1 && value <= 0x2000);
      FUZZ_CHECK(!id.empty());
      ++entries;
    }
  }
  const std::string text = FormatACLFile(acl);
  size_t lines = 0, longest = 0;
  for (size_t pos = 0, start = 0; (pos = text.find("\r\n", pos)) != std::string::npos; start = pos += 2) {
    ++lines;
    longest = std::max(longest, pos - start);
  }
  FUZZ_CHECK(lines == InvertACL(acl).Folders().size());
  // Written and read again, every entry is there with the rights it had
  // after the letter rules, and no other entry came. (The reader skips a
  // line beyond its limit, and an identifier's pairs from many lines may
  // come to one such line.)
  if (longest <= kMaxACLLine) {
    TACLMap again;
    ParseACLText(text, again);
    size_t entriesBack = 0;
    for (const TACLMap::TFolder& folder : again.Folders()) entriesBack += folder.Entries.size();
    FUZZ_CHECK(entriesBack == entries);
    for (const TACLMap::TFolder& folder : acl.Folders())
      for (const auto& [id, value] : folder.Entries) {
        const int32_t written = RightsFromLetters(NormalizeRightsLetters(RightsToLetters(value - 1, false)));
        FUZZ_CHECK(GetACLEntry(again, folder.Key, id) == written + 1);
      }
  }

  bool inherited = false;
  for (const char* folder : {"", ".", "inbox", "inbox\\a\\b", "*", "a\\\\b", "\\"})
    (void)LookupRights(acl, folder, "bob@example.org", inherited);
  if (entries < 200) (void)SubtreeHasRights(acl, ".", "anyone", kRightInsert, false);

  const std::vector<MailboxInfo::TGeneralMailboxInfo> shares = ParseSharedMailboxes(parts.size() > 1 ? parts[1] : "");
  std::string written;
  for (const MailboxInfo::TGeneralMailboxInfo& share : shares) {
    FUZZ_CHECK(!share.OwnerEmail.empty() && !share.FImaginaryMailbox.empty());
    const std::string line = FormatSharedMailboxLine(share);
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    written += line + "\r\n";
  }
  FUZZ_CHECK(SameEntries(ParseSharedMailboxes(written), shares));
  return 0;
}
