// Loopback TCP echo throughput and connections per second through the socket
// layer beside a plain POSIX client, both against one poll() echo server of
// this program; TLS 1.3 handshakes per second through the TLS layer beside
// the same handshake made with OpenSSL's API directly, against one OpenSSL
// server thread. Both sides verify the server's certificate and address.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "crypto/SSLUnit.h"
#include "net/SocketsUnit.h"

namespace {

// Runs an echo server and a TLS server inside the process, each on its own thread and loopback
// port, and times clients against them. The flag named ours picks the client: the gs socket class,
// or plain POSIX and OpenSSL calls. Each server starts when a benchmark first asks for it, ahead
// of the timed loop, and lives until the process exits. The echo rows keep one connection for all
// messages, while the connection and handshake rows open and close one per iteration.
constexpr size_t kMessage = 64 * 1024;

// The address leaves the port at 0, so the kernel picks a free one, and getsockname reads it back
// after the bind. The port is returned in host byte order, and the caller owns the descriptor.
int ListenLoopback(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1024) != 0) std::abort();
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A plain single-threaded poll() echo server: echoes every byte back, and a
// connection that closes is closed.
class TEchoServer {
public:
  TEchoServer() {
    FListen = ListenLoopback(Port);
    pipe2(FStop, O_CLOEXEC);
    // The thread starts last because Run reads the listening socket and the pipe at once.
    FThread = std::thread([this] { Run(); });
  }
  ~TEchoServer() {
    // Run waits in poll without a timeout, so a byte in the pipe is what wakes it. The join comes
    // before the closes, so the thread never polls a closed descriptor.
    write(FStop[1], "x", 1);
    FThread.join();
    close(FListen);
    close(FStop[0]);
    close(FStop[1]);
  }
  uint16_t Port = 0;

private:
  void Run() {
    // Entries 0 and 1 stay the stop pipe and the listener; clients start at index 2.
    std::vector<pollfd> fds = {{FStop[0], POLLIN, 0}, {FListen, POLLIN, 0}};
    std::vector<char> buf(256 * 1024);
    for (;;) {
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) break;
      if (fds[1].revents & POLLIN) {
        // One connection is accepted per round. Others still waiting make the next poll return at
        // once, so none is lost.
        const int c = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) fds.push_back({c, POLLIN, 0});
      }
      // The index moves on only when an entry stays, because erasing shifts the next client into
      // the current place.
      for (size_t i = 2; i < fds.size();) {
        bool closed = false;
        if (fds[i].revents) {
          const ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
          if (n <= 0) {
            // A result of 0 is an orderly close and drops the client, as do errors other than
            // EAGAIN, which only means there is nothing to read yet.
            closed = !(n < 0 && errno == EAGAIN);
          } else {
            for (ssize_t done = 0; done < n;) {
              // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
              // SIGPIPE that would end the process. The send may take only part of the data, hence
              // the loop, and it may block, holding up the other clients meanwhile.
              const ssize_t w = send(fds[i].fd, buf.data() + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
              if (w <= 0) {
                closed = true;
                break;
              }
              done += w;
            }
          }
        }
        if (closed) {
          close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<long>(i));
        } else {
          ++i;
        }
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) close(fds[i].fd);
  }
  int FListen = -1;
  int FStop[2] = {-1, -1};
  std::thread FThread;
};

TEchoServer& EchoServer() {
  static TEchoServer server;
  return server;
}

// Returns a connected blocking socket that the caller must close; a failed connect aborts the
// program.
int PlainConnect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

void BM_EchoThroughput(benchmark::State& state, bool ours) {
  const uint16_t port = EchoServer().Port;
  // The whole message is sent before any of it is read back, so the echo has to fit in the socket
  // buffers meanwhile. A much larger kMessage could leave client and server both blocked in send.
  std::string out(kMessage, 'e'), in(kMessage, '\0');
  gs::TCustomWinSocket sock;
  // Stays -1 when the gs socket is used, which the close after the loop tests.
  int fd = -1;
  if (ours)
    sock.Open("", "127.0.0.1", port);
  else
    fd = PlainConnect(port);
  for (auto _ : state) {
    if (ours) {
      if (!sock.WriteAll(out.data(), out.size(), 0, 10000) ||
          !gs::SocketReadExact(in.data(), static_cast<int32_t>(in.size()), sock, 10000))
        state.SkipWithError("echo failed");
    } else {
      for (size_t done = 0; done < out.size();) done += static_cast<size_t>(send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL));
      for (size_t done = 0; done < in.size();) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 10000);
        const ssize_t n = recv(fd, in.data() + done, in.size() - done, 0);
        if (n <= 0) {
          state.SkipWithError("echo failed");
          break;
        }
        done += static_cast<size_t>(n);
      }
    }
  }
  if (fd >= 0) close(fd);
  // Each message travels out and back, so one iteration counts 131,072 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kMessage));
}

