// Digest logons of the HTTP client against apache2 with mod_auth_digest (MD5)
// and lighttpd (SHA-256).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "crypto/MD5.h"
#include "net/HTTPUnit.h"
#include "testsupport/TestServer.h"
#include "testsupport/WebServers.h"

namespace gs {
namespace {

test::TTestServer::TConfig ApacheDigest() {
  test::TTestServer::TConfig config;
  config.Name = "apache2";
  config.Prepare = [](test::TTestServer& s) {
    mkdir((s / "www").c_str(), 0755);
    std::ofstream(s / "www/index.html") << "digest page\n";
    std::ofstream(s / "htdigest") << "Mufasa:gs realm:" << MD5String("Mufasa:gs realm:Circle Of Life", true) << "\n";
    std::ofstream conf(s / "apache2.conf");
    const std::string modules = "/usr/lib/apache2/modules/";
    for (const char* module : {"mpm_prefork", "authn_core", "authn_file", "authz_core", "authz_user", "auth_digest"})
      conf << "LoadModule " << module << "_module " << modules << "mod_" << module << ".so\n";
    conf << "Listen 127.0.0.1:" << s.Port() << "\nServerName 127.0.0.1\nPidFile " << (s / "apache.pid")
         << "\nErrorLog " << (s / "error.log") << "\nDefaultRuntimeDir " << s.DataDir() << "\nDocumentRoot " << (s / "www")
         << "\n<Directory " << (s / "www") << ">\n  AuthType Digest\n  AuthName \"gs realm\"\n"
         << "  AuthDigestProvider file\n  AuthUserFile " << (s / "htdigest") << "\n  Require valid-user\n</Directory>\n";
    conf.close();
    return s.GiveToServer(s.DataDir());
  };
  config.Command = [](const test::TTestServer& s) {
    return std::vector<std::string>{"/usr/sbin/apache2", "-X", "-f", s / "apache2.conf", "-d", s.DataDir()};
  };
  return config;
}

TEST(HTTPClientDigest, LogsInToApacheAndStopsOnAWrongPassword) {
  unsetenv("http_proxy");
  test::TTestServer server;
  GS_REQUIRE_SERVER(server, ApacheDigest());
  const std::string hostPort = "127.0.0.1:" + std::to_string(server.Port());
  TDownloadURLInfo info;
  info.Flags = 3;
  std::string headers;
  EXPECT_EQ(DownloadURLToString("http://Mufasa:Circle%20Of%20Life@" + hostPort + "/index.html", false, "", headers, 0,
                                "", &info, true, nullptr, false, 5000),
            "digest page\n");
  EXPECT_EQ(info.ResponseCode, 200);
  // Plain HTTP: the password went only as the digest answer, never as Basic.
  EXPECT_NE(info.RequestHeader.find("Authorization: Digest [redacted]"), std::string::npos);
  EXPECT_EQ(headers.find("Basic"), std::string::npos);

  headers.clear();
  EXPECT_EQ(DownloadURLToString("http://Mufasa:wrong@" + hostPort + "/index.html", false, "", headers, 0, "", &info,
                                true, nullptr, false, 5000),
            "");
  EXPECT_EQ(info.ResponseCode, 401);
  CloseDownloadURLInfo(info);
}

TEST(HTTPClientDigest, LogsInWithSha256ToLighttpd) {
  unsetenv("http_proxy");
  test::TTestServer server;
  GS_REQUIRE_SERVER(server, test::LighttpdDigestServer("gs realm", "Mufasa", "Circle Of Life", "SHA-256", "sha page\n"));
  const std::string url = "http://Mufasa:Circle%20Of%20Life@127.0.0.1:" + std::to_string(server.Port()) + "/index.html";
  TDownloadURLInfo info;
  std::string headers;
  EXPECT_EQ(DownloadURLToString(url, false, "", headers, 0, "", &info, true, nullptr, false, 5000), "sha page\n");
  EXPECT_EQ(info.ResponseCode, 200);
  EXPECT_NE(headers.find("algorithm=SHA-256"), std::string::npos) << headers;
  CloseDownloadURLInfo(info);
}

}  // namespace
}  // namespace gs
