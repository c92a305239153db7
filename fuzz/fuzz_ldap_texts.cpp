// The directory toolkit's readers of outside text without a server: the LDIF
// line reader behind LDAPApplyLDIF (and the modification list built from
// it), LDAPSplitURL and the DN and filter value routines. Nothing crashes or
// hangs; no value outgrows the text; escaping reads back to the original;
// every attribute read is named in the log list.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "versit/LDAPUnit.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  gs::TLDAPAttribs attribs;
  std::string log;
  gs::LDAPReadLDIFAttribs(text, flags & 1, flags & 2, attribs, &log);
  for (const gs::TLDAPAttrib& a : attribs) {
    FUZZ_CHECK(!a.mod_type.empty() && a.mod_type != "dn");
    for (const std::string& v : a.mod_strvals) FUZZ_CHECK(v.size() <= text.size());
    FUZZ_CHECK(log.find(a.mod_type + ": ") != std::string::npos);
  }
  std::vector<gs::TLDAPMod> mods;
  gs::LDAPAttrs list;
  gs::LDAPBuildMods(attribs, mods, list);
  FUZZ_CHECK(list.size() == attribs.size() + 1 && list.back() == nullptr);

  uint16_t port = 0;
  bool ssl = false;
  const std::string host = gs::LDAPSplitURL(text, port, ssl);
  FUZZ_CHECK(host.size() <= text.size() && (port == 389 || (ssl && port == 636)));

  const std::string escaped = gs::LDAPEscapeDNValue(text);
  FUZZ_CHECK(gs::LDAPUnescapeDNValue(escaped) == text);
  // An escaped value holds no separator a DN reader could stop at.
  FUZZ_CHECK(gs::LDAPGetDNValue("cn=" + escaped + ",dc=org", "cn") == text);
  FUZZ_CHECK(gs::LDAPGetDNValue(text, "cn").size() <= text.size());
  const std::string filter = gs::LDAPEscapeFilterValue(text);
  FUZZ_CHECK(filter.find_first_of(std::string("*()\0", 4)) == std::string::npos);
  return 0;
}
