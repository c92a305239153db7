/*
 * Sets up slapd for the directory tests and runs the LDAP command-line tools against it.
 * SlapdServer supplies three steps that share one TSlapdSetup: Prepare writes the configuration
 * and picks the TLS port, then Command and Ready read that port, so Prepare must run first.
 * TSlapdPeer fills the setup with the test certificates before it starts the server, and clears a
 * suffix between tests through RunLDAPTool.
 */
#include "testsupport/DirectoryServers.h"

#include <filesystem>
#include <fstream>

#include "testsupport/TestCertificates.h"

namespace gs::test {

namespace {

constexpr const char* kSchemaFolder = "/etc/ldap/schema/";
constexpr const char* kModuleFolder = "/usr/lib/ldap";

// Octet-string attributes that directories of other makers carry, under an
// example arc: enough to store photos, GUIDs and UTF-16 passwords as bytes.
constexpr const char* kExtrasSchema =
    "attributetype ( 1.3.6.1.4.1.99999.1.1 NAME 'thumbnailPhoto'\n"
    "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )\n"
    "attributetype ( 1.3.6.1.4.1.99999.1.2 NAME 'objectGUID' EQUALITY octetStringMatch\n"
    "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )\n"
    "attributetype ( 1.3.6.1.4.1.99999.1.3 NAME 'unicodePwd'\n"
    "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )\n"
    "objectclass ( 1.3.6.1.4.1.99999.2.1 NAME 'gsDirectoryExtras' AUXILIARY\n"
    "  MAY ( thumbnailPhoto $ objectGUID $ unicodePwd ) )\n";

// Reports a failed copy as false instead of throwing. An empty source path is false too, so a
// certificate without a CA file makes Prepare fail.
bool CopyFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  return !from.empty() && std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
}

}  // namespace

// All three lambdas hold setup by reference, which is why it must outlive the server and why the
// port stored by Prepare reaches the other two.
TTestServer::TConfig SlapdServer(TSlapdSetup& setup) {
  TTestServer::TConfig config;
  config.Name = "slapd";
  config.Prepare = [&setup](TTestServer& server) {
    setup.TLSPort = FreeLoopbackPort();
    if (setup.TLSPort == 0 || setup.TLSPort == server.Port()) return false;
    // The temporary stream closes at the end of this statement, so the schema is complete before
    // slapd reads it.
    std::ofstream(server / "extras.schema") << kExtrasSchema;
    std::ofstream conf(server / "slapd.conf");
    for (const char* schema : {"core", "cosine", "inetorgperson"})
      conf << "include " << kSchemaFolder << schema << ".schema\n";
    conf << "include " << (server / "extras.schema") << "\n"
         << "pidfile " << (server / "slapd.pid") << "\n"
         << "modulepath " << kModuleFolder << "\nmoduleload back_mdb\n";
    if (!setup.CertificateFile.empty()) {
      if (!CopyFile(setup.CertificateFile, server / "server.pem") || !CopyFile(setup.CAFile, server / "ca.pem"))
        return false;
      // One PEM file serves as both certificate and key.
      conf << "TLSCACertificateFile " << (server / "ca.pem") << "\n"
           << "TLSCertificateFile " << (server / "server.pem") << "\n"
           << "TLSCertificateKeyFile " << (server / "server.pem") << "\n";
    }
    // These sections come last because slapd applies the directives after a "database" line to
    // that database. Suffix 0 is stored in "db0", suffix 1 in "db1"; mdb needs the folder to
    // exist. The size limit is 256 MiB each (268435456 bytes).
    for (size_t i = 0; i < setup.Suffixes.size(); ++i) {
      const std::string folder = server / ("db" + std::to_string(i));
      std::filesystem::create_directory(folder);
      conf << "database mdb\nmaxsize 268435456\n"
           << "suffix \"" << setup.Suffixes[i] << "\"\n"
           << "rootdn \"" << setup.AdminDN(i) << "\"\n"
           << "rootpw " << setup.Password << "\n"
           << "directory " << folder << "\n";
    }
    return static_cast<bool>(conf);
  };
  config.Command = [&setup](const TTestServer& server) {
    std::string urls = "ldap://127.0.0.1:" + std::to_string(server.Port()) + "/";
    if (!setup.CertificateFile.empty()) urls += " ldaps://127.0.0.1:" + std::to_string(setup.TLSPort) + "/";
    // -d keeps it in the foreground; level 0 logs nothing but start-up errors.
    return std::vector<std::string>{"slapd", "-d", "0", "-h", urls, "-f", server / "slapd.conf"};
  };
  config.Ready = [&setup](const TTestServer& server) {
    return WaitForPort(server.Port(), 0) && (setup.CertificateFile.empty() || WaitForPort(setup.TLSPort, 0));
  };
  return config;
}

// Binds as the administrator of the chosen suffix, whose index must be within Suffixes. A tool
// that is not installed gives -1 before anything is run.
int RunLDAPTool(const TTestServer& server, const TSlapdSetup& setup, const std::string& tool,
                const std::vector<std::string>& args, std::string* output, size_t suffix) {
  const std::string path = FindTool(tool);
  if (path.empty()) {
    if (output) *output = tool + " is not installed";
    return -1;
  }
  std::vector<std::string> argv = {path, "-x", "-H", "ldap://127.0.0.1:" + std::to_string(server.Port()),
                                   "-D", setup.AdminDN(suffix), "-w", setup.Password};
  argv.insert(argv.end(), args.begin(), args.end());
  TSpawnOptions options;
  // A private empty configuration: the machine's ldap.conf must not matter.
  options.Environment = {"LDAPNOINIT=1"};
  options.MergeStderr = true;
  return RunProgram(argv, output, 60000, options);
}

// Without certificates the server is never started and FError keeps the reason. FSetup is complete
// before Start, since Prepare reads it.
TSlapdPeer::TSlapdPeer(std::vector<std::string> suffixes) {
  FSetup.Suffixes = std::move(suffixes);
  const TTestCertificates& certificates = TTestCertificates::Get();
  if (!certificates.Ok()) {
    FError = certificates.Error;
    return;
  }
  FSetup.CertificateFile = certificates.Good;
  FSetup.CAFile = certificates.CA;
  if (!FServer.Start(SlapdServer(FSetup))) FError = FServer.Error();
}

bool TSlapdPeer::Empty(size_t suffix, std::string* output) {
  const std::string& base = FSetup.Suffixes[suffix];
  // Looks up the base entry alone: exit code 0 means it is there to delete. The delete takes the
  // base with it, so the next test has to add it again.
  if (RunLDAPTool(FServer, FSetup, "ldapsearch", {"-b", base, "-s", "base"}, output, suffix) != 0) return true;
  return RunLDAPTool(FServer, FSetup, "ldapdelete", {"-r", base}, output, suffix) == 0;
}

}  // namespace gs::test
