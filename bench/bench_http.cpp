// The HTTP client's download of a 10 MB file beside libcurl, both from one
// nginx on loopback started by this program, and the server socket's accept
// path (accept thread, cached client threads) beside a plain epoll server of
// this program, each under 1,000 short connections from 8 concurrent clients.
// Wall time throughout: both paths wait on sockets and on other threads.
// The server socket gives each connection a thread of its own, woken by the
// accept thread; the epoll loop answers inline, so on one core ours pays one
// more thread switch a connection. BM_Accept_handoff_floor is that design
// with nothing else (no connection objects, lists or statistics): the
// nearest honest floor for our row.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MallocModes.h"
#include "net/HTTPUnit.h"
#include "net/SocketsUnitServer.h"
#include "platform/ThreadHold.h"
#include "plugin/UnitTable.h"

extern char** environ;

namespace {

constexpr size_t kFileSize = 10 * 1024 * 1024;
constexpr int kConnections = 1000;
constexpr int kClients = 8;

std::string gDir;
uint16_t gNginxPort = 0;
pid_t gNginx = -1;

uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool StartNginx() {
  char pattern[] = "/tmp/gsbench-http-XXXXXX";
  if (!mkdtemp(pattern)) return false;
  gDir = pattern;
  chmod(gDir.c_str(), 0755);  // nginx's workers run as another account under root
  std::string body(kFileSize, 'x');
  for (size_t i = 0; i < body.size(); i += 64) body[i] = '\n';
  std::ofstream(gDir + "/big.bin") << body;
  chmod((gDir + "/big.bin").c_str(), 0644);
  gNginxPort = FreePort();
  std::ofstream(gDir + "/nginx.conf")
      << "worker_processes 1;\npid " << gDir << "/nginx.pid;\nerror_log stderr;\n"
      << "events { worker_connections 256; }\nhttp {\n  access_log off;\n  client_body_temp_path " << gDir
      << "/t1;\n  proxy_temp_path " << gDir << "/t2;\n  fastcgi_temp_path " << gDir << "/t3;\n  uwsgi_temp_path "
      << gDir << "/t4;\n  scgi_temp_path " << gDir << "/t5;\n  server {\n    listen 127.0.0.1:" << gNginxPort
      << ";\n    root " << gDir << ";\n  }\n}\n";
  const std::string conf = gDir + "/nginx.conf";
  std::vector<std::string> args = {"nginx", "-e", "stderr", "-p", gDir, "-c", conf, "-g", "daemon off;"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&gNginx, "nginx", nullptr, nullptr, argv.data(), environ) != 0) return false;
  for (int i = 0; i < 200; ++i) {
    if (const int fd = Connect(gNginxPort); fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

void StopNginx() {
  if (gNginx > 0) {
    kill(gNginx, SIGTERM);
    waitpid(gNginx, nullptr, 0);
  }
  std::error_code ec;
  if (!gDir.empty()) std::filesystem::remove_all(gDir, ec);
}

std::string BigURL() { return "http://127.0.0.1:" + std::to_string(gNginxPort) + "/big.bin"; }

void BM_Download_gatesifter(benchmark::State& state) {
  gs::TDownloadURLInfo info;
  for (auto _ : state) {
    std::string headers;
    const std::string body =
        gs::DownloadURLToString(BigURL(), false, "", headers, 0, "", &info, true, nullptr, false, 10000);
    if (body.size() != kFileSize) state.SkipWithError("short download");
    benchmark::DoNotOptimize(body.data());
  }
  gs::CloseDownloadURLInfo(info);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// The peer's receiving side does what ours does: the body goes into one
// string, grown once to the declared length.
struct TCurlSink {
  CURL* Curl = nullptr;
  std::string Body;
};

size_t CurlAppend(char* data, size_t size, size_t count, void* target) {
  TCurlSink& sink = *static_cast<TCurlSink*>(target);
  if (sink.Body.empty()) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(sink.Curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
      sink.Body.reserve(static_cast<size_t>(length));
  }
  sink.Body.append(data, size * count);
  return size * count;
}

std::string CurlDownload(CURL* curl) {
  TCurlSink sink{curl, {}};
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (curl_easy_perform(curl) != CURLE_OK) return std::string();
  return std::move(sink.Body);
}

CURL* CurlFor(const std::string& url) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlAppend);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  return curl;
}

void BM_Download_libcurl(benchmark::State& state) {
  const std::string url = BigURL();
  CURL* curl = CurlFor(url);
  for (auto _ : state) {
    const std::string body = CurlDownload(curl);
    if (body.size() != kFileSize) state.SkipWithError("short download");
    benchmark::DoNotOptimize(body.data());
  }
  curl_easy_cleanup(curl);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// Both clients' bodies against the file, once, outside the timed loops.
bool SameBodies() {
  const std::string url = BigURL();
  gs::TDownloadURLInfo info;
  std::string headers;
  const std::string ours = gs::DownloadURLToString(url, false, "", headers, 0, "", &info, true, nullptr, false, 10000);
  gs::CloseDownloadURLInfo(info);
  CURL* curl = CurlFor(url);
  const std::string peer = CurlDownload(curl);
  curl_easy_cleanup(curl);
  std::ifstream in(gDir + "/big.bin", std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return file.size() == kFileSize && ours == file && peer == file;
}

// kConnections short connections from kClients threads: connect, read the
// server's one byte, close.
void ConnectionStorm(uint16_t port, benchmark::State& state) {
  std::atomic<int> next{0}, bad{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&] {
      while (next.fetch_add(1) < kConnections) {
        const int fd = Connect(port);
        char byte;
        pollfd p{fd, POLLIN, 0};
        if (fd < 0 || poll(&p, 1, 5000) <= 0 || recv(fd, &byte, 1, 0) != 1) ++bad;
        if (fd >= 0) close(fd);
      }
    });
  for (auto& t : clients) t.join();
  if (bad) state.SkipWithError("connections failed");
}

// A listening handle of the bench's own servers on 127.0.0.1:port.
int LoopbackListener(uint16_t port, int flags) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listener, 1024);
  return listener;
}

class TByteThread : public gs::TServerClientThread {
public:
  using TServerClientThread::TServerClientThread;

protected:
  void ClientExecute() override { ClientSocket()->WriteData("x", 1); }
};

void BM_Accept_gatesifter(benchmark::State& state) {
  gs::TServerWinSocket server;
  server.SetThreadCacheSize(kClients * 2);
  server.SetOnGetThread([](gs::TObject*, gs::TServerClientWinSocket*, gs::TServerClientThread*& thread) {
    thread = gs::MakeThread<TByteThread>(false, nullptr).release();
  });
  server.Listen("", "127.0.0.1", 0, 1024);
  const uint16_t port = static_cast<uint16_t>(server.GetLocalPort());
  server.SetServerAcceptThread(gs::MakeThread<gs::TServerAcceptThread>(false, &server));
  for (auto _ : state) ConnectionStorm(port, state);
  server.Disconnect(server.SocketHandle(), false);
  state.SetItemsProcessed(state.iterations() * kConnections);
}

void BM_Accept_epoll(benchmark::State& state) {
  const uint16_t port = FreePort();
  const int listener = LoopbackListener(port, SOCK_NONBLOCK);
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{EPOLLIN, {.fd = listener}};
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    epoll_event events[16];
    while (!stop) {
      if (epoll_wait(ep, events, 16, 50) <= 0) continue;
      for (int fd; (fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        send(fd, "x", 1, MSG_NOSIGNAL);
        close(fd);
      }
    }
  });
  for (auto _ : state) ConnectionStorm(port, state);
  stop = true;
  server.join();
  close(ep);
  close(listener);
  state.SetItemsProcessed(state.iterations() * kConnections);
}

