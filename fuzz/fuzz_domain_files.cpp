// A domain's files from outside bytes: domain.cfg read through the file road
// and its record written back unchanged; subdomains.dat parsed, written and
// parsed again to the same lines, and its rules matched; diskquot.dat,
// bind.dat and roster.dat texts read within their bounds. The first byte
// picks the file; the rest is its content.
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>

#include "Components/Lib/Numbers.h"
#include "accounts/DomainUnit.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "runtime/CommandUnitHooks.h"

namespace {

using namespace gs;

void Write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

void CheckDomainConfig(const std::string& bytes) {
  const TDomainConfig record = DomainConfigFromFile(bytes);
  const std::string image = DomainConfigFileImage(record);
  FUZZ_CHECK(image.size() == TDomainConfig::kSize);
  // The bytes the file had come back; a short file's rest is zero.
  const size_t kept = bytes.size() < TDomainConfig::kSize ? bytes.size() : TDomainConfig::kSize;
  FUZZ_CHECK(image.compare(0, kept, bytes, 0, kept) == 0);
  // A long store without its terminator reads to the end of its bytes.
  FUZZ_CHECK(DomainConfigDomainTo(record).size() <= 1024);

  Write(gs::fuzz::ScratchFolder() + "fuzz.test/domain.cfg", bytes);
  TDomainConfig loaded;
  std::string domainTo;
  FUZZ_CHECK(LoadDomainConfig("fuzz.test", loaded, &domainTo, false));
  FUZZ_CHECK(loaded == record);
  FUZZ_CHECK(record.Get(TDomainConfig::DomainType) != dtAlias || domainTo == DomainConfigDomainTo(record));
}

void CheckSubdomains(const std::string& text) {
  const std::vector<TSubdomainsEntry> entries = ParseSubdomainsDat(text);
  for (const TSubdomainsEntry& e : entries) {
    FUZZ_CHECK(e.DomainStr.find('\n') == std::string::npos && e.DomainTo.find('\n') == std::string::npos);
    FUZZ_CHECK(e.DomainStr.find('=') == std::string::npos);
  }
  FUZZ_CHECK(WriteSubdomainsDat(entries));
  std::vector<TSubdomainsEntry> again;
  FUZZ_CHECK(ReadSubdomainsDat(again));
  FUZZ_CHECK(again.size() == entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    FUZZ_CHECK(again[i].DomainStr == entries[i].DomainStr && again[i].DomainTo == entries[i].DomainTo);
  }
  std::string target;
  const std::string name = text.substr(0, text.find('\n')).substr(0, 64);
  if (FindSubdomainRule(text, name, target)) FUZZ_CHECK(target.find('\n') == std::string::npos);
  std::string rewritten = "www.fuzz.test";
  ResolveSubdomain(rewritten);
}

void CheckListTexts(const std::string& text) {
  const std::string key = text.substr(0, text.find('=')).substr(0, 32);
  const std::string value = KeyedValueOf(text, key);
  FUZZ_CHECK(value.size() <= kSideFileLineMax && value.find('\n') == std::string::npos);
  AnsiToInt(value);
  const std::string addresses = BindAddressesOf(text);
  FUZZ_CHECK(addresses.size() <= kSideFileLineMax && addresses.find('\n') == std::string::npos);

  const std::string entry = "[fuzz.test]\r\n";
  const std::string added = RosterWithDomainEntry(text, "fuzz.test", true);
  FUZZ_CHECK(added.size() >= entry.size() && added.compare(added.size() - entry.size(), entry.size(), entry) == 0);
  const std::string removed = RosterWithDomainEntry(text, "fuzz.test", false);
  FUZZ_CHECK(removed.size() <= text.size());
  FUZZ_CHECK(text.find("[fuzz.test]") == std::string::npos || removed.size() < text.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  SetConfigPath(gs::fuzz::ScratchFolder());
  const std::string domain = gs::fuzz::ScratchFolder() + "fuzz.test";
  if (mkdir(domain.c_str(), 0700) != 0 && errno != EEXIST) std::abort();
  AddDomain("fuzz.test", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: CheckDomainConfig(file); break;
    case 1: CheckSubdomains(file); break;
    default: CheckListTexts(file); break;
  }
  return 0;
}
