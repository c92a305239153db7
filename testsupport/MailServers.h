// Mail server configurations for the shared server fixture: postfix's SMTP
// server on loopback with a configuration of its own (one local domain with
// a fixed list of recipients, VRFY on, STARTTLS, SASL through dovecot), and
// dovecot running only its authentication service for it. Both need root:
// their master processes drop to the Debian "postfix" and "dovecot" accounts.
#pragma once

#include <string>
#include <vector>

#include "testsupport/TestServer.h"

namespace gs::test {

// dovecot's authentication service: one user in a passwd-file, mechanisms
// PLAIN, LOGIN and CRAM-MD5, and a socket that postfix's account may use.
struct TDovecotAuthSetup {
  std::string User = "probe";
  std::string Password = "dovecot-test-secret";
  std::string Socket;  // set when the server starts
};

// The configuration for TTestServer::Start; setup must outlive the server.
TTestServer::TConfig DovecotAuthServer(TDovecotAuthSetup& setup);

struct TPostfixSetup {
  // The one local domain and its recipients: RCPT TO and VRFY of one of them
  // are accepted, of any other address of the domain refused with 550.
  std::string Domain = "example.org";
  std::vector<std::string> Recipients = {"bob"};
  // The server's key and certificate (one PEM file) for STARTTLS.
  std::string CertificateFile;
  // dovecot's authentication socket (TDovecotAuthSetup::Socket). AUTH is
  // offered in clear as well as inside TLS.
  std::string AuthSocket;
  // SMTP ports besides the fixture's one, each with smtpd settings of its
  // own ("name=value", e.g. a narrower SASL mechanism list); the ports are
  // set when the server starts.
  struct TListener {
    std::vector<std::string> Settings;
    int Port = 0;
  };
  std::vector<TListener> Listeners;
};

// The configuration for TTestServer::Start; setup must outlive the server.
// postfix's own log lines are in the server's Output().
TTestServer::TConfig PostfixServer(TPostfixSetup& setup);

// dovecot as an IMAP server: one user in a passwd-file, plain logins
// without TLS, Maildir folders in a home below the data folder, "/" as the
// hierarchy separator.
struct TDovecotIMAPSetup {
  std::string User = "probe";
  std::string Password = "dovecot-test-secret";
  std::string Home;  // set when the server starts
};

// The configuration for TTestServer::Start; setup must outlive the server.
TTestServer::TConfig DovecotIMAPServer(TDovecotIMAPSetup& setup);

}  // namespace gs::test
