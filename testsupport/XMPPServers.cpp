/*
 * Sets up a prosody server for a test: writes its Lua configuration, copies in the certificates
 * and registers the users, then gives the command line to run it. Prepare works in a fixed order,
 * since registering a user reads the configuration and stores the account in the data folder. The
 * first step that fails makes Prepare return false.
 */
#include "testsupport/XMPPServers.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace gs::test {

namespace {

// Quotes text as a Lua string literal, with a backslash before each quote or backslash: a"b
// becomes "a\"b".
std::string LuaString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string ConfigText(const TTestServer& s, const TProsodyOptions& o) {
  std::ostringstream cfg;
  // Global settings have to stand before the first VirtualHost line, since prosody applies
  // whatever follows such a line to that host alone. The fixture's own port takes the server
  // streams; clients get ClientPort.
  cfg << "pidfile = " << LuaString(s / "prosody.pid") << "\n"
      << "data_path = " << LuaString(s / "data") << "\n"
      << "plugin_paths = {}\n"
      << "modules_enabled = { \"roster\"; \"saslauth\"; \"tls\"; \"dialback\"; \"disco\"; \"ping\" }\n"
      << "interfaces = { \"127.0.0.1\" }\n"
      << "c2s_ports = { " << o.ClientPort << " }\n"
      << "s2s_ports = { " << s.Port() << " }\n"
      << "c2s_direct_tls_ports = {}\ns2s_direct_tls_ports = {}\nhttp_ports = {}\nhttps_ports = {}\n"
      << "component_ports = {}\n"
      << "authentication = \"internal_plain\"\n"
      << "c2s_require_encryption = false\nallow_unencrypted_plain_auth = true\n"
      // Dialback, not certificates, authenticates our streams.
      << "s2s_secure_auth = false\ns2s_require_encryption = false\n"
      << "log = { { levels = { min = \"debug\" }; to = \"file\"; filename = " << LuaString(s / "prosody.log")
      << " } }\n"
      << "unbound = { resolvconf = false; hoststxt = false; forward = \"127.0.0.1@" << o.DNSPort << "\" }\n";
  for (const TXMPPHost& host : o.Hosts) {
    const std::string pem = s / (host.Domain + ".pem");
    // Key and certificate share one PEM file, so both settings name it. The encryption line here
    // overrides the global "false" for this host.
    cfg << "VirtualHost " << LuaString(host.Domain) << "\n"
        << "  ssl = { certificate = " << LuaString(pem) << "; key = " << LuaString(pem) << " }\n"
        << "  s2s_require_encryption = " << (host.RequireTLS ? "true" : "false") << "\n";
  }
  return cfg.str();
}

}  // namespace

TTestServer::TConfig ProsodyConfig(TProsodyOptions options) {
  TTestServer::TConfig config;
  config.Name = "prosody";
  // Keeps its own copy of the options, as it runs after ProsodyConfig has returned.
  config.Prepare = [options](TTestServer& s) {
    std::filesystem::create_directories(s / "data");
    if (!s.GiveToServer(s / "data")) return false;
    for (const TXMPPHost& host : options.Hosts) {
      // With an error_code a missing certificate fails Prepare instead of throwing.
      std::error_code error;
      std::filesystem::copy_file(host.CertificatePEM, s / (host.Domain + ".pem"),
                                 std::filesystem::copy_options::overwrite_existing, error);
      if (error || !s.GiveToServer(s / (host.Domain + ".pem"))) return false;
    }
    std::ofstream(s / "prosody.cfg.lua") << ConfigText(s, options);
    if (!s.GiveToServer(s / "prosody.cfg.lua")) return false;
    for (const TXMPPUser& user : options.Users) {
      std::string output;
      // Accounts are made with prosodyctl before the server starts; a non-zero exit for one user
      // ends the setup.
      if (s.RunAs({"prosodyctl", "--config", s / "prosody.cfg.lua", "register", user.User, user.Domain,
                   user.Password},
                  &output) != 0)
        return false;
    }
    return true;
  };
  config.Command = [](const TTestServer& s) {
    // -F keeps prosody in the foreground, as the process the fixture started.
    return std::vector<std::string>{"prosody", "--config", s / "prosody.cfg.lua", "-F"};
  };
  return config;
}

}  // namespace gs::test
