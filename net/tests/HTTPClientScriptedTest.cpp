// The HTTP client against a small scripted server on loopback: bodies cut
// short, a peer that stalls, cookie chains across redirects, proxy
// challenges, and the order of the request head.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "net/HTTPUnit.h"
#include "net/tests/LoopbackPeer.h"

namespace gs {
namespace {

// Serves connections one after another; Reply gets each request head and
// answers on the socket (it closes the connection by returning False).
class TScriptedServer {
public:
  using TReply = std::function<bool(const std::string& request, int fd)>;
  explicit TScriptedServer(TReply reply) : FReply(std::move(reply)) {
    FListen = test::ListenOnLoopback(Port, 16);
    FThread = std::thread([this] { Run(); });
  }
  ~TScriptedServer() {
    FStop = true;
    FThread.join();
    close(FListen);
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> guard(FLock);
    return FRequests;
  }
  uint16_t Port = 0;

private:
  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 50) > 0;
  }
  void Run() {
    while (!FStop) {
      if (!Readable(FListen)) continue;
      const int fd = accept(FListen, nullptr, nullptr);
      std::string buffer;
      bool open = true;
      while (open && !FStop) {
        if (!Readable(fd)) continue;
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        buffer.append(buf, static_cast<size_t>(n));
        for (size_t end; open && (end = buffer.find("\r\n\r\n")) != std::string::npos;) {
          const std::string request = buffer.substr(0, end + 4);
          buffer.erase(0, end + 4);
          {
            std::lock_guard<std::mutex> guard(FLock);
            FRequests.push_back(request);
          }
          open = FReply(request, fd);
        }
      }
      close(fd);
    }
  }
  TReply FReply;
  int FListen = -1;
  std::atomic<bool> FStop{false};
  std::thread FThread;
  std::mutex FLock;
  std::vector<std::string> FRequests;
};

void Send(int fd, const std::string& text) { send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

std::string Url(uint16_t port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

class HTTPClientScripted : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      unsetenv(name);
  }
  void TearDown() override { CloseDownloadURLInfo(FInfo); }
  std::string Get(const std::string& url, bool inMemory = true, const std::string& proxy = "", int32_t timeOut = 5000) {
    return DownloadURLToString(url, false, "", FHeaders, 0, proxy, &FInfo, inMemory, &FError, false, timeOut);
  }
  TDownloadURLInfo FInfo;
  std::string FHeaders;
  int32_t FError = 0;
};

size_t FilesIn(const std::string& dir) {
  size_t count = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) count += e->d_name[0] != '.';
    closedir(d);
  }
  return count;
}

TEST_F(HTTPClientScripted, ShortBodyFailsAndLeavesNoFile) {
  TScriptedServer server([](const std::string&, int fd) {
    Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
    return false;
  });
  std::string headers;
  // A first good download creates the private folder, to count its files.
  TScriptedServer good([](const std::string&, int fd) {
    Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    return false;
  });
  const std::string file =
      DownloadURL(Url(good.Port, "/"), false, "", headers, 0, "", &FInfo, false, nullptr, false, 5000, nullptr);
  ASSERT_FALSE(file.empty());
  const std::string dir = file.substr(0, file.rfind('/'));
  std::remove(file.c_str());
  EXPECT_EQ(Get(Url(server.Port, "/"), false), "");
  EXPECT_EQ(Get(Url(server.Port, "/"), true), "");
  EXPECT_EQ(FilesIn(dir), 0u);
}

TEST_F(HTTPClientScripted, StallingPeerTimesOutAndClosedPeerIsReported) {
  TScriptedServer stall([](const std::string&, int) { return true; });
  EXPECT_EQ(Get(Url(stall.Port, "/"), true, "", 300), "");
  EXPECT_EQ(FError, kHTTPErrorTimeout);
  TScriptedServer closer([](const std::string&, int) { return false; });
  FError = 0;
  EXPECT_EQ(DownloadURLToString(Url(closer.Port, "/"), false, "", FHeaders, 0, "", &FInfo, true, &FError, true, 2000),
            "");
  EXPECT_EQ(FError, kHTTPErrorClosed);
  FError = 0;
  EXPECT_EQ(Get("http://127.0.0.1:1/"), "");  // nothing listens on port 1
  EXPECT_EQ(FError, kHTTPErrorConnect);
}