// The kernel completes a connection from the listen backlog before the server accepts it, so an
// iteration does not wait for the server thread.
void BM_Connections(benchmark::State& state, bool ours) {
  const uint16_t port = EchoServer().Port;
  for (auto _ : state) {
    if (ours) {
      gs::TCustomWinSocket s;
      if (s.WinsockOpen("", "127.0.0.1", port, false) != 0) state.SkipWithError("open failed");
      s.Close();
    } else {
      close(PlainConnect(port));
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- TLS -------------------------------------------------------------------

// A self-signed P-256 certificate for localhost and 127.0.0.1, written where
// the clients read it as their CA file.
struct TCertificate {
  EVP_PKEY* Key = nullptr;
  X509* Cert = nullptr;
  std::string CAFile;
  TCertificate() {
    Key = EVP_EC_gen("P-256");
    Cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(Cert), 1);
    // Valid from now for 86,400 seconds, one day, which a run must not outlast.
    X509_gmtime_adj(X509_getm_notBefore(Cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(Cert), 86400);
    X509_set_pubkey(Cert, Key);
    X509_NAME* name = X509_get_subject_name(Cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer and subject are the same name, so the certificate can act as its own CA in the
    // clients' file.
    X509_set_issuer_name(Cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, Cert, Cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    X509_add_ext(Cert, san, -1);
    // X509_add_ext stores its own copy, so this one must be freed.
    X509_EXTENSION_free(san);
    // The signature covers all fields, so signing has to come after the last change.
    X509_sign(Cert, Key, EVP_sha256());
    char path[] = "/tmp/gs-bench-ca-XXXXXX";
    // mkstemp writes the unique name into the array, which therefore cannot be a string literal.
    const int fd = mkstemp(path);
    FILE* f = fdopen(fd, "w");
    PEM_write_X509(f, Cert);
    // Flushes the PEM text to disk before a client reads it, and closes the descriptor that fdopen
    // took over.
    fclose(f);
    CAFile = path;
  }
  ~TCertificate() {
    unlink(CAFile.c_str());
    X509_free(Cert);
    EVP_PKEY_free(Key);
  }
};

// One OpenSSL server thread: accept, handshake, close, over and over.
class TTlsServer {
public:
  TTlsServer() {
    FCtx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(FCtx, TLS1_3_VERSION);
    SSL_CTX_use_certificate(FCtx, FCert.Cert);
    SSL_CTX_use_PrivateKey(FCtx, FCert.Key);
    // With no session cache and no tickets nothing can be resumed, so every handshake measured is
    // a full one.
    SSL_CTX_set_session_cache_mode(FCtx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(FCtx, 0);
    FListen = ListenLoopback(Port);
    FThread = std::thread([this] { Run(); });
  }
  ~TTlsServer() {
    // The flag is set before the extra connection, which frees Run from its blocking accept. In
    // the other order Run could test the flag too early and block again.
    FStop = true;
    close(PlainConnect(Port));
    FThread.join();
    close(FListen);
    SSL_CTX_free(FCtx);
  }
  const std::string& CAFile() const { return FCert.CAFile; }
  uint16_t Port = 0;

private:
  void Run() {
    while (!FStop) {
      const int c = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      SSL* ssl = SSL_new(FCtx);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) > 0) {
        char b;
        // Clients are served one at a time, so the next handshake waits until this read returns.
        SSL_read(ssl, &b, 1);  // until the client's close notification
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      close(c);
    }
  }
  TCertificate FCert;
  SSL_CTX* FCtx = nullptr;
  int FListen = -1;
  // Atomic because the destructor writes it while the server thread reads it.
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

TTlsServer& TlsServer() {
  static TTlsServer server;
  return server;
}

void BM_TlsHandshake(benchmark::State& state, bool ours) {
  TTlsServer& server = TlsServer();
  SSL_CTX* ctx = nullptr;
  // The context is created once outside the loop, so loading the CA file is not part of the
  // handshake time.
  if (ours) {
    if (!gs::SSLCreateClientContext(5, ctx, "", true, server.CAFile())) {
      state.SkipWithError("no context");
      return;
    }
  } else {
    ctx = SSL_CTX_new(TLS_client_method());
    // TLS 1.2 is only the lower limit; the server accepts nothing below 1.3, so 1.3 is what gets
    // negotiated.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_load_verify_locations(ctx, server.CAFile().c_str(), nullptr);
    // With SSL_VERIFY_PEER a certificate that does not verify makes SSL_connect fail, which ends
    // in the error below.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  for (auto _ : state) {
    if (ours) {
      gs::TCustomWinSocket s;
      if (s.WinsockOpen("", "127.0.0.1", server.Port, false) != 0 || s.ConnectSSL(ctx, nullptr, "") <= 0)
        state.SkipWithError("handshake failed");
      s.Close();
    } else {
      const int fd = PlainConnect(server.Port);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      // What the TLS layer does for an address target: the address as the
      // server name, and checked against the certificate.
      SSL_set_tlsext_host_name(ssl, "127.0.0.1");
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
      if (SSL_connect(ssl) <= 0) state.SkipWithError("handshake failed");
      // Sends the close notification that the server's SSL_read is waiting for.
      SSL_shutdown(ssl);
      SSL_free(ssl);
      // SSL_set_fd leaves the socket with the caller, so SSL_free does not close it.
      close(fd);
    }
  }
  SSL_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Wall-clock time is used because the CPU time of the client thread would leave out the waiting
// for the server thread.
BENCHMARK_CAPTURE(BM_EchoThroughput, tcp_echo_64KB_ours, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_EchoThroughput, tcp_echo_64KB_plain, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_Connections, connect_close_ours, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_Connections, connect_close_plain, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_TlsHandshake, tls13_handshake_ours, true)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TlsHandshake, tls13_handshake_openssl, false)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
