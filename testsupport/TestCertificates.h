// Certificates for TLS tests, made once per test program with the openssl
// command-line tool: a test CA, server certificates for the loopback names
// (good, wrong host name, expired, self-signed), a client certificate and a
// file whose key does not match its certificate.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/ProcessSpawn.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TestSupport.h"

namespace gs::test {

class TTestCertificates {
public:
  // The files; each server and client PEM holds the key, then the
  // certificate (the form a key file of the TLS layer takes).
  std::string CA;           // CA certificate
  std::string Good;         // localhost, 127.0.0.1 and ::1, signed by CA
  std::string WrongHost;    // other.example, signed by CA
  std::string Domains;      // beta.example and example.org (the XMPP suites' domains), signed by CA
  std::string Expired;      // localhost, signed by CA, ended yesterday
  std::string SelfSigned;   // localhost, signed by itself
  std::string Client;       // a client of CA (RSA key)
  std::string Mismatch;     // the client's certificate with another key
  std::string CRL;          // CA's (empty) revocation list
  std::string Error;        // why making them failed

  bool Ok() const { return Error.empty(); }

  // The one set of this test program; made on first use.
  static const TTestCertificates& Get() {
    static const std::unique_ptr<TTestCertificates> certs(Make());
    return *certs;
  }

private:
  static TTestCertificates* Make() {
    auto* c = new TTestCertificates;
    static TempDir dir;
    const std::string openssl = FindTool("openssl");
    if (openssl.empty()) {
      c->Error = "the openssl tool is not installed";
      return c;
    }
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), openssl);
      std::string out;
      if (c->Error.empty() && RunProgram(args, &out, 60000) != 0) c->Error = args[1] + ": " + out;
    };
    auto key = [&](const std::string& name) {
      run({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", dir / name});
    };
    auto sign = [&](const std::string& csrKey, const std::string& subject, const std::string& san,
                    const std::string& days, const std::string& out) {
      run({"req", "-new", "-key", dir / csrKey, "-subj", subject, "-out", dir / "req.csr"});
      SaveText(dir / "ext.cnf", "subjectAltName=" + san + "\n");
      run({"x509", "-req", "-in", dir / "req.csr", "-CA", dir / "ca.pem", "-CAkey", dir / "ca.key",
           "-CAcreateserial", "-days", days, "-extfile", dir / "ext.cnf", "-out", dir / out});
    };
    key("ca.key");
    key("server.key");
    key("client.key");
    key("other.key");
    run({"req", "-x509", "-key", dir / "ca.key", "-subj", "/CN=gs test CA", "-days", "30", "-out", dir / "ca.pem"});
    const std::string loopback = "DNS:localhost,IP:127.0.0.1,IP:::1";
    sign("server.key", "/CN=localhost", loopback, "30", "good.crt");
    sign("server.key", "/CN=other.example", "DNS:other.example", "30", "wrong.crt");
    sign("server.key", "/CN=beta.example", "DNS:beta.example,DNS:example.org", "30", "domains.crt");
    sign("server.key", "/CN=localhost", loopback, "-1", "expired.crt");
    sign("client.key", "/CN=gs test client", "DNS:client.example", "30", "client.crt");
    run({"req", "-x509", "-key", dir / "server.key", "-subj", "/CN=localhost", "-addext",
         "subjectAltName=" + loopback, "-days", "30", "-out", dir / "self.crt"});
    SaveText(dir / "ca.cnf",
             "[ca]\ndefault_ca=gs\n[gs]\ndatabase=" + dir / "index.txt" + "\ncrlnumber=" + dir / "crlnumber" +
                 "\ndefault_md=sha256\ndefault_crl_days=30\n");
    SaveText(dir / "index.txt", "");
    SaveText(dir / "crlnumber", "01\n");
    run({"ca", "-gencrl", "-config", dir / "ca.cnf", "-keyfile", dir / "ca.key", "-cert", dir / "ca.pem", "-out",
         dir / "crl.pem"});
    if (!c->Error.empty()) return c;
    c->CRL = dir / "crl.pem";
    c->CA = dir / "ca.pem";
    c->Good = Join(dir, "good.pem", {"server.key", "good.crt"});
    c->WrongHost = Join(dir, "wrong.pem", {"server.key", "wrong.crt"});
    c->Domains = Join(dir, "domains.pem", {"server.key", "domains.crt"});
    c->Expired = Join(dir, "expired.pem", {"server.key", "expired.crt"});
    c->SelfSigned = Join(dir, "self.pem", {"server.key", "self.crt"});
    c->Client = Join(dir, "client.pem", {"client.key", "client.crt"});
    c->Mismatch = Join(dir, "mismatch.pem", {"other.key", "client.crt"});
    return c;
  }

  static void SaveText(const std::string& path, const std::string& text) {
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }

  static std::string LoadText(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
    return text;
  }

  static std::string Join(const TempDir& dir, const std::string& name, std::initializer_list<const char*> parts) {
    std::string text;
    for (const char* p : parts) text += LoadText(dir / p);
    SaveText(dir / name, text);
    return dir / name;
  }
};

// Skips (or under CI fails) a test when the certificates could not be made.
#define GS_REQUIRE_CERTIFICATES(certs)                        \
  do {                                                         \
    if (!(certs).Ok()) {                                       \
      if (::gs::test::UnderCI()) FAIL() << (certs).Error;      \
      GTEST_SKIP() << (certs).Error;                           \
    }                                                          \
  } while (0)

}  // namespace gs::test
