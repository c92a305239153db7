// The HTTP client against nginx on loopback: plain, gzip and chunked bodies,
// redirects, Basic credentials and HTTPS with a test certificate.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "net/HTTPUnit.h"
#include "net/tests/LoopbackPeer.h"
#include "testsupport/TestCertificates.h"
#include "testsupport/TestServer.h"
#include "testsupport/WebServers.h"

namespace gs {
namespace {

std::string BigText() {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " of the gzip test\n";
  return text;
}

class HTTPClientNginx : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    unsetenv("http_proxy");
    FServer = std::make_unique<test::TTestServer>();
    FTLSPort = test::FreeLoopbackPort();
    const test::TTestCertificates& certs = test::TTestCertificates::Get();
    test::TTestServer::TConfig config;
    config.Name = "nginx";
    config.Prepare = [&certs](test::TTestServer& s) {
      mkdir((s / "www").c_str(), 0755);
      mkdir((s / "www/dir").c_str(), 0755);
      mkdir((s / "www/secret").c_str(), 0755);
      std::ofstream(s / "www/page.txt") << "plain page\n";
      std::ofstream(s / "www/dir/page.txt") << "page in dir\n";
      std::ofstream(s / "www/dir/next.txt") << "next in dir\n";
      std::ofstream(s / "www/secret/index.txt") << "secret page\n";
      std::ofstream(s / "www/big.txt") << BigText();
      std::ofstream(s / "www/latin2.txt") << "  z\xb3oty\n";
      std::ofstream(s / "www/stream.shtml") << "part one <!--# echo var=\"ssi_word\" --> part two\n";
      std::ofstream(s / "htpasswd") << "user:{PLAIN}p@ss\n";
      // The server's account cannot read the test's certificate folder.
      std::ofstream(s / "server.pem") << std::ifstream(certs.Good).rdbuf();
      std::ofstream(s / "nginx.conf")
          << test::NginxConfigStart(s) << "  default_type text/plain;\n"
          << "  gzip on; gzip_types text/plain; gzip_min_length 1;\n  absolute_redirect off;\n"
          << "  server {\n    listen 127.0.0.1:" << s.Port() << ";\n    root " << (s / "www") << ";\n"
          << "    location = /latin2.txt { charset iso-8859-2; }\n"
          << "    location = /old { return 301 /dir/page.txt; }\n"
          << "    location = /dir/rel { return 302 next.txt; }\n"
          << "    location = /stream.shtml { ssi on; ssi_types text/plain; gzip off; set $ssi_word middle; }\n"
          << "    location /secret/ { auth_basic \"gs\"; auth_basic_user_file " << (s / "htpasswd") << "; }\n"
          << "  }\n  server {\n    listen 127.0.0.1:" << FTLSPort << " ssl;\n    root " << (s / "www") << ";\n"
          << "    ssl_certificate " << (s / "server.pem") << ";\n    ssl_certificate_key " << (s / "server.pem") << ";\n"
          << "    location = /tohttp { return 302 http://127.0.0.1:" << s.Port() << "/page.txt; }\n"
          << "    location /secret/ { auth_basic \"gs\"; auth_basic_user_file " << (s / "htpasswd") << "; }\n"
          << "  }\n}\n";
      return s.GiveToServer(s.DataDir());
    };
    config.Command = test::NginxCommand;
    if (!certs.Ok() || !FServer->Start(config)) FStartError = certs.Ok() ? FServer->Error() : certs.Error;
  }
  static void TearDownTestSuite() { FServer.reset(); }
  void SetUp() override {
    if (!FStartError.empty()) {
      if (test::UnderCI()) FAIL() << FStartError;
      GTEST_SKIP() << FStartError;
    }
    FInfo.CAFile = test::TTestCertificates::Get().CA;
  }
  void TearDown() override { CloseDownloadURLInfo(FInfo); }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(FServer->Port()) + path; }
  std::string TlsUrl(const std::string& path) const { return "https://localhost:" + std::to_string(FTLSPort) + path; }
  std::string Get(const std::string& url, bool inMemory = true, std::string headers = "") {
    return DownloadURLToString(url, false, "", headers, 0, "", &FInfo, inMemory, &FError, false, 5000);
  }

  static inline std::unique_ptr<test::TTestServer> FServer;
  static inline int FTLSPort = 0;
  static inline std::string FStartError;
  TDownloadURLInfo FInfo;
  int32_t FError = 0;
};

