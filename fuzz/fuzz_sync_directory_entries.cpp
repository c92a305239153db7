// The directory publishing's readers and builders over arbitrary bytes. The
// first byte picks the target: the local directory server's configuration
// file, the bypass list, or an account's RDN and entry lines built from a
// name, aliases and a domain (separated by NUL bytes). Checked: kept values
// stay single lines of at most 255 characters, an RDN has exactly its own
// two unescaped "=" and one unescaped "+" and no unescaped ",", and entry
// lines carry only the attributes the builder writes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/ThreadLocks.h"
#include "runtime/CommandUnitHooks.h"
#include "smtp/SMTPUnitListFiles.h"
#include "sync/LDAPSyncAccounts.h"

GS_FUZZ_START_UNITS()

namespace {

void Write(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

bool OneLine(const std::string& v) { return v.size() <= 255 && v.find_first_of("\r\n") == std::string::npos; }

void CheckRDN(const std::string& rdn) {
  int equals = 0, pluses = 0;
  for (size_t i = 0; i < rdn.size(); ++i) {
    if (rdn[i] == '\\') {
      ++i;
      continue;
    }
    FUZZ_CHECK(rdn[i] != ',');
    equals += rdn[i] == '=';
    pluses += rdn[i] == '+';
  }
  FUZZ_CHECK(equals == 2 && pluses == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  static const bool ready = [] {
    gs::SetInstallPath(gs::fuzz::ScratchFolder());
    std::filesystem::create_directories(gs::fuzz::ScratchFolder() + "ldap");
    return true;
  }();
  FUZZ_CHECK(ready);
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const std::string file = gs::fuzz::ScratchFolder() + gs::kSlapdConfFileName;
      Write(file, text);
      // A fresh unit state: the file's date alone would not tell runs apart.
      gs::FinalizeLDAPSyncAccounts();
      gs::InitializeLDAPSyncAccounts();
      gs::TThreadLockGuard lock(gs::kLDAPPublishThreadLock, gs::kLDAPPublishLockTag);
      gs::TLDAPInfo info;
      FUZZ_CHECK(gs::ReadSlapdConf(file, info));
      FUZZ_CHECK(OneLine(info.Base) && OneLine(info.User) && OneLine(info.Pass));
      const gs::TLDAPInfo kept = gs::GetLocalLDAPInfo();
      FUZZ_CHECK(kept.Base == info.Base && kept.User == info.User && kept.Pass == info.Pass);
      break;
    }
    case 1: {
      const std::string file = gs::fuzz::ScratchFolder() + gs::kLDAPBypassFileName;
      Write(file, text);
      gs::AddressInListFile("someone@example.com", file);
      break;
    }
    default: {
      const size_t a = text.find('\0');
      const size_t b = a == std::string::npos ? std::string::npos : text.find('\0', a + 1);
      const std::string name = text.substr(0, a);
      const std::string aliases = a == std::string::npos ? "x" : text.substr(a + 1, b == std::string::npos ? b : b - a - 1);
      const std::string domain = b == std::string::npos ? "example.com" : text.substr(b + 1);
      CheckRDN(gs::BuildAccountRDN(aliases, domain, name));
      gs::TUserSetting user;
      user.Set(gs::TUserSetting::Attribute, gs::aaUser);
      user.Set(gs::TUserSetting::Name, name);
      user.Set(gs::TUserSetting::Alias, aliases);
      gs::TAnsiStringArray lines;
      gs::SplitToArray(gs::BuildAccountEntry(user, domain, true), '\n', lines, false);
      for (const std::string& line : lines) {
        if (line.empty()) continue;
        FUZZ_CHECK(line.back() == '\r' && line.find('\r') == line.size() - 1);
        const std::string attr = line.substr(0, line.find(':'));
        FUZZ_CHECK(attr == "objectClass" || attr == "cn" || attr == "sn" || attr == "givenName" || attr == "mail");
      }
    }
  }
  return 0;
}
