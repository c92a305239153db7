// "acl.dat" and "sharedimap.dat" as any bytes, cut at "\n--\n": the access
// list's values stay within the rights bits, its written form is one line
// an identifier and reads back to at least the same rights, and lookups
// end for any folder; the group-share entries are complete, and their lines read
// back to the same entries.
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
  size_t lines = 0;
  for (size_t pos = 0; (pos = text.find("\r\n", pos)) != std::string::npos; pos += 2) ++lines;
  FUZZ_CHECK(lines == InvertACL(acl).Folders().size());
  // Written and read again, every entry still there keeps at least the
  // rights it had (the letter rules may add some).
  TACLMap again;
  ParseACLText(text, again);
  for (const TACLMap::TFolder& folder : acl.Folders())
    for (const auto& [id, value] : folder.Entries) {
      const int32_t back = GetACLEntry(again, folder.Key, id);
      if (back != 0) FUZZ_CHECK(((back - 1) & (value - 1)) == value - 1);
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
