/*
 * Builds fixture configurations for lighttpd and nginx, each a pair of callbacks: Prepare writes
 * the server's files into its data folder, and Command gives the command line that starts it on
 * them. The command names the configuration file Prepare writes, so Prepare has to run first. The
 * nginx text is made in two halves, the start here and the server blocks from the caller, joined
 * inside one http block.
 */
#include "testsupport/WebServers.h"

#include <fstream>

namespace gs::test {

TTestServer::TConfig LighttpdDigestServer(const std::string& realm, const std::string& user,
                                          const std::string& password, const std::string& algorithm,
                                          const std::string& page) {
  TTestServer::TConfig config;
  config.Name = "lighttpd";
  // Captures copies: the parameters are references that may be gone by the time the fixture calls
  // this.
  config.Prepare = [=](TTestServer& server) {
    // Each temporary stream closes at the end of its statement, so the file is complete on disk
    // before the next step.
    std::ofstream(server / "index.html") << page;
    // The plain backend keeps the password itself, so that the server can
    // answer with either hash.
    std::ofstream(server / "users") << user << ":" << password << "\n";
    std::ofstream(server / "lighttpd.conf")
        << "server.document-root = \"" << server.DataDir() << "\"\n"
        << "server.bind = \"127.0.0.1\"\nserver.port = " << server.Port() << "\n"
        << "server.errorlog = \"" << (server / "error.log") << "\"\n"
        << "server.modules = (\"mod_auth\", \"mod_authn_file\")\n"
        << "auth.backend = \"plain\"\nauth.backend.plain.userfile = \"" << (server / "users") << "\"\n"
        << "auth.require = (\"/\" => (\"method\" => \"digest\", \"realm\" => \"" << realm
        << "\", \"algorithm\" => \"" << algorithm << "\", \"require\" => \"valid-user\"))\n";
    return true;
  };
  config.Command = [](const TTestServer& server) {
    // -D keeps lighttpd in the foreground, so the process started is the server itself.
    return std::vector<std::string>{"lighttpd", "-D", "-f", server / "lighttpd.conf"};
  };
  return config;
}

std::string NginxConfigStart(const TTestServer& server, const std::string& accessLog) {
  // A prefix, not a folder: the paths below become "temp-body", "temp-proxy" and so on, side by
  // side in the data folder.
  const std::string temp = server / "temp";
  return "worker_processes 1;\npid " + (server / "nginx.pid") + ";\nerror_log stderr;\n" +
         "events { worker_connections 512; }\nhttp {\n  access_log " + (accessLog.empty() ? "off" : accessLog) +
         ";\n" + "  client_body_temp_path " + temp + "-body;\n  proxy_temp_path " + temp + "-proxy;\n" +
         "  fastcgi_temp_path " + temp + "-fcgi;\n  uwsgi_temp_path " + temp + "-uwsgi;\n" + "  scgi_temp_path " +
         temp + "-scgi;\n";
}

std::vector<std::string> NginxCommand(const TTestServer& server) {
  // "-e stderr" covers errors raised before nginx has read the error_log line of its
  // configuration.
  return {"nginx", "-e", "stderr", "-p", server.DataDir(), "-c", server / "nginx.conf", "-g", "daemon off;"};
}

TTestServer::TConfig NginxServer(std::function<std::string(TTestServer&)> Prepare) {
  TTestServer::TConfig config;
  config.Name = "nginx";
  config.Prepare = [Prepare](TTestServer& s) {
    // The caller's files come first and the hand-over last, so that it finds them and nginx.conf
    // already in the folder. The "}" closes the http block that NginxConfigStart leaves open.
    const std::string servers = Prepare(s);
    std::ofstream(s / "nginx.conf") << NginxConfigStart(s) << servers << "}\n";
    return s.GiveToServer(s.DataDir());
  };
  config.Command = [](const TTestServer& s) { return NginxCommand(s); };
  return config;
}

}  // namespace gs::test
