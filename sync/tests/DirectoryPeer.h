// A real slapd on loopback for the directory publishing and password tests:
// two databases ("dc=example,dc=com" and "dc=generic,dc=org"), ldap:// with
// StartTLS and ldaps:// with the test certificate; a configuration folder of
// the test's own with served domains, and the directory synchronisation and
// maintenance logs read back. What we wrote is read back with ldapsearch.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/StringUnitText.h"
#include "accounts/DomainUnitCore.h"
#include "db/StructureUnit.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitLog.h"
#include "sync/LDAPSyncUnit.h"
#include "testsupport/DirectoryServers.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/TestCertificates.h"
#include "testsupport/TestSupport.h"
#include "versit/LDAPUnit.h"

namespace gs::test {

// "name" to its values, from ldapsearch's LDIF of one entry (Base64 values
// decoded).
using TEntry = std::multimap<std::string, std::string>;

inline std::vector<std::string> ValuesOf(const TEntry& entry, const std::string& name) {
  std::vector<std::string> values;
  for (auto [it, end] = entry.equal_range(name); it != end; ++it) values.push_back(it->second);
  return values;
}

class DirectoryPeerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { FPeer = new TSlapdPeer({"dc=example,dc=com", "dc=generic,dc=org"}); }
  static void TearDownTestSuite() {
    delete FPeer;
    FPeer = nullptr;
  }

  void SetUp() override {
    GS_REQUIRE_SLAPD(*FPeer);
    FSavedRecord = MailServer();
    FSavedConfig = ConfigPath();
    SetConfigPath(FConfig.Path() + "/");
    MailServer().Set(TMailServer::LogPath, FConfig.Path() + "/logs/");
    MailServer().Set(TMailServer::ADSyncLogMode, 1);
    MailServer().Set(TMailServer::MaintenanceLogMode, 2);
    PublishMailServerSettings();
    ClearDomainList();
    for (const char* name : {"example.com", "generic.org"}) ASSERT_TRUE(AddDomain(name, 1));
    FinalizeLDAPSyncUnit();
    InitializeLDAPSyncUnit();
    LDAPSetSettings({true, TTestCertificates::Get().CA});
    // Each test starts from empty databases.
    for (size_t i = 0; i < FPeer->Setup().Suffixes.size(); ++i) {
      std::string out;
      ASSERT_TRUE(FPeer->Empty(i, &out)) << out;
    }
  }
  void TearDown() override {
    if (!FPeer->Error().empty()) return;
    LDAPSetSettings({});
    FinalizeLDAPSyncUnit();
    InitializeLDAPSyncUnit();
    FlushLogBuffers();
    ClearDomainList();
    MailServer() = FSavedRecord;
    PublishMailServerSettings();
    SetConfigPath(FSavedConfig);
  }

  std::string PlainURL() const { return "ldap://127.0.0.1:" + std::to_string(FPeer->Server().Port()); }
  std::string TLSURL() const { return "ldaps://127.0.0.1:" + std::to_string(FPeer->Setup().TLSPort); }

  // Adds the LDIF records (separated by blank lines) as the administrator
  // of the suffix.
  void Add(const std::string& ldif, size_t suffix = 0) {
    const std::string file = FConfig / "add.ldif";
    Put(file, ldif);
    std::string out;
    ASSERT_EQ(RunLDAPTool(FPeer->Server(), FPeer->Setup(), "ldapadd", {"-f", file}, &out, suffix), 0) << out;
  }

  // The entry as ldapsearch reads it; empty when it does not exist.
  TEntry Read(const std::string& dn, size_t suffix = 0) {
    std::map<std::string, TEntry> found = Search(dn, "base", "(objectClass=*)", suffix);
    return found.size() == 1 ? found.begin()->second : TEntry();
  }
  // Every entry under base (scope "base", "one" or "sub") matching the
  // filter, by DN as the server spells it.
  std::map<std::string, TEntry> Search(const std::string& base, const std::string& scope, const std::string& filter,
                                       size_t suffix = 0) {
    std::string out;
    std::map<std::string, TEntry> entries;
    if (RunLDAPTool(FPeer->Server(), FPeer->Setup(), "ldapsearch",
                    {"-LLL", "-o", "ldif-wrap=no", "-b", base, "-s", scope, filter, "*"}, &out, suffix) != 0)
      return entries;
    TAnsiStringArray lines;
    SplitToArray(out, '\n', lines, false);
    TEntry* current = nullptr;
    for (const std::string& line : lines) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const bool encoded = line.compare(colon, 3, ":: ") == 0;
      std::string value = encoded ? Base64DecodeStr(line.substr(colon + 3)) : line.substr(colon + 2);
      const std::string name = line.substr(0, colon);
      if (name == "dn") current = &entries[value];
      else if (current) current->emplace(name, std::move(value));
    }
    return entries;
  }

  std::vector<std::string> LogLines(TLogType type) {
    FlushLogBuffers();
    std::string stem;
    LogFileStem(type, stem, 1, false, false);
    std::ifstream in(DailyLogFileName(stem, std::floor(NowLocal())), std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Whether any line of the log holds the text.
  bool Logged(TLogType type, const std::string& text) {
    for (const std::string& line : LogLines(type))
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  static inline TSlapdPeer* FPeer = nullptr;
  TempDir FConfig;
  TMailServer FSavedRecord;
  std::string FSavedConfig;
};

}  // namespace gs::test
