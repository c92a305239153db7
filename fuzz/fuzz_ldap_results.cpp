// A directory server's search results as LDIF, through a stand-in driver
// that serves entries made from the input (fields split by control
// characters: 0x1E between entries, 0x1F between an entry's DN and its
// attributes, 0x1D between an attribute's name and its values). The LDIF
// holds each entry written, in order, under its DN, and reads back to the
// values sent; the cards made from it come without a crash.
#include <cstdint>
#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/StringUnitText.h"
#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "versit/LDAPUnit.h"
#include "versit/LDIFUnit.h"
#include "versit/tests/StubLDAPDriver.h"

GS_FUZZ_START_UNITS()

namespace {

constexpr size_t kMostPieces = 32;

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> out;
  size_t from = 0;
  while (out.size() < kMostPieces) {
    const size_t at = text.find(separator, from);
    out.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + 1;
  }
  return out;
}

// The entries of the input; an attribute named like one before it (in any
// case, as a server would merge them) adds its values to that one.
std::vector<gs::test::TStubLDAPEntry> Entries(const std::string& text) {
  std::vector<gs::test::TStubLDAPEntry> entries;
  for (const std::string& e : Split(text, '\x1e')) {
    std::vector<std::string> fields = Split(e, '\x1f');
    gs::test::TStubLDAPEntry& entry = entries.emplace_back();
    entry.DN = fields[0];
    for (size_t i = 1; i < fields.size(); ++i) {
      std::vector<std::string> parts = Split(fields[i], '\x1d');
      const std::string name = parts[0];
      if (name.empty()) continue;  // a server sends no nameless attribute
      parts.erase(parts.begin());
      auto same = entry.Attributes.begin();
      while (same != entry.Attributes.end() && !gs::SameTextAscii(same->first, name)) ++same;
      if (same == entry.Attributes.end()) entry.Attributes.emplace_back(name, parts);
      else same->second.insert(same->second.end(), parts.begin(), parts.end());
    }
  }
  return entries;
}

bool LineSafeName(const std::string& name) {
  for (char c : name)
    if (static_cast<uint8_t>(c) <= ' ' || static_cast<uint8_t>(c) > 126 || c == ':') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t maxEntries = data[0] & 3;
  static gs::test::TStubLDAPDriver* const driver = new gs::test::TStubLDAPDriver();
  driver->FEntries = Entries(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  const std::string ldif = gs::LDAPResultToLDIF(*driver, nullptr, driver->Result(), maxEntries);

  const size_t written = maxEntries > 0 ? std::min<size_t>(maxEntries, driver->FEntries.size())
                                        : driver->FEntries.size();
  size_t from = 0;
  for (size_t n = 0; n < written; ++n) {
    const gs::test::TStubLDAPEntry& entry = driver->FEntries[n];
    const size_t end = ldif.find("\r\n\r\n", from);
    FUZZ_CHECK(end != std::string::npos);
    const std::string block = ldif.substr(from, end + 2 - from);
    from = end + 4;
    // The DN line, then the attributes that an LDIF line can name.
    const size_t eol = block.find("\r\n");
    const std::string dnLine = block.substr(0, eol);
    if (dnLine.rfind("dn:: ", 0) == 0) FUZZ_CHECK(gs::Base64DecodeStr(dnLine.substr(5)) == entry.DN);
    else FUZZ_CHECK(dnLine == "dn: " + entry.DN);
    gs::TLDAPAttribs attribs;
    gs::LDAPReadLDIFAttribs(block.substr(eol + 2), true, false, attribs);
    size_t a = 0;
    for (const auto& [name, values] : entry.Attributes) {
      if (!LineSafeName(name) || name == "dn" || values.empty()) continue;
      FUZZ_CHECK(a < attribs.size() && attribs[a].mod_type == name);
      FUZZ_CHECK(attribs[a].mod_strvals == values);
      ++a;
    }
    FUZZ_CHECK(a == attribs.size());
  }
  FUZZ_CHECK(from == ldif.size());
  gs::LDIFToVCards(ldif, nullptr);
  return 0;
}
