#include "testsupport/MailServers.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace gs::test {

namespace {

constexpr const char* kPostfixMaster = "/usr/lib/postfix/sbin/master";

// The uid and gid of a system account; False when it does not exist.
bool SystemAccount(const char* name, uid_t& uid, gid_t& gid) {
  const passwd* pw = getpwnam(name);
  if (!pw) return false;
  uid = pw->pw_uid;
  gid = pw->pw_gid;
  return true;
}

bool MakeFolder(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
  std::error_code ec;
  std::filesystem::create_directory(path, ec);
  return !ec && chmod(path.c_str(), mode) == 0 && chown(path.c_str(), uid, gid) == 0;
}

// The data folder is root's; the servers' own accounts must pass through it
// to the files and sockets they are given.
bool OpenForOwnAccounts(const TTestServer& server) { return chmod(server.DataDir().c_str(), 0711) == 0; }

// The users file (one user, its password as it stands, read by the
// authentication process as "dovecot") and the start of dovecot.conf: its
// folders in the data folder, loopback only, no TLS, log to stderr, plain
// logins answered at once, and that users file as the password database.
// False when an account or a file could not be set up.
bool WriteDovecotBase(const TTestServer& server, const std::string& user, const std::string& password,
                      const std::string& instance, const std::string& protocols, std::ofstream& conf) {
  uid_t dovecotUid = 0;
  gid_t dovecotGid = 0;
  if (!OpenForOwnAccounts(server) || !SystemAccount("dovecot", dovecotUid, dovecotGid)) return false;
  const std::string users = server / "users";
  std::ofstream(users) << user << ":{PLAIN}" << password << "\n";
  if (chmod(users.c_str(), 0600) != 0 || chown(users.c_str(), dovecotUid, dovecotGid) != 0) return false;
  conf.open(server / "dovecot.conf");
  conf << "base_dir = " << (server / "run") << "\n"
       << "state_dir = " << (server / "state") << "\n"
       << "instance_name = " << instance << "\n"
       << "protocols =" << (protocols.empty() ? "" : " ") << protocols << "\nlisten = 127.0.0.1\nssl = no\n"
       << "log_path = /dev/stderr\n"
       << "disable_plaintext_auth = no\n"
       << "auth_failure_delay = 0\n"
       << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << users << "\n}\n";
  return static_cast<bool>(conf);
}

}  // namespace

TTestServer::TConfig DovecotAuthServer(TDovecotAuthSetup& setup) {
  TTestServer::TConfig config;
  config.Name = "dovecot";
  config.NeedsRoot = true;
  config.Prepare = [&setup](TTestServer& server) {
    uid_t postfixUid = 0;
    gid_t postfixGid = 0;
    if (!SystemAccount("postfix", postfixUid, postfixGid)) return false;
    setup.Socket = server / "auth";
    // No protocols: only the master, its helpers and the authentication
    // service run; CRAM-MD5 needs the password as it stands.
    std::ofstream conf;
    if (!WriteDovecotBase(server, setup.User, setup.Password, "gs-test-auth", "", conf)) return false;
    conf << "auth_mechanisms = plain login cram-md5\n"
         << "userdb {\n  driver = static\n  args = uid=nobody gid=nogroup home=/nonexistent\n}\n"
         << "service auth {\n  unix_listener " << setup.Socket << " {\n"
         << "    mode = 0600\n    user = postfix\n    group = postfix\n  }\n}\n";
    return static_cast<bool>(conf);
  };
  config.Command = [](const TTestServer& server) {
    return std::vector<std::string>{"dovecot", "-F", "-c", server / "dovecot.conf"};
  };
  config.Ready = [&setup](const TTestServer&) {
    std::error_code ec;
    return std::filesystem::is_socket(setup.Socket, ec);
  };
  return config;
}