// A TLS set-up that fails after the socket opened (here an unreadable
// client certificate) must not leave that socket for the next call, which
// would send the request and its credentials in the clear.
TEST_F(HTTPClientScripted, FailedTlsSetUpLeavesNoConnectionBehind) {
  TScriptedServer server([](const std::string&, int fd) {
    Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    return true;
  });
  FInfo.ClientCert = "/nonexistent/client.pem";
  const std::string url = "https://user:secret@127.0.0.1:" + std::to_string(server.Port) + "/";
  for (int call = 0; call < 2; ++call) {
    FError = 0;
    EXPECT_EQ(Get(url), "") << call;
    EXPECT_EQ(FError, kHTTPErrorConnect) << call;
    EXPECT_TRUE(FInfo.ServerID.empty()) << call;
    EXPECT_FALSE(FInfo.Socket && FInfo.Socket->Connected()) << call;
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(HTTPClientScripted, CookiesFollowSameOriginRedirectsOnly) {
  TScriptedServer other([](const std::string&, int fd) {
    Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nother");
    return true;
  });
  TScriptedServer server([&](const std::string& request, int fd) {
    if (request.rfind("GET /start ", 0) == 0)
      Send(fd, "HTTP/1.1 302 Found\r\nSet-Cookie: a=1; Path=/\r\nSet-Cookie: c=3\rX-Injected: 1\r\n"
               "Set-Cookie: b=2\r\nLocation: /second\r\n"
               "Content-Length: 3\r\n\r\nxyz");
    else if (request.rfind("GET /second ", 0) == 0)
      Send(fd, "HTTP/1.1 302 Found\r\nLocation: " + Url(other.Port, "/away") + "\r\nContent-Length: 0\r\n\r\n");
    return true;
  });
  FHeaders = "Authorization: Bearer secret\r\n";
  EXPECT_EQ(Get(Url(server.Port, "/start")), "other");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The redirect's body was read and dropped: the second request was answered in step.
  EXPECT_NE(requests[1].find("Cookie: a=1; Path=/; b=2; \r\n"), std::string::npos) << requests[1];
  const auto away = other.Requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(away[0].find("Cookie"), std::string::npos) << away[0];
  EXPECT_EQ(away[0].find("Authorization"), std::string::npos) << away[0];
}

TEST_F(HTTPClientScripted, EndlessRedirectsStopAfterThirtyThreeRequests) {
  TScriptedServer server([](const std::string&, int fd) {
    Send(fd, "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n");
    return true;
  });
  EXPECT_EQ(Get(Url(server.Port, "/loop")), "");
  EXPECT_EQ(server.Requests().size(), 33u);
}

TEST_F(HTTPClientScripted, ProxyChallengeWithoutPromptIsNotAnswered) {
  TScriptedServer proxy([](const std::string&, int fd) {
    Send(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
             "Content-Length: 0\r\n\r\n");
    return true;
  });
  const std::string target = "http://example.invalid/x?y";
  ProxyLogonPrompt = true;
  EXPECT_EQ(Get(target, true, "127.0.0.1:" + std::to_string(proxy.Port)), "");
  ProxyLogonPrompt = false;
  EXPECT_EQ(FInfo.ResponseCode, 407);
  const auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("GET " + target + " HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find("Host: example.invalid\r\n"), std::string::npos) << requests[0];
  // The http_proxy environment variable is used when no proxy is given.
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.Port) + "/").c_str(), 1);
  EXPECT_EQ(Get(target), "");
  unsetenv("http_proxy");
  EXPECT_EQ(proxy.Requests().size(), 2u);
}