// An accept thread blocked in accept4 hands each connection to the first
// idle parked thread (raised priority, as the server's client threads are),
// which answers, shuts the sending side down and closes, as ours does.
void BM_Accept_handoff_floor(benchmark::State& state) {
  struct TParked {
    gs::TWakeEvent Wake;
    std::atomic<int> Handle{-1};
    std::thread Thread;
  };
  const uint16_t port = FreePort();
  const int listener = LoopbackListener(port, 0);
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<TParked>> parked;
  for (int i = 0; i < kClients * 2; ++i) {
    TParked& p = *parked.emplace_back(std::make_unique<TParked>());
    p.Thread = std::thread([&p, &stop] {
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -1);
      for (;;) {
        p.Wake.Take();
        if (stop) return;
        const int fd = p.Handle.load();
        send(fd, "x", 1, MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        close(fd);
        p.Handle = -1;
      }
    });
  }
  std::thread acceptor([&] {
    for (int fd; (fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      TParked* idle = nullptr;
      for (auto& p : parked)
        if (p->Handle == -1) {
          idle = p.get();
          break;
        }
      if (!idle) {
        close(fd);
        continue;
      }
      idle->Handle = fd;
      idle->Wake.Set();
    }
  });
  for (auto _ : state) ConnectionStorm(port, state);
  shutdown(listener, SHUT_RDWR);
  acceptor.join();
  stop = true;
  for (auto& p : parked) {
    p->Wake.Set();
    p->Thread.join();
  }
  close(listener);
  state.SetItemsProcessed(state.iterations() * kConnections);
}

BENCHMARK(BM_Download_gatesifter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Download_libcurl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Accept_gatesifter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Accept_epoll)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Accept_handoff_floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  unsetenv("http_proxy");
  gs::InitializeUnits();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (!StartNginx()) {
    std::fprintf(stderr, "bench_http: nginx did not start\n");
    StopNginx();
    return 1;
  }
  if (!SameBodies()) {
    std::fprintf(stderr, "bench_http: the downloaded bodies differ from the file\n");
    StopNginx();
    return 1;
  }
  // The body strings are 10 MB each: how glibc returns them decides much of
  // both clients' figures, so both modes are printed.
  const int rc = benchmalloc::Main(argc, argv);
  StopNginx();
  curl_global_cleanup();
  gs::FinalizeUnits();
  return rc;
}