TTestServer::TConfig PostfixServer(TPostfixSetup& setup) {
  TTestServer::TConfig config;
  config.Name = "postfix";
  config.NeedsRoot = true;
  config.Prepare = [&setup](TTestServer& server) {
    uid_t postfixUid = 0;
    gid_t postfixGid = 0;
    const group* postdrop = getgrnam("postdrop");
    if (!postdrop) return false;
    const gid_t postdropGid = postdrop->gr_gid;
    if (!OpenForOwnAccounts(server) || !SystemAccount("postfix", postfixUid, postfixGid)) return false;
    // The queue folder as postfix's own installation makes it: root's, with
    // folders of the mail owner inside (public and maildrop shared with the
    // postdrop group).
    const std::string queue = server / "queue";
    bool made = MakeFolder(queue, 0755, 0, 0) && MakeFolder(queue + "/pid", 0755, 0, 0) &&
                MakeFolder(server / "data", 0700, postfixUid, postfixGid) &&
                MakeFolder(queue + "/public", 0710, postfixUid, postdropGid) &&
                MakeFolder(queue + "/maildrop", 0730, postfixUid, postdropGid);
    for (const char* name :
         {"active", "bounce", "corrupt", "defer", "deferred", "flush", "hold", "incoming", "private", "saved", "trace"})
      made = made && MakeFolder(queue + "/" + name, 0700, postfixUid, 0);
    if (!made) return false;
    std::error_code ec;
    const std::string pem = server / "server.pem";
    if (!std::filesystem::copy_file(setup.CertificateFile, pem, ec) || chmod(pem.c_str(), 0600) != 0) return false;
    {
      std::ofstream recipients(server / "recipients");
      for (const std::string& user : setup.Recipients) recipients << user << "@" << setup.Domain << " x\n";
    }
    std::ofstream main(server / "main.cf");
    main << "compatibility_level = 3.6\n"
         << "queue_directory = " << queue << "\n"
         << "data_directory = " << (server / "data") << "\n"
         << "mail_owner = postfix\nsetgid_group = postdrop\n"
         << "myhostname = peer.example.net\nmydomain = example.net\n"
         << "mydestination = " << setup.Domain << "\n"
         << "local_recipient_maps = texthash:" << (server / "recipients") << "\n"
         << "alias_maps =\nalias_database =\n"
         << "inet_interfaces = 127.0.0.1\ninet_protocols = ipv4\nmynetworks = 127.0.0.0/8\n"
         << "smtpd_peername_lookup = no\n"
         // No queue manager runs to hand out delivery tokens: without this,
         // each accepted recipient waits a second for one.
         << "in_flow_delay = 0\n"
         << "disable_vrfy_command = no\n"
         << "smtpd_tls_security_level = may\n"
         << "smtpd_tls_chain_files = " << pem << "\n"
         << "smtpd_sasl_auth_enable = yes\nsmtpd_tls_auth_only = no\n"
         << "smtpd_sasl_type = dovecot\n"
         << "smtpd_sasl_path = " << setup.AuthSocket << "\n"
         << "maillog_file = /dev/stdout\n";
    // The services an SMTP session reaches, outside a chroot.
    std::ofstream master(server / "master.cf");
    master << "127.0.0.1:" << server.Port() << " inet n - n - - smtpd\n";
    for (TPostfixSetup::TListener& listener : setup.Listeners) {
      listener.Port = FreeLoopbackPort();
      if (listener.Port == 0 || listener.Port == server.Port()) return false;
      master << "127.0.0.1:" << listener.Port << " inet n - n - - smtpd\n";
      for (const std::string& setting : listener.Settings) master << "  -o { " << setting << " }\n";
    }
    master << "cleanup unix n - n - 0 cleanup\n"
           << "rewrite unix - - n - - trivial-rewrite\n"
           << "anvil unix - - n - 1 anvil\n"
           << "tlsmgr unix - - n 1000? 1 tlsmgr\n"
           << "proxymap unix - - n - - proxymap\n"
           << "bounce unix - - n - 0 bounce\n"
           << "defer unix - - n - 0 bounce\n"
           << "trace unix - - n - 0 bounce\n"
           << "postlog unix-dgram n - n - 1 postlogd\n";
    main.close();
    master.close();
    if (!main || !master) return false;
    // postfix waits until a configuration file has not changed for a second
    // or two before it reads it as final.
    for (const char* name : {"main.cf", "master.cf", "recipients"}) {
      std::filesystem::last_write_time(server / name,
                                       std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1), ec);
      if (ec) return false;
    }
    return true;
  };
  // The master in the foreground, without the start-up checks of the
  // postfix command (seconds of find runs over the queue).
  config.Command = [](const TTestServer& server) {
    return std::vector<std::string>{kPostfixMaster, "-d", "-c", server.DataDir()};
  };
  config.Ready = [&setup](const TTestServer& server) {
    if (!WaitForPort(server.Port(), 0)) return false;
    for (const TPostfixSetup::TListener& listener : setup.Listeners)
      if (!WaitForPort(listener.Port, 0)) return false;
    return true;
  };
  return config;
}

TTestServer::TConfig DovecotIMAPServer(TDovecotIMAPSetup& setup) {
  TTestServer::TConfig config;
  config.Name = "dovecot imap";
  config.NeedsRoot = true;
  config.Prepare = [&setup](TTestServer& server) {
    // The mail processes run as the servers' unprivileged account.
    const TServerAccount mail = ServerAccount();
    setup.Home = server / "home";
    std::ofstream conf;
    if (!MakeFolder(setup.Home, 0700, mail.Uid, mail.Gid) ||
        !WriteDovecotBase(server, setup.User, setup.Password, "gs-test-imap", "imap", conf))
      return false;
    conf << "auth_mechanisms = plain\n"
         << "first_valid_uid = " << mail.Uid << "\nfirst_valid_gid = " << mail.Gid << "\n"
         << "userdb {\n  driver = static\n  args = uid=" << mail.Uid << " gid=" << mail.Gid
         << " home=" << setup.Home << "\n}\n"
         << "mail_location = maildir:~/Maildir:LAYOUT=fs\n"
         << "namespace inbox {\n  inbox = yes\n  separator = /\n}\n"
         << "service imap-login {\n  inet_listener imap {\n    address = 127.0.0.1\n    port = " << server.Port()
         << "\n  }\n  inet_listener imaps {\n    port = 0\n  }\n}\n";
    return static_cast<bool>(conf);
  };
  config.Command = [](const TTestServer& server) {
    return std::vector<std::string>{"dovecot", "-F", "-c", server / "dovecot.conf"};
  };
  return config;
}

}  // namespace gs::test
