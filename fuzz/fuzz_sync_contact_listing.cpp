// The contact directory's readers and builders over arbitrary bytes. The
// first byte picks the target: a server's LDIF listing split into entries,
// a DN and a base (separated by a NUL byte) compared RDN by RDN, or a
// contact's DN and entry lines built from a name and an address (separated
// by a NUL byte). Checked: entry lines are whole CR LF lines and never a
// "dn" line; splitting a DN at its unescaped commas and joining it again
// gives it back, and a DN found below a base is that base's child again; a
// contact's DN has its one RDN over the group's, and its entry carries only
// the attributes the builder writes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "Components/Lib/StringUnitText.h"
#include "sync/GWLDAPUnit.h"
#include "versit/VersitUnitCard.h"

GS_FUZZ_START_UNITS()

namespace {

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nul = text.find('\0');
  const std::string first = text.substr(0, nul);
  const std::string second = nul == std::string::npos ? std::string() : text.substr(nul + 1);
  switch (data[0] % 3) {
    case 0:
      for (const gs::TLDIFEntry& e : gs::SplitLDIFEntries(text)) {
        gs::TAnsiStringArray lines;
        gs::SplitToArray(e.Lines, '\n', lines, false);
        FUZZ_CHECK(e.Lines.empty() || e.Lines.ends_with("\r\n"));
        for (const std::string& line : lines) {
          if (line.empty()) continue;
          FUZZ_CHECK(line.back() == '\r');
          FUZZ_CHECK(!gs::SameTextAscii(line.substr(0, line.find(':')), "dn"));
        }
      }
      break;
    case 1: {
      FUZZ_CHECK(Join(gs::SplitDN(first)) == first);
      FUZZ_CHECK(gs::SameDN(first, first));
      std::string relative;
      if (gs::RelativeDN(first, second, relative)) {
        FUZZ_CHECK(!relative.empty());
        std::string again;
        FUZZ_CHECK(gs::RelativeDN(relative + "," + second, second, again) && again == relative);
      }
      break;
    }
    default: {
      gs::TvCard card;
      card.FN = first;
      card.Email.emplace_back();
      card.Email.back().Email = second;
      const std::string dn = gs::BuildLDAPContactDN(card, "cn=G,dc=x");
      std::string relative;
      FUZZ_CHECK(gs::RelativeDN(dn, "cn=G,dc=x", relative) && gs::SplitDN(relative).size() == 1);
      gs::TAnsiStringArray lines;
      gs::SplitToArray(gs::BuildLDAPContactEntry(card, second), '\n', lines, false);
      for (const std::string& line : lines) {
        if (line.empty()) continue;
        FUZZ_CHECK(line.back() == '\r' && line.find('\r') == line.size() - 1);
        const std::string attr = line.substr(0, line.find(':'));
        FUZZ_CHECK(attr == "objectClass" || attr == "uid" || attr == "cn" || attr == "displayName" ||
                   attr == "sn" || attr == "mail");
      }
    }
  }
  return 0;
}
