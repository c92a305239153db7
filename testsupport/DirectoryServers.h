// Directory server configuration for the shared server fixture: OpenLDAP's
// slapd with one mdb database per suffix in the data folder, the core,
// cosine and inetOrgPerson schemas plus a small schema of its own
// (thumbnailPhoto, objectGUID and unicodePwd as octet strings, allowed by the auxiliary
// class "gsDirectoryExtras"), listening on ldap:// at the fixture's port and
// on ldaps:// at a second one, with StartTLS on the first.
#pragma once

#include <string>
#include <vector>

#include "testsupport/TestServer.h"
#include "testsupport/TestSupport.h"

namespace gs::test {

struct TSlapdSetup {
  // Each suffix gets its own database, administrator "cn=admin," + suffix
  // with Password. The databases start empty.
  std::vector<std::string> Suffixes = {"dc=org"};
  std::string Password = "slapd-test-secret";
  // The server's key and certificate (one PEM file) and the CA of its
  // clients' certificates; both copied into the data folder.
  std::string CertificateFile;
  std::string CAFile;
  int TLSPort = 0;  // set when the server starts

  std::string AdminDN(size_t suffix = 0) const { return "cn=admin," + Suffixes[suffix]; }
};

// The configuration for TTestServer::Start; setup must outlive the server.
TTestServer::TConfig SlapdServer(TSlapdSetup& setup);

// One slapd for a suite, with the test certificates. A suite makes it in its
// set-up and deletes it in its tear-down; GS_REQUIRE_SLAPD in each test's
// set-up fails (under CI) or skips the test when it did not start.
class TSlapdPeer {
public:
  explicit TSlapdPeer(std::vector<std::string> suffixes);
  TSlapdPeer(const TSlapdPeer&) = delete;
  TSlapdPeer& operator=(const TSlapdPeer&) = delete;

  // Why the server does not run; "" when it does.
  const std::string& Error() const { return FError; }
  TTestServer& Server() { return FServer; }
  const TSlapdSetup& Setup() const { return FSetup; }
  // Deletes the suffix's base entry and everything under it, when there is
  // one (slapd does not survive a recursive delete of a missing base).
  // False, with the tool's output in *output, when the delete fails.
  bool Empty(size_t suffix = 0, std::string* output = nullptr);

private:
  TSlapdSetup FSetup;
  TTestServer FServer;  // goes before the setup it was started with
  std::string FError;
};

#define GS_REQUIRE_SLAPD(peer)                                                 \
  do {                                                                         \
    if (!(peer).Error().empty()) {                                             \
      if (::gs::test::UnderCI()) FAIL() << (peer).Error();                     \
      GTEST_SKIP() << (peer).Error();                                          \
    }                                                                          \
  } while (0)

// Runs an ldap-utils tool (ldapadd, ldapsearch, ...) against the server's
// ldap:// port as the administrator of the first suffix, with extra
// arguments; returns its exit code and its output in *output.
int RunLDAPTool(const TTestServer& server, const TSlapdSetup& setup, const std::string& tool,
                const std::vector<std::string>& args, std::string* output = nullptr, size_t suffix = 0);

}  // namespace gs::test