TEST_F(HTTPClientNginx, PlainBodyInMemoryAndThroughAPrivateTemporaryFile) {
  EXPECT_EQ(Get(Url("/page.txt")), "plain page\n");
  EXPECT_EQ(FInfo.ResponseCode, 200);
  std::string headers;
  const std::string file = DownloadURL(Url("/page.txt"), false, "", headers, 0, "", &FInfo, false, nullptr, false,
                                       5000, nullptr);
  ASSERT_FALSE(file.empty());
  struct stat st{};
  ASSERT_EQ(stat(file.substr(0, file.rfind('/')).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Get(Url("/page.txt"), false), "plain page\n");  // read and deleted
  std::remove(file.c_str());
}

// A plain body of many receive blocks, in memory and through a file, and
// the kept connection still in step after it.
TEST_F(HTTPClientNginx, LargePlainBodyArrivesWholeOverManyReads) {
  EXPECT_EQ(Get(Url("/big.txt")), BigText());
  TCustomWinSocket* socket = FInfo.Socket.get();
  EXPECT_EQ(Get(Url("/big.txt"), false), BigText());
  EXPECT_EQ(Get(Url("/page.txt")), "plain page\n");
  EXPECT_EQ(FInfo.Socket.get(), socket);
}

TEST_F(HTTPClientNginx, GzipAndChunkedBodiesAreDecoded) {
  EXPECT_EQ(Get(Url("/big.txt"), true, "Accept-Encoding: gzip\r\n"), BigText());
  FInfo.Flags = 2;
  EXPECT_EQ(Get(Url("/big.txt"), false, "Accept-Encoding: gzip\r\n"), BigText());
  EXPECT_NE(FInfo.ResponseHeader.find("Content-Encoding: gzip"), std::string::npos);
  EXPECT_EQ(Get(Url("/stream.shtml")), "part one middle part two\n");
  EXPECT_NE(FInfo.ResponseHeader.find("Transfer-Encoding: chunked"), std::string::npos);
  // The trailer was read: the kept connection answers the next request in step.
  TCustomWinSocket* socket = FInfo.Socket.get();
  EXPECT_EQ(Get(Url("/page.txt")), "plain page\n");
  EXPECT_EQ(FInfo.Socket.get(), socket);
}

TEST_F(HTTPClientNginx, AsUTF8ConvertsFromTheNamedCharsetWithoutTheHead) {
  std::string headers;
  EXPECT_EQ(DownloadURLAsUTF8(Url("/latin2.txt"), "", headers, 0, "", &FInfo, true), "z\xc5\x82oty");
}

TEST_F(HTTPClientNginx, HeadReadsNoBody) {
  std::string headers;
  const std::string result = DownloadURLToString(Url("/big.txt"), true, "HEAD", headers, 0, "", &FInfo, true,
                                                 nullptr, false, 5000);
  EXPECT_EQ(result.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(result.substr(result.size() - 4), "\r\n\r\n");
  EXPECT_EQ(Get(Url("/page.txt")), "plain page\n");  // still in step
}

TEST_F(HTTPClientNginx, RedirectsAreFollowed) {
  EXPECT_EQ(Get(Url("/old")), "page in dir\n");
  EXPECT_EQ(Get(Url("/dir/rel")), "next in dir\n");
  EXPECT_EQ(FInfo.URI, "/dir/next.txt");
}

TEST_F(HTTPClientNginx, BasicCredentialsOnlyOverTLSAndRedactedWhenKept) {
  FInfo.Flags = 1;
  EXPECT_EQ(Get("http://user:p%40ss@127.0.0.1:" + std::to_string(FServer->Port()) + "/secret/index.txt"), "");
  EXPECT_EQ(FInfo.ResponseCode, 401);
  EXPECT_EQ(FInfo.RequestHeader.find("Authorization"), std::string::npos);

  EXPECT_EQ(Get("https://user:p%40ss@localhost:" + std::to_string(FTLSPort) + "/secret/index.txt"), "secret page\n");
  EXPECT_NE(FInfo.RequestHeader.find("Authorization: Basic [redacted]\r\n"), std::string::npos);
  EXPECT_EQ(FInfo.RequestHeader.find("dXNlcjpwQHNz"), std::string::npos);  // base64 of the credentials
}

TEST_F(HTTPClientNginx, HttpsVerifiesThePeerAndReusesTheConnection) {
  EXPECT_EQ(Get(TlsUrl("/page.txt")), "plain page\n");
  TCustomWinSocket* socket = FInfo.Socket.get();
  EXPECT_EQ(Get(TlsUrl("/dir/page.txt")), "page in dir\n");
  EXPECT_EQ(FInfo.Socket.get(), socket);
  EXPECT_NE(FInfo.ServerID.find(";1"), std::string::npos);
  // Another port: a new connection.
  EXPECT_EQ(Get(Url("/page.txt")), "plain page\n");
  EXPECT_NE(FInfo.ServerID.find(";0"), std::string::npos);

  // The same request on fresh connections, once with the test CA and once
  // with only the system store, which does not know it: the trust anchor
  // alone decides, and the refusal comes before any answer.
  for (const bool trusted : {true, false}) {
    TDownloadURLInfo info;
    if (trusted) info.CAFile = FInfo.CAFile;
    std::string headers;
    const std::string body =
        DownloadURLToString(TlsUrl("/page.txt"), false, "", headers, 0, "", &info, true, nullptr, true, 5000);
    EXPECT_EQ(body, trusted ? "plain page\n" : "") << trusted;
    EXPECT_EQ(info.ResponseCode, trusted ? 200 : 0) << trusted;
    CloseDownloadURLInfo(info);
  }
}

// A proxy that opens one tunnel: it reads the CONNECT head, connects to the
// port it was made for and passes bytes both ways until a side closes.
class TTunnelProxy {
public:
  explicit TTunnelProxy(uint16_t target) : FTarget(target) {
    FListen = test::ListenOnLoopback(Port, 4);
    FThread = std::thread([this] { Run(); });
  }
  ~TTunnelProxy() {
    shutdown(FListen, SHUT_RDWR);
    FThread.join();
    close(FListen);
  }
  uint16_t Port = 0;
  std::string Head;  // the CONNECT request as received

private:
  void Run() {
    pollfd p{FListen, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return;
    const int client = accept(FListen, nullptr, nullptr);
    if (client < 0) return;
    char buf[16384];
    while (Head.find("\r\n\r\n") == std::string::npos) {
      pollfd c{client, POLLIN, 0};
      const ssize_t n = poll(&c, 1, 5000) > 0 ? recv(client, buf, sizeof buf, 0) : -1;
      if (n <= 0) break;
      Head.append(buf, static_cast<size_t>(n));
    }
    const int origin = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(FTarget);
    if (connect(origin, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
      for (bool open = true; open;) {
        pollfd both[2] = {{client, POLLIN, 0}, {origin, POLLIN, 0}};
        if (poll(both, 2, 5000) <= 0) break;
        for (int i = 0; i < 2 && open; ++i) {
          if (!both[i].revents) continue;
          const ssize_t n = recv(both[i].fd, buf, sizeof buf, 0);
          open = n > 0 && send(both[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
        }
      }
    }
    close(origin);
    close(client);
  }
  uint16_t FTarget;
  int FListen = -1;
  std::thread FThread;
};

// https through a proxy: TLS to the origin inside the tunnel, its certificate
// checked against the origin's name, Basic credentials only inside.
TEST_F(HTTPClientNginx, HttpsThroughAProxyGoesThroughATunnel) {
  TTunnelProxy proxy(static_cast<uint16_t>(FTLSPort));
  std::string headers;
  const std::string url = "https://user:p%40ss@localhost:" + std::to_string(FTLSPort) + "/secret/index.txt";
  EXPECT_EQ(DownloadURLToString(url, false, "", headers, 0, "127.0.0.1:" + std::to_string(proxy.Port), &FInfo, true,
                                &FError, false, 5000),
            "secret page\n");
  EXPECT_EQ(FInfo.ResponseCode, 200);
  EXPECT_EQ(FInfo.URI, "/secret/index.txt");
  CloseDownloadURLInfo(FInfo);
  const std::string target = "localhost:" + std::to_string(FTLSPort);
  EXPECT_EQ(proxy.Head, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
}

TEST_F(HTTPClientNginx, HttpsToHttpRedirectIsRefused) {
  EXPECT_EQ(Get(TlsUrl("/tohttp")), "");
  EXPECT_EQ(FInfo.ResponseCode, 302);
}

TEST_F(HTTPClientNginx, UnsafeBytesInTheURLAreRefused) {
  for (const std::string& path : {std::string("/page.txt\r\nX-Injected: 1"), std::string("/page.txt x"), std::string("/page\x7f.txt")}) {
    FInfo.ResponseCode = 0;
    EXPECT_EQ(Get(Url(path)), "") << path;
    EXPECT_EQ(FInfo.ResponseCode, 0) << path;
  }
  EXPECT_EQ(Get("ftp://127.0.0.1/page.txt"), "");
}

}  // namespace
}  // namespace gs