// https through a proxy asks for a tunnel; nothing of the request (its
// credentials and cookies) reaches the proxy in the clear. http_proxy is for
// http only; a proxy this client cannot speak refuses the request.
TEST_F(HTTPClientScripted, HttpsThroughAProxyAsksForATunnel) {
  TScriptedServer proxy([](const std::string&, int fd) {
    Send(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    return false;
  });
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port);
  FInfo.Cookie = "session=abc";
  setenv("https_proxy", proxyUrl.c_str(), 1);
  EXPECT_EQ(Get("https://user:secret@secure.invalid:8443/x"), "");
  EXPECT_EQ(FError, kHTTPErrorConnect);
  unsetenv("https_proxy");
  // Given as the call's proxy too.
  FError = 0;
  EXPECT_EQ(Get("https://secure.invalid/y", true, "127.0.0.1:" + std::to_string(proxy.Port)), "");
  EXPECT_EQ(FError, kHTTPErrorConnect);
  const auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], "CONNECT secure.invalid:8443 HTTP/1.1\r\nHost: secure.invalid:8443\r\n\r\n");
  EXPECT_EQ(requests[1].rfind("CONNECT secure.invalid:443 HTTP/1.1\r\n", 0), 0u) << requests[1];

  // http_proxy does not apply to https, a socks proxy is not spoken.
  const struct {
    const char* Variable;
    std::string Value;
  } unused[] = {{"http_proxy", proxyUrl}, {"https_proxy", "socks5://127.0.0.1:" + std::to_string(proxy.Port)}};
  for (const auto& u : unused) {
    setenv(u.Variable, u.Value.c_str(), 1);
    FError = 0;
    EXPECT_EQ(Get("https://127.0.0.1:1/"), "") << u.Variable;
    EXPECT_EQ(FError, kHTTPErrorConnect) << u.Variable;
    unsetenv(u.Variable);
  }
  EXPECT_EQ(proxy.Requests().size(), 2u);
}

TEST(HTTPProxyTest, NoProxyIsReadAsCurlReadsIt) {
  const struct {
    const char* Variable;
    const char* List;
    const char* Host;
    bool Bypassed;
  } cases[] = {
      {"no_proxy", "example.org", "example.org", true},
      {"no_proxy", "example.org", "a.example.org", true},
      {"no_proxy", ".example.org", "a.example.org", true},
      {"no_proxy", ".example.org", "example.org", true},
      {"no_proxy", "example.org", "badexample.org", false},
      {"no_proxy", "other.org, EXAMPLE.org", "A.Example.Org", true},
      {"no_proxy", "*", "anything.net", true},
      {"no_proxy", "", "example.org", false},
      {"no_proxy", "10.0.0.0/8", "10.1.2.3", true},
      {"no_proxy", "10.0.0.0/8", "11.1.2.3", false},
      {"no_proxy", "10.1.2.4", "10.1.2.3", false},
      {"no_proxy", "3.2.1", "4.3.2.1", false},  // a name suffix never matches an address
      {"no_proxy", "[::1]", "::1", true},
      {"no_proxy", "2001:db8::/32", "2001:db8::5", true},
      {"NO_PROXY", "example.org", "a.example.org", true},
  };
  for (const auto& c : cases) {
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    setenv(c.Variable, c.List, 1);
    EXPECT_EQ(NoProxyFor(c.Host), c.Bypassed) << c.Variable << "=" << c.List << " " << c.Host;
  }
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
}

// The host named by a URL is the one the download connects to, whatever
// user information, port or brackets surround it.
TEST(HTTPURLHostTest, TheHostIsReadAsTheDownloadReadsIt) {
  const struct {
    const char* URL;
    const char* Host;
  } cases[] = {
      {"http://example.org/a", "example.org"},
      {"HTTPS://Example.org:8443", "Example.org"},
      {"http://good.example@evil.example/x", "evil.example"},
      {"http://user:p%40ss@evil.example:81/", "evil.example"},
      {"http://evil.example%2Fgood.example/", "evil.example/good.example"},
      {"http://[::1]:8080/x", "::1"},
      {"http://127.0.0.1/", "127.0.0.1"},
      {"ftp://example.org/", ""},
      {"example.org/a", ""},
      {"http:///a", ""},
      {"http://bad\r\nhost/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DownloadURLHost(c.URL), c.Host) << c.URL;
}

TEST_F(HTTPClientScripted, RequestHeadOrderAndBody) {
  TScriptedServer server([](const std::string& request, int fd) {
    Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(request.size()) + "\r\n\r\n" + request);
    return true;
  });
  FInfo.HTTPHeaderInject = "X-Injected: 1\r\n";
  std::string headers = "X-Extra: 2\r\n";
  const std::string head = DownloadURLToString(Url(server.Port, "/post"), false, "POST\r\n<xml/>", headers, 0, "",
                                               &FInfo, true, nullptr, false, 5000);
  EXPECT_EQ(head.rfind("POST /post HTTP/1.1\r\nUser-Agent: Mozilla/5.0 ", 0), 0u) << head;
  const size_t ua = head.find("\r\n", 20) + 2;
  EXPECT_EQ(head.substr(ua), "X-Injected: 1\r\nHost: 127.0.0.1:" + std::to_string(server.Port) +
                                 "\r\nX-Extra: 2\r\n\r\n");
}

}  // namespace
}  // namespace gs
